// Recovering a module's load base from the report alone.
//
// Bases are 64 KiB aligned, so an address and its RVA share their low 16
// bits; a module therefore offers each address one place per 64 KiB of the
// code its file holds. A base is a candidate when at least one return
// address lands, at that base, just after a call instruction of the module,
// and the whole image fits where a user-mode image can load on 64-bit
// Windows (see base_possible). Every candidate is scored over every address
// of the report:
//   - the fault address must be an instruction start when it lands in a
//     function (otherwise the candidate is dropped);
//   - a return address agrees when a call ends exactly there, disagrees
//     when it lands in code but after no call;
//   - addresses outside the module or outside its code say nothing, and so
//     does a fault address in code that the function table does not cover,
//     and a return address on the first byte of a function neither
//     agrees nor disagrees: it is as often a function's address that a
//     frame walk through code without frames picked up as a return after
//     a call that never returns. It still counts for the base as a line
//     explained (a function's address tells the base as well as a return
//     address does), but never makes a candidate or the evidence "not
//     thin".
// Only lines the module explains are evidence: return addresses after a
// call, and those on a function's start; the candidates with the most
// form the top group. One member alone wins, unless more of
// its addresses disagree than agree. Two or more are ambiguous, even when
// disagreeing addresses rule some of them out: a frame walk through code
// without frames reads junk, which disagrees with the true base as readily
// as with any other, so disagreement never makes a winner. (The fault
// address rules bases out but ranks none.) Two modules cannot lie over
// each other: where the winners of two modules overlap, the weaker one
// gives way to its next candidate; of two equally strong ones neither can
// be told to be there (choose_bases). A winner that rests on one word of
// the stack (Candidate::one_word) proves its base only where junk would
// seldom fit the module's code (chance_fit below kMaxChance); otherwise
// its lines are unproven (BaseRecovery::by_chance, set by settle_bases).
//
// Work: a return address has at most H / 64 KiB + S candidate places, H
// being the bytes of executable sections the file holds and S their number,
// whatever sizes the headers claim; each place is decoded once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace symbolize {

enum class Verdict {
    kAgrees,               // an instruction start (fault) / just after a call (return)
    kNotInstructionStart,  // a fault address inside a function, between instructions
    kNotAfterCall,         // a return address inside a function, after no call
    kNotInCode,            // in no code of the module
    kUnchecked,            // a fault address in code that no function-table entry covers
    kFunctionStart,        // a return address on a function's first byte: says nothing
};

// What the module's code says about one RVA.
class CodeJudge {
public:
    virtual ~CodeJudge() = default;
    virtual Verdict fault_at(uint32_t rva) = 0;
    virtual Verdict return_to(uint32_t rva) = 0;
    // The RVA ranges [begin, end] where a return address may follow a call:
    // the executable bytes the file holds (a return address may be the first
    // byte after them).
    virtual std::vector<std::pair<uint32_t, uint32_t>> return_ranges() const = 0;
    // Every value the low 16 bits of an RVA where return_to agrees can take
    // (more do no harm; by default all): a return address whose low bits are
    // none of them makes no candidate base, so the module need not be tried.
    virtual std::vector<uint16_t> return_low_bits() {
        std::vector<uint16_t> all(65536);
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
        return all;
    }
};

// Where a user-mode image can lie on 64-bit Windows: above the first
// 64 KiB, which is never mapped, and wholly below the top of user space.
// User space ends at 0x7FFF'FFFF'0000 (128 TiB less the 64 KiB no-access
// region below it; 8 TiB before Windows 8.1 lies inside that).
constexpr uint64_t kLowestBase = 0x10000;
constexpr uint64_t kUserTop = 0x7FFFFFFF0000;
bool in_user_space(uint64_t address);
bool base_possible(uint64_t base, uint64_t size);
// Whether `address` lies in the image of `size` bytes loaded at `base`:
// the one test of it, for every address of a report and every base.
bool lies_in(uint64_t base, uint64_t size, uint64_t address);
// Whether two images lie over each other.
bool overlap(uint64_t base_a, uint64_t size_a, uint64_t base_b, uint64_t size_b);

enum class Role { kFault, kReturn };

// Where the code a line stands for lies: a fault at its own RVA; a return
// address one byte back, on the last byte of the call it follows, since
// the next instruction may be another line's, or another function's when
// the call ends its own. Its function and source line are looked up there,
// as debuggers do. `rva` of a return address is above 0.
uint32_t code_rva(Role role, uint32_t rva);

struct Probe {
    uint64_t address = 0;
    Role role = Role::kReturn;
};

struct Candidate {
    uint64_t base = 0;
    bool fault_in_module = false;
    bool fault_agrees = false;
    bool fault_between_instructions = false;
    bool fault_unchecked = false;
    int returns_in_module = 0;
    int returns_agree = 0;
    int at_function_start = 0;  // return addresses on a function's first byte
    int disagree = 0;           // addresses in its functions that do not decode as claimed
    int explained() const { return returns_agree + at_function_start; }
    int agree() const { return (fault_agrees ? 1 : 0) + returns_agree; }
    // More addresses that decode otherwise than that agree.
    bool outvoted() const { return disagree >= agree(); }
    // It rests on one word of the stack: at most one return address after
    // a call, and no fault address in its code. A frame walk may have read
    // that word from junk (a data word, a stale return address, another
    // module's return that happens to follow a call of this one).
    bool one_word() const { return returns_agree <= 1 && !fault_agrees && !fault_unchecked; }
};

// A base that rests on one word is taken only when a word of the stack
// follows a call of the module (of some build of its name, when a store
// is asked) at some base less often than one time in twenty. (One
// launcher build of about 8 KiB: about one time in a hundred; ten of
// them, or 16 library builds, or one library with a C++ runtime linked
// in: one time in ten and more.)
constexpr double kMaxChance = 0.05;

// How often a word whose low 16 bits are random follows a call of one of
// `codes` at some base: the share of low bits where a call ends, summed
// over them.
double chance_fit(const std::vector<CodeJudge*>& codes);

// The verdict on `probe` at `base`, or kNotInCode when it lies outside.
Verdict judge_probe(CodeJudge& judge, uint64_t size, uint64_t base, const Probe& probe);

// The evidence for one base.
Candidate score_base(CodeJudge& judge, uint64_t size, uint64_t base, const std::vector<Probe>& probes);

enum class BaseState { kUnique, kAmbiguous, kAbsent };

// A candidate before scoring: its base and how many return addresses it
// explains.
struct Ranked {
    uint64_t base = 0;
    int explained = 0;  // return addresses after a call or on a function's start
};

// At most this many tied bases are scored and listed; a module with more
// is ambiguous with its count (`tied`).
constexpr size_t kMaxListedBases = 16;

struct BaseRecovery {
    BaseState state = BaseState::kAbsent;
    std::vector<Candidate> best;       // one when unique; the top group when ambiguous (kept ones first)
    size_t tied = 0;                   // the size of the top group (more than best.size() when cut)
    std::vector<Candidate> others;     // the best of the rest, when there is one
    int rejected = 0;                  // candidates dropped: fault between instructions, or outvoted
    int outvoted = 0;                  // of the top group, those whose addresses mostly disagree
    int clash = -1;                    // ambiguous because an equally strong module lies there (its index)
    uint64_t lowest = 0, highest = 0;  // the least and greatest base of the top group
    std::vector<Ranked> pool;          // every candidate still open, best first
    // Unique, but resting on one word that junk fits as often (at or above
    // kMaxChance, which `chance` gives): the base is named, its lines are not
    // placed (settle_bases).
    bool by_chance = false;
    double chance = 0;
};

// `probes` holds each distinct address once. `size` is the module's size
// of image.
BaseRecovery recover_base(CodeJudge& judge, uint64_t size, const std::vector<Probe>& probes);

struct ModuleFit {
    uint64_t size = 0;
    BaseRecovery recovery;
    CodeJudge* judge = nullptr;  // to score the next candidates when one gives way
    const std::vector<Probe>* probes = nullptr;
};

// Settles overlaps between the modules' winners, as above.
void choose_bases(std::vector<ModuleFit>* modules);

}  // namespace symbolize
