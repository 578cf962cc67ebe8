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
    // When its build would lie over another module's (kOverlaps): that
    // module's name, build and base.
    std::string lies_over;
    size_t over_build = 0;
    uint64_t over_base = 0;
    // No build chosen, and the fault in no placed module: each of its
    // builds where the fault address falls on an instruction start (at most
    // kMaxFaultPlaces each), and how many builds that is (place_fault).
    std::vector<StoredFaultPlace> fault_places;
    size_t fault_builds = 0;
    size_t place = 0;      // which of the chosen build's places is its file (the one --expect lists)
    std::string expected;  // the --expect list that chose it among tied builds, if one did
    // Of a tie alike in code whose builds have names: what each names at
    // each of the report's addresses (per probe, per tied build; empty
    // outside it), and at how many they name differently.
    std::vector<std::vector<std::vector<SourceFrame>>> tie_names;
    int names_differ = 0;
    const Build& build(const Store& store, size_t k) const { return store.builds[builds[k]]; }
    // Whether a build of the store places the lines: the chosen one, or the
    // first of a tie alike in code with names, which stands in for the
    // others (whose names a tie that differs gives each line: name_tied).
    bool placed_in_store() const {
        return id.state == BuildState::kIdentified || id.state == BuildState::kEither ||
               (id.state == BuildState::kAmbiguous && !tie_names.empty());
    }
    size_t placing() const { return id.state == BuildState::kIdentified ? id.chosen : id.tied[0]; }
};

// Identifies the builds of each module name of a store (but those given
// as modules, which are taken as given) for one report after another,
// remembering the answer for each distinct set of addresses (while they
// hold at most kMaxRememberedScores scores). An answer holds until the
// next call. A report's work grows with the builds whose calls end where
// its return addresses could lie (an index by the low 16 bits of every
// call end, made on first need), not with every build of the store.
class BuildFinder {
public:
    BuildFinder(const Store& store, const std::vector<Module>& given);
    const std::vector<BuildChoice>& find(const std::vector<Probe>& probes);
    // Of builds tied for a report, the one whose file `listed` (a sha256sum
    // list, read from `list`) names with its bytes is chosen; so is the
    // place of a chosen build that it names.
    void prefer_listed(const std::vector<SumEntry>& listed, const std::string& list,
                       std::vector<BuildChoice>* choices) const;
    // `given` and the builds that place lines (placed_in_store), to be
    // placed as modules are.
    std::vector<Module> modules_for(const std::vector<BuildChoice>& choices) const;
    // For each name of `choices` no build was chosen for: where in its
    // builds a fault at `address` would lie (fault_places, fault_builds).
    void place_fault(uint64_t address, std::vector<BuildChoice>* choices) const;
    // Each build of `choices` where the fault would lie, as a candidate
    // module (see Module::candidate).
    void add_candidates(const std::vector<BuildChoice>& choices, std::vector<Module>* modules) const;
    // A line in no module that lies in a build tied with others, at the base
    // it fits, becomes ambiguous: one of them may hold it.
    void mark_tied(const std::vector<BuildChoice>& choices, const Report& report, std::vector<Line>* lines) const;
    // A line placed in the stand-in of a tie whose builds name it
    // differently becomes ambiguous, with each build's names as an option.
    void name_tied(const std::vector<BuildChoice>& choices, const std::vector<Module>& modules, const Report& report,
                   std::vector<Line>* lines) const;
    // Whether `a` and `b` name the same function and source line (with
    // every inlined frame), as the object at `base_a` and at `base_b`.
    static bool same_names(const std::vector<SourceFrame>& a, uint64_t base_a, const std::vector<SourceFrame>& b,
                           uint64_t base_b);

private:
    // A tie alike in code: what each build names at each address; kEither
    // when they all name the same (and some name anything) at every one.
    void settle_alike(BuildChoice* c, const std::vector<Probe>& probes);
    // look_up through a cache by (object, RVA): the reports of one failure
    // ask for the same places again.
    std::vector<std::vector<SourceFrame>> names_of(const std::vector<Lookup>& lookups);

    const Store& store_;
    std::vector<Module> given_;
    std::vector<std::vector<size_t>> names_;
    std::vector<BuildCode> codes_;  // per build of the store
    std::map<std::vector<std::pair<uint64_t, int>>, std::vector<BuildChoice>> known_;
    std::vector<BuildChoice> latest_;  // the last answer, when no more are remembered
    std::vector<double> chances_;      // chance_fit of each name's builds, once asked (-1 before)
    static constexpr size_t kMaxRememberedScores = 1 << 20;
    static constexpr size_t kMaxComparedBuilds = 16;  // settle_alike compares at most this many
    std::vector<std::vector<size_t>> by_low_bits_;    // the builds whose calls end at each low 16 bits of an RVA
    size_t finds_ = 0;
    std::map<std::pair<std::string, uint32_t>, std::vector<SourceFrame>> looked_up_;  // names_of's cache
};

// A report placed: the builds found for it, the modules its lines are
// placed in, each line, and how many places an unproven fault has in each
// module. The one road for a report alone and for many.
struct Placing {
    const std::vector<BuildChoice>* builds = nullptr;  // with a store; valid until the finder's next find
    // The finder's answer as this report has it: --expect's choice among a
    // tie, where its fault would lie.
    std::vector<BuildChoice> own;
    bool owned = false;
    const std::vector<BuildChoice>& choices() const { return owned ? own : *builds; }
    std::vector<Module> modules;
    std::vector<Line> lines;
    std::vector<size_t> fault_counts;
};

// `finder` may be null (no store). With `candidates`, a fault that lies in
// no module placed is made unproven also by the stored builds of names no
// build was chosen for, each such build appended to the modules as a
// candidate; without, those places stay in the builds' answer alone.
// `expect`, when not empty, is the --expect list that chooses among tied
// builds. Tied builds' own names (BuildFinder::name_tied) are the caller's
// to give, after its lookups.
Placing place_report(BuildFinder* finder, const std::vector<Module>& given, const Report& report, const RunnerLog* log,
                     bool candidates, const std::string& expect);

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
