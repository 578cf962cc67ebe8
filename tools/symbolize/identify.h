// Which of several builds of one module produced a report.
//
// Each build's base is recovered from the report alone (placement.h), as
// if it were the one module of its name; the evidence for a build is the
// evidence for its best base. The builds are ranked by the lines their
// best base explains (return addresses just after a call, or on a
// function's start), as bases are:
//   - a build fits when some base of it is a candidate that survives: one
//     that puts a return address just after a call, keeps the fault on an
//     instruction start and is not outvoted. A build whose bytes put the
//     fault between instructions, or more addresses after no call than
//     after one, at every base it could have, does not fit: the evidence
//     contradicts it, and it is never chosen.
//   - the build that explains strictly more lines than every other build
//     that fits is chosen; two or more at the top are tied, and none is
//     chosen. The fault address ranks none: it fits a wrong build about
//     one time in four.
//   - evidence that rests on one return address after a call is thin: a
//     thin build is chosen only when no other build fits at all; otherwise
//     the choice is refused and every build that fits is listed, since one
//     chance call end is as likely in one build as in another.
//   - the build that leads is not chosen when any of the report's
//     addresses in its functions decodes otherwise at its base (after no
//     call): a few chance call ends against an address that does not fit
//     is how a build the store lacks shows through another (regular code,
//     such as many small functions alike, offers call ends at many
//     places), while the build that ran has none such unless the frame
//     walk read junk into its code. None is chosen (`contradicted`).
//   - a thin build that does not hold the fault address at its base rests
//     on one word of the stack, which a walk may have read from junk (a
//     data word, a stale return address, another module's return that
//     happens to follow a call of this one): it is chosen only when such a
//     word would seldom follow a call of any stored build of its name at
//     some base (`chance`, below kMaxChance, placement.h). With many builds, or large
//     ones, almost any word does, and the one that fits is no proof. The
//     same holds of thin builds tied or listed together when none of them
//     holds the fault: none is chosen, none listed (`by_chance`).
//   - no build fits: none is chosen.
// Of tied builds the report cannot tell which ran; what they share is
// said: the same executable code, or the same bytes around every address
// the report names in them at their bases (shared_code), which is what
// makes them fit alike.
//
// The manual (docs/symbolize.md) words these rules for those who read the
// output; a test of tests/docs holds its states and its window to these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "placement.h"

namespace symbolize {

// One candidate build, as identification reads it.
struct BuildCode {
    CodeJudge* code = nullptr;
    uint64_t size = 0;  // its size of image
    // The bytes its file holds around `rva`: up to kSharedWindow before and
    // after it, within the section that holds it; none outside a section.
    std::function<std::vector<uint8_t>(uint32_t rva)> bytes;
};

// kEither is never identify_build's answer: tied builds of the same code at
// every address the report names become it when their debug information
// names the same function and line at each of those addresses as well
// (result.h), so that whichever ran, the lines read the same.
enum class BuildState { kIdentified, kAmbiguous, kNone, kEither };

// One build's showing: its best base and what that base explains.
struct BuildScore {
    bool fits = false;
    uint64_t base = 0;
    int explained = 0;  // return addresses after a call or on a function's start
    int agree = 0;      // of those, after a call
    int returns = 0;    // return addresses of the report inside the image at that base
    int disagree = 0;   // addresses in its functions that decode otherwise at that base
    bool base_unique = false;
    bool fault = false;     // the fault address lies in its code at that base (on an instruction start, or unchecked)
    bool one_word = false;  // that base rests on one word of the stack (Candidate::one_word)
};

// What tied builds have in common at the report's addresses.
struct SharedCode {
    bool same_code = false;  // every executable section byte for byte alike (from the caller)
    int addresses = 0;       // report addresses inside any of them at its base
    int same = 0;            // of those, inside all at one offset with the same bytes around it
};

// The bytes compared around each address: this many before and after it.
constexpr uint32_t kSharedWindow = 16;

struct Identification {
    BuildState state = BuildState::kNone;
    std::vector<BuildScore> scores;  // per build, in the order given
    std::vector<size_t> ranked;      // the builds that fit, best first (ties in the order given)
    size_t chosen = 0;               // when identified
    std::vector<size_t> tied;        // when ambiguous: the builds none of which can be told from the others
    bool thin = false;               // the best build rests on one return address after a call
    bool contradicted = false;       // none chosen: some address decodes otherwise in the one that leads
    bool by_chance = false;          // none chosen: a thin lead without the fault, which a junk word fits as often
    double chance = 0;               // when by_chance: how often a junk word follows a call of some build
    size_t chance_fits = 0;          // when by_chance: the first of `ranked` that it would rest on
    SharedCode shared;               // when ambiguous
    // Tied builds hold the same bytes around every address the report names
    // in them, at the same offsets: any one of them places the lines as the
    // others would, and only their debug information may tell them apart.
    bool alike() const { return shared.same_code || (shared.addresses > 0 && shared.same == shared.addresses); }
};

// `recoveries[i]` is recover_base of build i over `probes`. `same_code`
// tells whether two builds' executable sections are alike (may be empty).
// `chance` gives chance_fit over every stored build of the name (asked only
// for a thin lead without the fault; none: such a lead is taken).
Identification identify_build(const std::vector<BuildCode>& builds, const std::vector<BaseRecovery>& recoveries,
                              const std::vector<Probe>& probes,
                              const std::function<bool(size_t, size_t)>& same_code = nullptr,
                              const std::function<double()>& chance = nullptr);

}  // namespace symbolize
