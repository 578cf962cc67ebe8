#include "placement.h"

#include <algorithm>
#include <set>

namespace symbolize {
namespace {

constexpr uint64_t kGranule = 0x10000;

bool better(const Candidate& a, const Candidate& b) {
  if (a.agree() != b.agree()) return a.agree() > b.agree();
  return a.disagree < b.disagree;
}

bool tied(const Candidate& a, const Candidate& b) { return a.agree() == b.agree() && a.disagree == b.disagree; }

}  // namespace

Verdict judge_probe(CodeJudge& judge, uint64_t size, uint64_t base, const Probe& probe) {
  if (probe.address < base || probe.address - base >= size) return Verdict::kNotInCode;
  const auto rva = static_cast<uint32_t>(probe.address - base);
  return probe.role == Role::kFault ? judge.fault_at(rva) : judge.return_to(rva);
}

Candidate score_base(CodeJudge& judge, uint64_t size, uint64_t base, const std::vector<Probe>& probes) {
  Candidate c;
  c.base = base;
  for (const Probe& p : probes) {
    const bool inside = p.address >= base && p.address - base < size;
    if (!inside) continue;
    const Verdict v = judge_probe(judge, size, base, p);
    if (p.role == Role::kFault) {
      c.fault_in_module = true;
      c.fault_agrees = v == Verdict::kAgrees;
      c.fault_between_instructions = v == Verdict::kNotInstructionStart;
      if (c.fault_between_instructions) ++c.disagree;
    } else {
      ++c.returns_in_module;
      if (v == Verdict::kAgrees) ++c.returns_agree;
      if (v == Verdict::kNotAfterCall) ++c.disagree;
    }
  }
  return c;
}

BaseRecovery recover_base(CodeJudge& judge, uint64_t size, const std::vector<Probe>& probes) {
  // Only a return address that follows a call can make a base a candidate,
  // so the candidates come from those places alone.
  std::set<uint64_t> bases;
  for (const Probe& p : probes) {
    if (p.role != Role::kReturn) continue;
    for (uint64_t rva = p.address % kGranule; rva < size && rva <= p.address; rva += kGranule) {
      if (judge.return_to(static_cast<uint32_t>(rva)) == Verdict::kAgrees) bases.insert(p.address - rva);
    }
  }
  std::vector<Candidate> valid;
  for (uint64_t base : bases) {
    Candidate c = score_base(judge, size, base, probes);
    // A fault address that lands between two instructions rules the base out.
    if (c.fault_between_instructions) continue;
    if (c.returns_agree > 0) valid.push_back(c);
  }
  BaseRecovery out;
  if (valid.empty()) return out;
  std::stable_sort(valid.begin(), valid.end(), better);
  size_t tie = 1;
  while (tie < valid.size() && tied(valid[0], valid[tie])) ++tie;
  out.state = tie == 1 ? BaseState::kUnique : BaseState::kAmbiguous;
  out.best.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(tie));
  out.others.assign(valid.begin() + static_cast<std::ptrdiff_t>(tie), valid.end());
  return out;
}

}  // namespace symbolize
