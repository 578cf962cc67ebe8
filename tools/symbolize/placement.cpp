#include "placement.h"

#include <algorithm>
#include <set>

namespace symbolize {
namespace {

constexpr uint64_t kGranule = 0x10000;

// Return addresses rank the candidates. The fault address only rules bases
// out: about one byte in four of code starts an instruction, so its
// agreeing says little, and where code cannot be checked it says nothing
// at all; weighing it would let chance beat a base that is merely unchecked.
bool better(const Candidate& a, const Candidate& b) {
  if (a.returns_agree != b.returns_agree) return a.returns_agree > b.returns_agree;
  return a.disagree < b.disagree;
}

bool tied(const Candidate& a, const Candidate& b) {
  return a.returns_agree == b.returns_agree && a.disagree == b.disagree;
}

// Sorts `valid` and splits it into the winners and the rest.
void classify(std::vector<Candidate> valid, BaseRecovery* out) {
  out->best.clear();
  out->others.clear();
  out->state = BaseState::kAbsent;
  if (valid.empty()) return;
  std::stable_sort(valid.begin(), valid.end(), better);
  size_t tie = 1;
  while (tie < valid.size() && tied(valid[0], valid[tie])) ++tie;
  out->state = tie == 1 ? BaseState::kUnique : BaseState::kAmbiguous;
  out->best.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(tie));
  out->others.assign(valid.begin() + static_cast<std::ptrdiff_t>(tie), valid.end());
}

bool overlap(uint64_t base_a, uint64_t size_a, uint64_t base_b, uint64_t size_b) {
  return base_a < base_b + size_b && base_b < base_a + size_a;
}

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
      c.fault_unchecked = v == Verdict::kUnchecked;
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
    const uint64_t limit = std::min<uint64_t>(size, uint64_t{judge.code_limit()} + 1);
    for (uint64_t rva = p.address % kGranule; rva < limit && rva <= p.address; rva += kGranule) {
      if (judge.return_to(static_cast<uint32_t>(rva)) == Verdict::kAgrees) bases.insert(p.address - rva);
    }
  }
  std::vector<Candidate> valid;
  BaseRecovery out;
  for (uint64_t base : bases) {
    Candidate c = score_base(judge, size, base, probes);
    // A fault address that lands between two instructions rules the base
    // out, and so do more disagreeing addresses than agreeing ones.
    if (c.fault_between_instructions || c.disagree >= c.agree()) {
      ++out.rejected;
      continue;
    }
    if (c.returns_agree > 0) valid.push_back(c);
  }
  classify(std::move(valid), &out);
  return out;
}

void choose_bases(std::vector<ModuleFit>* modules) {
  // Each round takes one overlapping pair and strikes the weaker module's
  // candidates that lie over the stronger one's winner; candidates only
  // ever go, so the rounds end.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < modules->size() && !changed; ++i) {
      for (size_t j = 0; j < modules->size() && !changed; ++j) {
        ModuleFit& strong = (*modules)[i];
        ModuleFit& weak = (*modules)[j];
        if (i == j || strong.recovery.state != BaseState::kUnique || weak.recovery.state == BaseState::kAbsent)
          continue;
        const Candidate& s = strong.recovery.best[0];
        const Candidate& w = weak.recovery.best[0];
        if (!better(s, w)) continue;
        std::vector<Candidate> kept;
        for (const std::vector<Candidate>* list : {&weak.recovery.best, &weak.recovery.others})
          for (const Candidate& c : *list)
            if (!overlap(s.base, strong.size, c.base, weak.size)) kept.push_back(c);
        if (kept.size() == weak.recovery.best.size() + weak.recovery.others.size()) continue;
        classify(std::move(kept), &weak.recovery);
        changed = true;
      }
    }
  }
}

}  // namespace symbolize
