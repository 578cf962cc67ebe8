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
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buckets.h"
#include "identify.h"
#include "line_placement.h"
#include "modules.h"
#include "report_text.h"
#include "store.h"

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
    std::vector<std::string> stores;   // folders of builds
};

// Where a lone fault address would lie in one stored build: `build`
// indexes BuildChoice::builds.
struct StoredFaultPlace {
    size_t build = 0;
    FaultPlace place;
};

// One module name of the store and which of its builds made the report.
struct BuildChoice {
    std::string name;
    std::vector<size_t> builds;  // the store's builds of that name; the identification's indices are into this
    Identification id;
    Unchosen why = Unchosen::kChosen;
    // No build chosen: each of its builds where the fault address falls on
    // an instruction start (at most kMaxFaultPlaces each), and how many
    // builds that is. Used only when the fault lies in no placed module.
    std::vector<StoredFaultPlace> fault_places;
    size_t fault_builds = 0;
    const Build& build(const Store& store, size_t k) const { return store.builds[builds[k]]; }
};

// Identifies the builds of each module name of a store (but those given
// as modules, which are taken as given) for one report after another,
// remembering the answer for each distinct set of addresses (as many as
// kMaxRemembered). An answer holds until the next call.
class BuildFinder {
public:
    BuildFinder(const Store& store, const std::vector<Module>& given);
    const std::vector<BuildChoice>& find(const std::vector<Probe>& probes);
    // `given` and the identified builds, to be placed as modules are.
    std::vector<Module> modules_for(const std::vector<BuildChoice>& choices) const;
    // Each build of `choices` where the fault would lie, as a candidate
    // module (see Module::candidate).
    void add_candidates(const std::vector<BuildChoice>& choices, std::vector<Module>* modules) const;
    // A line in no module that lies in a build tied with others, at the base
    // it fits, becomes ambiguous: one of them may hold it.
    void mark_tied(const std::vector<BuildChoice>& choices, const Report& report, std::vector<Line>* lines) const;

private:
    const Store& store_;
    std::vector<Module> given_;
    std::vector<std::vector<size_t>> names_;
    std::vector<BuildCode> codes_;  // per build of the store
    std::map<std::vector<std::pair<uint64_t, int>>, std::vector<BuildChoice>> known_;
    std::vector<BuildChoice> latest_;  // the last answer, when no more are remembered
    static constexpr size_t kMaxRemembered = 65536;
};

// A report placed: the builds found for it, the modules its lines are
// placed in, each line, and how many places an unproven fault has in each
// module. The one road for a report alone and for many.
struct Placing {
    const std::vector<BuildChoice>* builds = nullptr;  // with a store; valid until the finder's next find
    std::vector<Module> modules;
    std::vector<Line> lines;
    std::vector<size_t> fault_counts;
};

// `finder` may be null (no store). With `candidates`, a fault that lies in
// no module placed is made unproven also by the stored builds of names no
// build was chosen for, each such build appended to the modules as a
// candidate; without, those places stay in the builds' answer alone.
Placing place_report(BuildFinder* finder, const std::vector<Module>& given, const Report& report,
                     const RunnerLog* log, bool candidates);

struct Result {
    Request request;
    size_t report_index = 0, report_count = 0;
    Report report;
    std::vector<Module> modules;
    std::vector<Line> lines;           // one per frame line of the report
    std::vector<std::string> checked;  // names checked against the sha256sum list
    std::string names_error;           // why functions and lines are missing
    std::vector<size_t> fault_counts;  // per module, the places its fault could be
    std::shared_ptr<Store> store;      // with --store
    std::vector<BuildChoice> builds;   // per module name of the store
    int status = kPlaced;
};

// Bad input (BadInput) for a file that cannot be read or is not what it
// should be; warnings go to standard error.
Result symbolize(const Request& request);

// --buckets: every report of the inputs against the store's builds.
struct BucketRequest {
    std::vector<std::string> inputs;  // report files, or folders of them
    std::vector<std::string> modules;
    std::vector<std::string> stores;
    bool list_reports = false;  // --reports: each report with its builds and bucket
};

struct Unreadable {
    std::string path, reason;
};

// One report of --buckets, listed when asked: where it is, the build of
// each stored name found for it, and its bucket.
struct ReportBuild {
    std::string module;
    std::string build;  // its release, as the table names it; empty when none was chosen
    Unchosen why = Unchosen::kChosen;
};

struct ReportRow {
    std::string path;
    size_t line = 0;
    std::vector<ReportBuild> builds;
    size_t bucket = 0;  // from 1, in the table's order
};

struct BucketResult {
    BucketRequest request;
    bool list_reports = false;
    std::vector<ReportRow> report_rows;
    std::shared_ptr<Store> store;
    size_t reports = 0;  // reports found
    size_t files = 0;    // files read
    size_t files_without_report = 0;
    std::vector<Bucket> buckets;
    std::vector<Unreadable> unreadable;
    std::string names_error;
    int status = kPlaced;  // 0; 1 when a report is unplaced or a file unreadable; 3 without names
};

// The most a file of reports is read; a log is never this large.
constexpr uint64_t kMaxReportFileBytes = 64ull << 20;

BucketResult bucket_reports(const BucketRequest& request);

}  // namespace symbolize
