#include "placement.h"

#include <algorithm>
#include <map>
#include <set>

namespace symbolize {
namespace {

constexpr uint64_t kGranule = 0x10000;

// The return addresses a base explains rank the candidates, and nothing
// else does (see the header): neither the fault address nor the
// disagreeing ones.
bool better(const Candidate& a, const Candidate& b) { return a.explained() > b.explained(); }

bool ranked_before(const Ranked& a, const Ranked& b) {
    if (a.explained != b.explained) return a.explained > b.explained;
    return a.base < b.base;
}

// Scores the top group of `out->pool` and decides the module's state.
void classify(CodeJudge& judge, uint64_t size, const std::vector<Probe>& probes, BaseRecovery* out) {
    out->best.clear();
    out->others.clear();
    out->tied = 0;
    out->outvoted = 0;
    out->state = BaseState::kAbsent;
    std::vector<Ranked>& pool = out->pool;
    if (pool.empty()) return;
    const int top = pool[0].explained;
    size_t group = 0;
    while (group < pool.size() && pool[group].explained == top) ++group;
    out->tied = group;
    out->lowest = pool[0].base;
    out->highest = pool[0].base;
    for (size_t i = 1; i < group; ++i) {
        out->lowest = std::min(out->lowest, pool[i].base);
        out->highest = std::max(out->highest, pool[i].base);
    }
    std::vector<Candidate> kept, outvoted;
    for (size_t i = 0; i < group && kept.size() < kMaxListedBases; ++i) {
        const Candidate c = score_base(judge, size, pool[i].base, probes);
        (c.outvoted() ? outvoted : kept).push_back(c);
    }
    out->outvoted = static_cast<int>(outvoted.size());
    if (kept.empty()) {
        // Every base of the top group is outvoted: none is shown to be it.
        out->rejected += static_cast<int>(group);
        pool.clear();
        return;
    }
    out->state = group == 1 ? BaseState::kUnique : BaseState::kAmbiguous;
    out->best = kept;
    for (const Candidate& c : outvoted)
        if (out->best.size() < kMaxListedBases) out->best.push_back(c);
    if (group < pool.size()) out->others.push_back(score_base(judge, size, pool[group].base, probes));
}

}  // namespace

uint32_t code_rva(Role role, uint32_t rva) { return role == Role::kFault ? rva : rva - 1; }

bool in_user_space(uint64_t address) { return address >= kLowestBase && address < kUserTop; }

bool base_possible(uint64_t base, uint64_t size) {
    return base >= kLowestBase && base % kGranule == 0 && size <= kUserTop && base <= kUserTop - size;
}

bool lies_in(uint64_t base, uint64_t size, uint64_t address) {
    return in_user_space(address) && address >= base && address - base < size;
}

bool overlap(uint64_t base_a, uint64_t size_a, uint64_t base_b, uint64_t size_b) {
    return base_a < base_b + size_b && base_b < base_a + size_a;
}

double chance_fit(const std::vector<CodeJudge*>& codes) {
    double sum = 0;
    for (CodeJudge* c : codes) {
        std::vector<uint16_t> low = c->return_low_bits();
        std::sort(low.begin(), low.end());
        sum += static_cast<double>(std::unique(low.begin(), low.end()) - low.begin()) / 65536.0;
    }
    return sum;
}

Verdict judge_probe(CodeJudge& judge, uint64_t size, uint64_t base, const Probe& probe) {
    if (!lies_in(base, size, probe.address)) return Verdict::kNotInCode;
    const auto rva = static_cast<uint32_t>(probe.address - base);
    return probe.role == Role::kFault ? judge.fault_at(rva) : judge.return_to(rva);
}

Candidate score_base(CodeJudge& judge, uint64_t size, uint64_t base, const std::vector<Probe>& probes) {
    Candidate c;
    c.base = base;
    for (const Probe& p : probes) {
        if (!lies_in(base, size, p.address)) continue;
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
            if (v == Verdict::kFunctionStart) ++c.at_function_start;
            if (v == Verdict::kNotAfterCall) ++c.disagree;
        }
    }
    return c;
}

BaseRecovery recover_base(CodeJudge& judge, uint64_t size, const std::vector<Probe>& probes) {
    BaseRecovery out;
    // Only a return address that follows a call can make a base a candidate,
    // so the candidates come from those places alone: one per 64 KiB of the
    // code bytes the file holds, which bounds the work.
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = judge.return_ranges();
    std::map<uint64_t, int> agreeing, starting;
    for (const Probe& p : probes) {
        if (p.role != Role::kReturn || !in_user_space(p.address)) continue;
        std::set<uint32_t> places;
        for (const auto& [begin, end] : ranges) {
            // The first RVA above `begin` that shares the address's low 16 bits.
            uint64_t rva = (uint64_t{begin} & ~(kGranule - 1)) | (p.address % kGranule);
            if (rva <= begin) rva += kGranule;
            for (; rva <= end && rva <= p.address; rva += kGranule)
                if (base_possible(p.address - rva, size)) places.insert(static_cast<uint32_t>(rva));
        }
        for (uint32_t rva : places) {
            const Verdict v = judge.return_to(rva);
            if (v == Verdict::kAgrees) ++agreeing[p.address - rva];
            if (v == Verdict::kFunctionStart) ++starting[p.address - rva];
        }
    }
    const Probe* fault = nullptr;
    for (const Probe& p : probes)
        if (p.role == Role::kFault) fault = &p;
    for (const auto& [base, count] : agreeing) {
        // A fault address that lands between two instructions rules the base
        // out: the faulting instruction starts where the report says.
        if (fault != nullptr && judge_probe(judge, size, base, *fault) == Verdict::kNotInstructionStart) {
            ++out.rejected;
            continue;
        }
        const auto starts = starting.find(base);
        out.pool.push_back({base, count + (starts == starting.end() ? 0 : starts->second)});
    }
    std::sort(out.pool.begin(), out.pool.end(), ranked_before);
    classify(judge, size, probes, &out);
    return out;
}

void choose_bases(std::vector<ModuleFit>* modules) {
    // Each round takes one overlapping pair. The weaker module's candidates
    // that lie over the stronger one's winner go; of two equally strong
    // winners that overlap, both become ambiguous. Candidates only ever go
    // and states only ever weaken, so the rounds end.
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
                if (!better(s, w)) {
                    if (better(w, s) || !overlap(s.base, strong.size, w.base, weak.size)) continue;
                    // As strong as each other, over each other: the report cannot
                    // tell which of the two holds these addresses.
                    strong.recovery.state = BaseState::kAmbiguous;
                    strong.recovery.clash = static_cast<int>(j);
                    if (weak.recovery.state == BaseState::kUnique) {
                        weak.recovery.state = BaseState::kAmbiguous;
                        weak.recovery.clash = static_cast<int>(i);
                    }
                    changed = true;
                    continue;
                }
                std::vector<Ranked>& pool = weak.recovery.pool;
                const size_t before = pool.size();
                pool.erase(
                    std::remove_if(pool.begin(), pool.end(),
                                   [&](const Ranked& c) { return overlap(s.base, strong.size, c.base, weak.size); }),
                    pool.end());
                if (pool.size() == before) continue;
                classify(*weak.judge, weak.size, *weak.probes, &weak.recovery);
                changed = true;
            }
        }
    }
}

}  // namespace symbolize
