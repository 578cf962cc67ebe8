#include "identify.h"

#include <algorithm>

namespace symbolize {
namespace {

BuildScore score_of(const BaseRecovery& r) {
    BuildScore s;
    if (r.state == BaseState::kAbsent || r.best.empty()) return s;
    const Candidate& c = r.best[0];
    s.fits = true;
    s.base = c.base;
    s.explained = c.explained();
    s.agree = c.returns_agree;
    s.returns = c.returns_in_module;
    s.disagree = c.disagree;
    s.base_unique = r.state == BaseState::kUnique;
    s.fault = c.fault_agrees || c.fault_unchecked;
    s.one_word = c.one_word();
    return s;
}

std::vector<uint8_t> around(const BuildCode& b, uint32_t rva) {
    return b.bytes ? b.bytes(rva) : std::vector<uint8_t>();
}

SharedCode shared_code(const std::vector<BuildCode>& builds, const std::vector<BuildScore>& scores,
                       const std::vector<size_t>& tied, const std::vector<Probe>& probes,
                       const std::function<bool(size_t, size_t)>& same_code) {
    SharedCode out;
    out.same_code = same_code != nullptr;
    for (size_t k = 1; k < tied.size() && out.same_code; ++k) out.same_code = same_code(tied[0], tied[k]);
    for (const Probe& p : probes) {
        bool any = false, all = true, same = true;
        uint32_t rva = 0;
        std::vector<uint8_t> first;
        for (size_t k = 0; k < tied.size(); ++k) {
            const BuildScore& s = scores[tied[k]];
            const bool inside = lies_in(s.base, builds[tied[k]].size, p.address);
            any = any || inside;
            all = all && inside;
            if (!inside) continue;
            const auto here = static_cast<uint32_t>(p.address - s.base);
            const std::vector<uint8_t> bytes = around(builds[tied[k]], code_rva(p.role, here == 0 ? 1 : here));
            if (k == 0) {
                rva = here;
                first = bytes;
            } else {
                same = same && here == rva && bytes == first && !bytes.empty();
            }
        }
        if (!any) continue;
        ++out.addresses;
        if (all && same && !first.empty()) ++out.same;
    }
    return out;
}

}  // namespace

Identification identify_build(const std::vector<BuildCode>& builds, const std::vector<BaseRecovery>& recoveries,
                              const std::vector<Probe>& probes, const std::function<bool(size_t, size_t)>& same_code,
                              const std::function<double()>& chance) {
    Identification id;
    for (const BaseRecovery& r : recoveries) id.scores.push_back(score_of(r));
    for (size_t i = 0; i < id.scores.size(); ++i)
        if (id.scores[i].fits) id.ranked.push_back(i);
    std::stable_sort(id.ranked.begin(), id.ranked.end(),
                     [&](size_t a, size_t b) { return id.scores[a].explained > id.scores[b].explained; });
    if (id.ranked.empty()) return id;
    const BuildScore& top = id.scores[id.ranked[0]];
    id.thin = top.agree <= 1;
    size_t group = 0;
    while (group < id.ranked.size() && id.scores[id.ranked[group]].explained == top.explained) ++group;
    if (group == 1 && top.disagree > 0) {
        id.contradicted = true;
        return id;
    }
    const bool one = group == 1 && !(id.thin && id.ranked.size() > 1);
    // Tied at the top, or a thin lead over builds that fit as well: every
    // one of them may be the build that ran.
    const std::vector<size_t> listed(id.ranked.begin(),
                                     id.ranked.begin() + static_cast<std::ptrdiff_t>(one         ? 1
                                                                                     : group > 1 ? group
                                                                                                 : id.ranked.size()));
    bool chance_only = chance != nullptr;
    for (size_t k : listed) chance_only = chance_only && id.scores[k].one_word;
    if (chance_only) {
        const double c = chance();
        if (c >= kMaxChance) {
            id.by_chance = true;
            id.chance = c;
            id.chance_fits = listed.size();
            return id;
        }
    }
    if (one) {
        id.state = BuildState::kIdentified;
        id.chosen = id.ranked[0];
        return id;
    }
    id.state = BuildState::kAmbiguous;
    id.tied = listed;
    id.shared = shared_code(builds, id.scores, id.tied, probes, same_code);
    return id;
}

}  // namespace symbolize
