// Recovering a module's load base from the report alone.
//
// Bases are 64 KiB aligned, so an address and its RVA share their low 16
// bits; a module of size S therefore offers each address at most S / 64 KiB
// places. A base is a candidate when at least one return address lands, at
// that base, just after a call instruction of the module. Every candidate
// is scored over every address of the report:
//   - the fault address must be an instruction start when it lands in a
//     function (otherwise the candidate is dropped);
//   - a return address agrees when a call ends exactly there, disagrees
//     when it lands in code but after no call;
//   - addresses outside the module or outside its code say nothing, and so
//     does a fault address in code that the function table does not cover.
// A candidate needs more agreeing addresses than disagreeing ones. The one
// with the most return addresses after a call wins, fewer disagreeing
// addresses breaking a tie; an exact tie is ambiguous and is reported as
// such. (The fault address rules bases out but ranks none: see better().) Two modules
// cannot lie over each other: where the winners of two modules overlap,
// the weaker one gives way to its next candidate (choose_bases).
#pragma once

#include <cstdint>
#include <vector>

namespace symbolize {

enum class Verdict {
  kAgrees,               // an instruction start (fault) / just after a call (return)
  kNotInstructionStart,  // a fault address inside a function, between instructions
  kNotAfterCall,         // a return address inside a function, after no call
  kNotInCode,            // in no code of the module
  kUnchecked,            // a fault address in code that no function-table entry covers
};

// What the module's code says about one RVA.
class CodeJudge {
 public:
  virtual ~CodeJudge() = default;
  virtual Verdict fault_at(uint32_t rva) = 0;
  virtual Verdict return_to(uint32_t rva) = 0;
  // No RVA above this one can follow a call (the end of the last function).
  virtual uint32_t code_limit() const = 0;
};

enum class Role { kFault, kReturn };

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
  int disagree = 0;  // addresses in its functions that do not decode as claimed
  int agree() const { return (fault_agrees ? 1 : 0) + returns_agree; }
};

// The verdict on `probe` at `base`, or kNotInCode when it lies outside.
Verdict judge_probe(CodeJudge& judge, uint64_t size, uint64_t base, const Probe& probe);

// The evidence for one base.
Candidate score_base(CodeJudge& judge, uint64_t size, uint64_t base, const std::vector<Probe>& probes);

enum class BaseState { kUnique, kAmbiguous, kAbsent };

struct BaseRecovery {
  BaseState state = BaseState::kAbsent;
  std::vector<Candidate> best;   // one when unique; the tied ones when ambiguous
  std::vector<Candidate> others; // the remaining valid candidates, best first
  int rejected = 0;              // candidates dropped because their addresses disagree
};

// `probes` holds each distinct address once. `size` is the module's size
// of image.
BaseRecovery recover_base(CodeJudge& judge, uint64_t size, const std::vector<Probe>& probes);

struct ModuleFit {
  uint64_t size = 0;
  BaseRecovery recovery;
};

// Settles overlaps between the modules' winners, as above.
void choose_bases(std::vector<ModuleFit>* modules);

}  // namespace symbolize
