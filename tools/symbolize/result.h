// One run of the symbolizer: what the user asked for, and everything it
// found, ready for a printer. symbolize() makes every decision; a printer
// only writes a Result in its form.
//
// Exit status: 0 when every line was placed uniquely, 1 when any line is
// ambiguous or unknown, 2 for bad input (with one line on standard error
// naming the file and the reason), 3 when the lines were placed but their
// functions and source lines could not be looked up.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "line_placement.h"
#include "modules.h"
#include "report_text.h"

namespace symbolize {

constexpr int kPlaced = 0;
constexpr int kNotAllPlaced = 1;
constexpr int kBadInput = 2;
constexpr int kNoNames = 3;

constexpr size_t kLastReport = static_cast<size_t>(-1);

struct Request {
    std::string report;                // the file holding the report; "-" is standard input
    std::vector<std::string> modules;  // the module files
    std::string bases;                 // the debug runner's log, or empty
    std::string expect;                // a sha256sum list, or empty
    size_t report_choice = 0;          // from 1, kLastReport, or 0 when not given
};

struct Result {
    Request request;
    size_t report_index = 0, report_count = 0;
    Report report;
    std::vector<Module> modules;
    std::vector<Line> lines;           // one per frame line of the report
    std::vector<std::string> checked;  // names checked against the sha256sum list
    std::string names_error;           // why functions and lines are missing
    std::vector<size_t> fault_counts;  // per module, the places its fault could be
    int status = kPlaced;
};

// Bad input (BadInput) for a file that cannot be read or is not what it
// should be; warnings go to standard error.
Result symbolize(const Request& request);

}  // namespace symbolize
