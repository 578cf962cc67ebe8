// Grouping reports by failure.
//
// A report's signature is its runtime error number with the place of its
// fault and of its first placed return line, each as (module, function,
// offset in the function): the module's file name (case-insensitive), the
// outermost function llvm-symbolizer names there and the line's offset
// from that function's start (the module offset, with no function, when
// the module has no names). A fault in no module of the report's builds (a
// system DLL's, say) leaves the fault out when every stored name has a
// build chosen: the first placed return line then stands for the failure. Lines the frame walk picked up as junk
// (after no call, in no module) are passed over.
//
// A point names the function with its source file (two static functions
// of one name are two) and the build the module file is (by its SHA-256):
// reports of two builds never share a bucket.
//
// A report is placed only when nothing its signature rests on is
// uncertain: the fault line is placed, or lies in no module while every
// stored name has a build chosen for the report (else it may lie in a
// build of that name the store does not hold); no return line before the
// first placed one is ambiguous or unproven (a line that lies in builds of
// one name that tie is ambiguous: either may hold it); and some line is
// placed. Any other report is unplaced, with the first cause that blocks
// it (Blocker), and its bucket is its own kind keyed by the error number,
// the fault address as printed, the cause and the builds identified: never
// a placed one that might be wrong. Where every place an unproven fault
// could have names the same function and line, the bucket carries that
// name, marked unproven, still apart from placed buckets.
//
// Buckets are sorted by count, larger first, then by the order in which
// their first report was read (inputs in the order given, the files of a
// folder by path, the reports of a file from its top).
//
// The manual (docs/symbolize.md) words these rules for those who read the
// output; a test of tests/docs holds its causes (Unchosen, Blocker) to these.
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
    std::string file;      // the function's source file, when known: two static functions of one name differ by it
    uint32_t line = 0;     // the source line there (shown for an unproven place, not part of the key)
    uint32_t offset = 0;   // from the function's start; the module offset without a function
    // The SHA-256 of the module file (of each, for builds that stand in for
    // each other): two builds' reports never share a bucket.
    std::vector<std::string> builds;
};

// Why no build of a stored name was chosen, first cause first.
enum class Unchosen {
    kChosen,
    kTied,             // builds fit equally (or a thin lead over others that fit)
    kNoReturnAddress,  // no return address of the report follows a call of any of its builds, at any base
    kNoBuildFits,      // some do, but at every such base the fault is between instructions or they are outvoted
    kContradicted,     // the build that leads has addresses that decode otherwise
    kByChance,         // a thin lead without the fault, where a junk word fits some build as often
    kOverlaps,         // at its base it would lie over another module's chosen build that explains as many lines
};

// A stored name no build was chosen for.
struct UnsettledName {
    std::string name;
    Unchosen why = Unchosen::kNoReturnAddress;
    size_t builds = 0;        // stored builds of the name
    size_t fault_builds = 0;  // of those, where the fault would fall on an instruction start
};

// What blocks placing a report, the first cause in the order the lines are
// read: decided here, worded by the printers.
enum class Blocker {
    kNone,
    kFaultAmbiguous,     // the fault lies in builds that tie, or at bases that tie (`line_reason`)
    kFaultNotCode,       // the fault lies in a placed module, but on no instruction start there (`line_reason`)
    kFaultUnproven,      // the fault may lie in a module the report gives no base for (`unsettled`, `unproven`)
    kFaultUnidentified,  // the fault lies in no placed module while a stored name has no build chosen
    kLineUncertain,      // frame line `line` (from 1), before the first placed return line, is ambiguous
    kNothingPlaced,      // no line lies in a placed module (`unsettled` says why, per name)
};

struct Signature {
    bool placed = false;
    unsigned error = 0;
    std::optional<SignaturePoint> fault, first_return;
    std::string address;  // unplaced: the fault address as printed ("$" and 16 digits)
    Blocker blocker = Blocker::kNone;
    size_t line = 0;
    std::string line_reason;
    std::vector<UnsettledName> unsettled;
    std::vector<std::string> unproven_in;  // unproven: the modules given whose base the report does not give
    // Unproven: the place every candidate names (function and line), when
    // they all name the same; with the number of places.
    std::optional<SignaturePoint> unproven;
    size_t unproven_places = 0;
    std::string builds;  // unplaced: the builds identified for the report, for the key
    std::string key() const;
};

// What the report's builds say beyond its lines: the stored names no
// build was chosen for, and where in their builds the fault would lie
// (with frames looked up).
struct SignatureContext {
    std::vector<UnsettledName> unsettled;
    std::vector<std::pair<const Module*, Option>> stored_places;
};

// The signature of a report whose lines are placed in `modules` with their
// frames looked up.
Signature signature_of(const Report& report, const std::vector<Line>& lines, const std::vector<Module>& modules,
                       const SignatureContext& context);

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
