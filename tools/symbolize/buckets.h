// Grouping reports by failure.
//
// A report's signature is its runtime error number with the place of its
// fault and of its first placed return line, each as (module, function,
// offset in the function): the module's file name (case-insensitive), the
// outermost function llvm-symbolizer names there and the line's offset
// from that function's start (the module offset, with no function, when
// the module has no names). A fault in no module of the report's builds (a
// system DLL's, say) leaves the fault out: the first placed return line
// then stands for the failure. Lines the frame walk picked up as junk
// (after no call, in no module) are passed over.
//
// A report is placed only when nothing its signature rests on is
// uncertain: the fault line is placed or lies in no module, no return line
// before the first placed one is ambiguous or unproven (a line that lies
// in builds of one name that tie is ambiguous: either may hold it), and
// some line is placed. Any other report
// is unplaced, and its bucket is its own kind keyed by the error number and
// the fault address as printed (with the reason): never a placed one that
// might be wrong.
//
// Buckets are sorted by count, larger first, then by the order in which
// their first report was read (inputs in the order given, the files of a
// folder by path, the reports of a file from its top).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "line_placement.h"
#include "modules.h"
#include "report_text.h"

namespace symbolize {

struct SignaturePoint {
    std::string module;
    std::string function;  // empty when no name is known
    uint32_t offset = 0;   // from the function's start; the module offset without a function
};

struct Signature {
    bool placed = false;
    unsigned error = 0;
    std::optional<SignaturePoint> fault, first_return;
    std::string address;  // unplaced: the fault address as printed ("$" and 16 digits)
    std::string reason;   // unplaced: why
    std::string key() const;
};

// The signature of a report whose lines are placed in `modules` with their
// frames looked up. `uncertain`, when not empty, says why the report
// cannot be placed before its lines are looked at (a tied build).
Signature signature_of(const Report& report, const std::vector<Line>& lines, const std::vector<Module>& modules,
                       const std::string& uncertain);

// Where a line of `role` with `option` lies, as a signature names it.
SignaturePoint point_of(const Module& m, Role role, const Option& option);

struct Bucket {
    Signature signature;
    size_t count = 0;
    std::set<std::string> releases;
    std::string example;  // the first report's file
    size_t example_line = 0;
};

class BucketTable {
public:
    // `count` reports more (whose first is at `path` and `line`), in reading
    // order: `releases` are those of the builds identified for them.
    void add(const Signature& s, const std::vector<std::string>& releases, const std::string& path, size_t line,
             size_t count = 1);
    // Sorted by count, larger first; ties in reading order.
    std::vector<Bucket> sorted() const;

private:
    std::map<std::string, size_t> index_;  // by key
    std::vector<Bucket> buckets_;          // in order of their first report
};

}  // namespace symbolize
