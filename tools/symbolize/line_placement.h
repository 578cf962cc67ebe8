// Placing each line of a report in the modules: first each module's base
// (recovered from the report, or taken from the debug runner's log), then
// each line at those bases, checked against the code there. A line is
// placed only when exactly one module at one base holds it and its code
// agrees (a return address just after a call, a fault on an instruction
// start), and that base does not rest on one word of the stack that junk
// fits as often (BaseRecovery::by_chance: the line is unproven); every
// other outcome says why in `reason`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line_info.h"
#include "modules.h"
#include "placement.h"
#include "report_text.h"
#include "runner_log.h"

namespace symbolize {

enum class LineState { kPlaced, kAmbiguous, kNoModule, kNotReturn, kNotInstruction, kNotInCode, kUnproven };

// One module at one base that holds the line.
struct Option {
    size_t module = 0;  // index into the modules
    uint64_t base = 0;
    uint32_t rva = 0;
    Verdict verdict = Verdict::kNotInCode;
    std::vector<SourceFrame> frames;  // filled by look_up_lines
    // Of a line that builds alike in code name differently: the build whose
    // names these are (as the store names it); empty otherwise.
    std::string build;
};

struct Line {
    LineState state = LineState::kNoModule;
    Role role = Role::kReturn;
    std::vector<Option> options;  // placed: one; ambiguous and unproven: every candidate; otherwise the one looked at
    std::string reason;
};

// Frame line `index` is the fault when it repeats the error address at the
// top; every other line is a return address.
Role role_of(const Report& report, size_t index);

// Each distinct address of the report once in each role.
std::vector<Probe> probes_of(const Report& report);

// Each module's bases: from `log` when given (a module it does not name,
// or names with another size or an impossible base, gets none and a
// note), otherwise recovered from the report's addresses, overlaps
// between modules settled.
void settle_bases(const Report& report, const RunnerLog* log, std::vector<Module>* modules);

Line place_line(const Report& report, size_t index, const std::vector<Module>& modules);

// At most this many places are listed per module for an unproven fault.
constexpr size_t kMaxFaultPlaces = 8;

// Where a fault address would lie in a module whose base the report does
// not give: at each base that puts it on an instruction start (or in code
// no function-table entry covers). At most `limit` are put in `places`;
// the count of all is returned.
struct FaultPlace {
    uint64_t base = 0;
    uint32_t rva = 0;
    Verdict verdict = Verdict::kAgrees;
};
size_t fault_places_in(const Module& module, uint64_t address, size_t limit, std::vector<FaultPlace>* places);

// A fault address that no module holds may still lie in one whose base
// the report does not give: `fault` becomes unproven with the places,
// each module's count of them in `counts`.
void fault_places(const Report& report, const std::vector<Module>& modules, Line* fault, std::vector<size_t>* counts);

// Whether every option of `line` names the same functions and source
// lines (and some): what an unproven fault would be wherever it lies.
bool options_agree(const Line& line);

// Fills the options' frames through llvm-symbolizer. False with the reason
// when functions and lines could not be looked up.
bool look_up_lines(const std::vector<Module>& modules, std::vector<Line>* lines, std::string* why);

}  // namespace symbolize
