#include "result.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "files.h"
#include "runner_log.h"
#include "sha256.h"
#include "text_lines.h"

namespace symbolize {
namespace {

// Lines that hold a report's head but no report that can be read.
std::string unread_text(const std::vector<size_t>& lines) {
    std::string at;
    for (size_t i = 0; i < lines.size() && i < 8; ++i) at += (i ? ", " : "") + std::to_string(lines[i]);
    return std::string(lines.size() == 1 ? "line " : "lines ") + at + (lines.size() > 8 ? ", ..." : "") +
           (lines.size() == 1 ? " holds" : " hold") + " \"Runtime error\" but " +
           (lines.size() == 1 ? "starts" : "start") + " no report that can be read (cut, wrapped or edited)";
}

// The report the user chose, or bad input when the choice is missing or
// past the end.
size_t chosen_report(const Request& q, const std::vector<Report>& reports, const std::vector<size_t>& unread) {
    const std::string where = q.report == "-" ? std::string("standard input") : q.report;
    if (reports.empty())
        bad(where + ": holds no report (a line \"Runtime error N at $ADDRESS\" followed by \"  $ADDRESS\")" +
            (unread.empty() ? std::string() : "; " + unread_text(unread)));
    if (q.report_choice == 0 && reports.size() > 1) {
        std::string at;
        for (size_t i = 0; i < reports.size() && i < 8; ++i)
            at += (i ? ", " : "") + std::to_string(reports[i].line_number);
        bad(where + ": holds " + std::to_string(reports.size()) + " reports (at lines " + at +
            (reports.size() > 8 ? ", ..." : "") + "); say which with --report N (1 to " +
            std::to_string(reports.size()) + ") or --report last");
    }
    if (q.report_choice == kLastReport) return reports.size() - 1;
    if (q.report_choice == 0) return 0;
    if (q.report_choice > reports.size())
        bad(where + ": holds " + std::to_string(reports.size()) + " report" + (reports.size() > 1 ? "s" : "") +
            ", not " + std::to_string(q.report_choice));
    return q.report_choice - 1;
}

RunnerLog read_log(const std::string& path) {
    RunnerLog log;
    size_t bad_line = 0;
    std::string reason;
    if (!parse_runner_log(as_text(read_file(path)), &log, &bad_line, &reason))
        bad(path + ": line " + std::to_string(bad_line) + ": " + reason);
    if (log.modules.empty()) bad(path + ": holds no module record of the debug runner");
    return log;
}

// The store's folders, loaded, with a line on standard error when they
// hold no build at all.
std::shared_ptr<Store> open_store(const std::vector<std::string>& folders) {
    auto store = std::make_shared<Store>(load_store(folders));
    if (store->builds.empty()) warn("the store holds no module (" + std::to_string(store->files) + " files looked at)");
    return store;
}

}  // namespace

namespace {

Unchosen unchosen(const Identification& id, const std::vector<BaseRecovery>& recoveries) {
    if (id.state == BuildState::kIdentified || id.state == BuildState::kEither) return Unchosen::kChosen;
    if (id.state == BuildState::kAmbiguous) return Unchosen::kTied;
    if (id.contradicted) return Unchosen::kContradicted;
    if (id.by_chance) return Unchosen::kByChance;
    for (const BaseRecovery& r : recoveries)
        if (r.rejected > 0) return Unchosen::kNoBuildFits;
    return Unchosen::kNoReturnAddress;
}

}  // namespace

BuildFinder::BuildFinder(const Store& store, const std::vector<Module>& given) : store_(store), given_(given) {
    for (const std::vector<size_t>& group : builds_by_name(store)) {
        bool taken = false;
        for (const Module& m : given) taken = taken || same_file_name(m.name, store.builds[group[0]].module.name);
        // A module the user gave is the one of its name.
        if (!taken) names_.push_back(group);
    }
    for (const Build& b : store.builds) {
        const PeFile* pe = b.module.pe.get();
        codes_.push_back(
            {b.module.code.get(), b.module.size, [pe](uint32_t rva) {
                 const PeSection* s = pe->section_at(rva);
                 if (s == nullptr) return std::vector<uint8_t>();
                 const uint32_t from = rva - s->rva > kSharedWindow ? rva - kSharedWindow : s->rva;
                 const uint32_t end = rva > 0xFFFFFFFFu - kSharedWindow ? 0xFFFFFFFFu : rva + kSharedWindow;
                 const ByteRun run = pe->bytes(from, end);
                 return run.data ? std::vector<uint8_t>(run.data, run.data + run.size) : std::vector<uint8_t>();
             }});
    }
}

const std::vector<BuildChoice>& BuildFinder::find(const std::vector<Probe>& probes) {
    std::vector<std::pair<uint64_t, int>> key;
    for (const Probe& p : probes) key.emplace_back(p.address, p.role == Role::kFault ? 0 : 1);
    const auto known = known_.find(key);
    if (known != known_.end()) return known->second;
    // Only the builds with a call ending at the low bits of some return
    // address can fit: the others' recoveries are empty without a look. The
    // index decodes every build whole, so it is made for the second report,
    // the first being looked at in every build.
    if (by_low_bits_.empty() && ++finds_ > 1) {
        by_low_bits_.resize(65536);
        for (size_t b = 0; b < codes_.size(); ++b)
            for (uint16_t low : codes_[b].code->return_low_bits()) by_low_bits_[low].push_back(b);
    }
    std::vector<bool> tried(codes_.size(), by_low_bits_.empty());
    if (!by_low_bits_.empty())
        for (const Probe& p : probes)
            if (p.role == Role::kReturn && in_user_space(p.address))
                for (size_t b : by_low_bits_[p.address & 0xFFFF]) tried[b] = true;
    std::vector<BuildChoice> choices;
    for (size_t n = 0; n < names_.size(); ++n) {
        const std::vector<size_t>& group = names_[n];
        BuildChoice c;
        c.name = store_.builds[group[0]].module.name;
        c.builds = group;
        // The builds not tried fit not at all: identified among those tried,
        // the answer is the same, its indices taken back to the group's.
        std::vector<size_t> sub;  // indices into group
        std::vector<BuildCode> codes;
        std::vector<BaseRecovery> recoveries;
        for (size_t k = 0; k < group.size(); ++k) {
            if (!tried[group[k]]) continue;
            sub.push_back(k);
            codes.push_back(codes_[group[k]]);
            recoveries.push_back(recover_base(*codes_[group[k]].code, codes_[group[k]].size, probes));
        }
        Identification id = identify_build(
            codes, recoveries, probes,
            [&](size_t a, size_t b) { return store_.builds[group[sub[a]]].code == store_.builds[group[sub[b]]].code; },
            [&] {
                if (chances_.size() < names_.size()) chances_.assign(names_.size(), -1);
                if (chances_[n] < 0) {
                    std::vector<CodeJudge*> all;
                    for (size_t b : group) all.push_back(codes_[b].code);
                    chances_[n] = chance_fit(all);
                }
                return chances_[n];
            });
        c.why = unchosen(id, recoveries);
        c.id = id;
        c.id.scores.assign(group.size(), BuildScore{});
        for (size_t i = 0; i < sub.size(); ++i) c.id.scores[sub[i]] = id.scores[i];
        for (size_t& k : c.id.ranked) k = sub[k];
        for (size_t& k : c.id.tied) k = sub[k];
        if (!sub.empty()) c.id.chosen = sub[id.chosen];
        if (c.id.state == BuildState::kAmbiguous && c.id.alike()) settle_alike(&c, probes);
        choices.push_back(std::move(c));
    }
    // Two modules cannot lie over each other: where the builds chosen for two
    // names would, the one that explains fewer lines is not there; of two
    // that explain as many, neither can be told to be (the fault, which a
    // wrong build has an instruction start at one time in four, ranks none).
    std::vector<size_t> over(choices.size(), choices.size());
    auto chosen = [&](size_t i) -> const Build& { return choices[i].build(store_, choices[i].id.chosen); };
    for (size_t a = 0; a < choices.size(); ++a)
        for (size_t b = a + 1; b < choices.size(); ++b) {
            if (choices[a].id.state != BuildState::kIdentified || choices[b].id.state != BuildState::kIdentified)
                continue;
            const BuildScore& x = choices[a].id.scores[choices[a].id.chosen];
            const BuildScore& y = choices[b].id.scores[choices[b].id.chosen];
            if (!overlap(x.base, chosen(a).module.size, y.base, chosen(b).module.size)) continue;
            if (x.explained <= y.explained) over[a] = b;
            if (y.explained <= x.explained) over[b] = a;
        }
    std::vector<BuildChoice> settled = choices;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (over[i] == choices.size()) continue;
        BuildChoice& c = settled[i];
        c.lies_over = choices[over[i]].name;
        c.over_build = choices[over[i]].builds[choices[over[i]].id.chosen];
        c.over_base = choices[over[i]].id.scores[choices[over[i]].id.chosen].base;
        c.id.state = BuildState::kNone;
        c.why = Unchosen::kOverlaps;
    }
    choices = std::move(settled);
    // Remembered while memory allows (each answer holds a score per build):
    // the answers only ever spare work.
    if ((known_.size() + 1) * std::max<size_t>(codes_.size(), 1) > kMaxRememberedScores) {
        latest_ = std::move(choices);
        return latest_;
    }
    return known_.emplace(std::move(key), std::move(choices)).first->second;
}

void BuildFinder::prefer_listed(const std::vector<SumEntry>& listed, const std::string& list,
                                std::vector<BuildChoice>* choices) const {
    for (BuildChoice& c : *choices) {
        const SumEntry* entry = nullptr;
        for (const SumEntry& e : listed)
            if (same_file_name(file_name(e.name), c.name)) entry = &e;
        if (entry == nullptr) continue;
        const std::vector<size_t>& among =
            c.id.state == BuildState::kIdentified ? std::vector<size_t>{c.id.chosen} : c.id.tied;
        for (size_t k : among) {
            const std::vector<Place>& places = c.build(store_, k).places;
            for (size_t p = 0; p < places.size(); ++p) {
                if (places[p].sha256 != entry->digest) continue;
                if (c.id.state != BuildState::kIdentified) c.expected = list;
                c.id.state = BuildState::kIdentified;
                c.id.chosen = k;
                c.place = p;
                break;
            }
            if (c.id.state == BuildState::kIdentified && c.id.chosen == k && !c.expected.empty()) break;
        }
    }
}

std::vector<Module> BuildFinder::modules_for(const std::vector<BuildChoice>& choices) const {
    std::vector<Module> modules = given_;
    for (const BuildChoice& c : choices) {
        if (!c.placed_in_store()) continue;
        const Build& b = c.build(store_, c.placing());
        Module m = b.module;
        if (c.id.state != BuildState::kIdentified) {
            for (size_t k : c.id.tied) m.builds.push_back(c.build(store_, k).module.digest);
            std::sort(m.builds.begin(), m.builds.end());
        }
        if (c.place != 0) {
            // The file the list names: the same code, so it places as the loaded form does.
            m.path = b.places[c.place].path;
            m.digest = b.places[c.place].sha256;
            m.release = b.places[c.place].release;
        }
        if (c.id.state != BuildState::kIdentified)
            m.release += ", standing in for the " + std::to_string(c.id.tied.size()) +
                         " builds alike in code at the report's addresses";
        modules.push_back(std::move(m));
    }
    return modules;
}

void BuildFinder::place_fault(uint64_t address, std::vector<BuildChoice>* choices) const {
    for (BuildChoice& c : *choices) {
        if (c.id.state != BuildState::kNone) continue;
        // Where the fault would lie in each, by the rule --module uses.
        for (size_t k = 0; k < c.builds.size(); ++k) {
            std::vector<FaultPlace> places;
            if (fault_places_in(c.build(store_, k).module, address, kMaxFaultPlaces, &places) == 0) continue;
            ++c.fault_builds;
            for (const FaultPlace& place : places) c.fault_places.push_back({k, place});
        }
    }
}

void BuildFinder::add_candidates(const std::vector<BuildChoice>& choices, std::vector<Module>* modules) const {
    for (const BuildChoice& c : choices) {
        size_t last = static_cast<size_t>(-1);
        for (const StoredFaultPlace& f : c.fault_places) {
            if (f.build == last) continue;
            last = f.build;
            Module m = c.build(store_, f.build).module;
            m.candidate = true;
            m.bases = {};
            modules->push_back(std::move(m));
        }
    }
}

bool BuildFinder::same_names(const std::vector<SourceFrame>& a, uint64_t base_a, const std::vector<SourceFrame>& b,
                             uint64_t base_b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const SourceFrame& x = a[i];
        const SourceFrame& y = b[i];
        if (x.function != y.function || x.file != y.file || x.line != y.line || x.column != y.column) return false;
        if ((x.start == 0) != (y.start == 0) || (x.start != 0 && x.start - base_a != y.start - base_b)) return false;
    }
    return true;
}

std::vector<std::vector<SourceFrame>> BuildFinder::names_of(const std::vector<Lookup>& lookups) {
    std::vector<Lookup> missing;
    for (const Lookup& l : lookups)
        if (looked_up_.find({l.object, l.rva}) == looked_up_.end()) missing.push_back(l);
    if (!missing.empty()) {
        std::vector<std::vector<SourceFrame>> found;
        std::string why;
        // Unknown names (no llvm-symbolizer) compare as none: the tie stands.
        look_up(missing, &found, &why);
        for (size_t i = 0; i < missing.size(); ++i)
            looked_up_[{missing[i].object, missing[i].rva}] = i < found.size() ? found[i] : std::vector<SourceFrame>();
    }
    std::vector<std::vector<SourceFrame>> out;
    for (const Lookup& l : lookups) out.push_back(looked_up_[{l.object, l.rva}]);
    return out;
}

void BuildFinder::settle_alike(BuildChoice* c, const std::vector<Probe>& probes) {
    // A build without names cannot be compared, and each build is a lookup
    // of its own: a tie of either kind stays a plain tie.
    if (c->id.tied.size() > kMaxComparedBuilds) return;
    for (size_t k : c->id.tied)
        if (!c->build(store_, k).named) return;
    std::vector<Lookup> lookups;
    std::vector<std::pair<size_t, size_t>> of;  // probe, tied build
    for (size_t p = 0; p < probes.size(); ++p)
        for (size_t k = 0; k < c->id.tied.size(); ++k) {
            const BuildScore& s = c->id.scores[c->id.tied[k]];
            const Module& m = c->build(store_, c->id.tied[k]).module;
            const uint64_t address = probes[p].address;
            if (!lies_in(s.base, m.size, address)) continue;
            const auto rva = static_cast<uint32_t>(address - s.base);
            if (rva == 0) continue;
            lookups.push_back({m.object(), code_rva(probes[p].role, rva)});
            of.emplace_back(p, k);
        }
    const std::vector<std::vector<SourceFrame>> found = names_of(lookups);
    std::vector<std::vector<std::vector<SourceFrame>>> names(probes.size(),
                                                             std::vector<std::vector<SourceFrame>>(c->id.tied.size()));
    bool named = false;
    for (size_t n = 0; n < of.size(); ++n) {
        names[of[n].first][of[n].second] = found[n];
        for (const SourceFrame& f : found[n]) named = named || !f.function.empty();
    }
    // Builds with no names to compare stay a plain tie.
    if (!named) return;
    c->names_differ = 0;
    for (const std::vector<std::vector<SourceFrame>>& per : names) {
        bool same = true;
        for (size_t k = 1; k < per.size(); ++k)
            same = same && same_names(per[0], c->build(store_, c->id.tied[0]).module.symbols_base, per[k],
                                      c->build(store_, c->id.tied[k]).module.symbols_base);
        if (!same) ++c->names_differ;
    }
    c->tie_names = std::move(names);
    if (c->names_differ == 0) c->id.state = BuildState::kEither;
}

void BuildFinder::name_tied(const std::vector<BuildChoice>& choices, const std::vector<Module>& modules,
                            const Report& report, std::vector<Line>* lines) const {
    const std::vector<Probe> probes = probes_of(report);
    for (const BuildChoice& c : choices) {
        if (c.id.state != BuildState::kAmbiguous || c.tie_names.empty()) continue;
        for (size_t i = 0; i < lines->size(); ++i) {
            Line& l = (*lines)[i];
            if (l.options.empty() || !same_file_name(modules[l.options[0].module].name, c.name)) continue;
            if (l.options[0].module < given_.size()) continue;
            size_t p = 0;
            while (p < probes.size() && !(probes[p].address == report.frames[i].address && probes[p].role == l.role))
                ++p;
            if (p == probes.size()) continue;
            // Every line of such a tie is in doubt: which build ran decides what
            // each is called, even where two of them agree.
            const Option placed = l.options[0];
            l.state = LineState::kAmbiguous;
            l.reason = "the " + std::to_string(c.id.tied.size()) + " builds of " + c.name +
                       " that fit equally hold the same code here; their debug information names it as listed";
            l.options.clear();
            for (size_t k = 0; k < c.id.tied.size(); ++k) {
                Option o = placed;
                o.frames = c.tie_names[p][k];
                const Build& b = c.build(store_, c.id.tied[k]);
                o.build = b.places[0].path + " [" + b.release() + "]";
                l.options.push_back(std::move(o));
            }
        }
    }
}

void BuildFinder::mark_tied(const std::vector<BuildChoice>& choices, const Report& report,
                            std::vector<Line>* lines) const {
    for (size_t i = 0; i < lines->size(); ++i) {
        Line& l = (*lines)[i];
        if (l.state != LineState::kNoModule) continue;
        const uint64_t address = report.frames[i].address;
        for (const BuildChoice& c : choices) {
            if (c.id.state != BuildState::kAmbiguous || c.placed_in_store()) continue;
            for (size_t k : c.id.tied) {
                const BuildScore& s = c.id.scores[k];
                if (!lies_in(s.base, c.build(store_, k).module.size, address)) continue;
                l.state = LineState::kAmbiguous;
                l.options.clear();
                l.reason = "in one of the " + std::to_string(c.id.tied.size()) + " builds of " + c.name +
                           " that fit the report equally (at base " + hex16(s.base) + ")";
                break;
            }
            if (l.state != LineState::kNoModule) break;
        }
    }
}

Placing place_report(BuildFinder* finder, const std::vector<Module>& given, const Report& report, const RunnerLog* log,
                     bool candidates, const std::string& expect) {
    Placing p;
    p.modules = given;
    if (finder != nullptr) {
        p.builds = &finder->find(probes_of(report));
        if (!expect.empty()) {
            p.own = *p.builds;
            finder->prefer_listed(read_sums(expect), expect, &p.own);
            p.owned = true;
        }
        p.modules = finder->modules_for(p.choices());
    }
    settle_bases(report, log, &p.modules);
    for (size_t i = 0; i < report.frames.size(); ++i) p.lines.push_back(place_line(report, i, p.modules));
    Line& fault = p.lines[0];
    if (finder != nullptr && fault.role == Role::kFault && fault.state == LineState::kNoModule) {
        // Worked out for the reports that need it only, not kept with the
        // builds' answer for every report.
        if (!p.owned) p.own = *p.builds;
        p.owned = true;
        finder->place_fault(report.error_address, &p.own);
        if (candidates) finder->add_candidates(p.own, &p.modules);
    }
    fault_places(report, p.modules, &fault, &p.fault_counts);
    if (finder != nullptr) {
        finder->mark_tied(p.choices(), report, &p.lines);
        for (Line& l : p.lines)
            if (l.state == LineState::kNoModule && l.reason == "in no given module")
                l.reason = "in no given module nor identified build";
    }
    return p;
}

Result symbolize(const Request& request) {
    Result r;
    r.request = request;
    const std::string text = report_text(as_text(read_file(request.report)));
    std::vector<Report> reports = find_reports(text);
    r.report_count = reports.size();
    r.report_index = chosen_report(request, reports, unread_heads(text, reports));
    r.report = std::move(reports[r.report_index]);
    const Report& report = r.report;
    if (report.cut_short)
        warn(request.report + ": only the first " + std::to_string(kMaxReportFrames) +
             " frame lines are read (the launcher writes at most 258)");
    const std::vector<Module> given = load_modules(request.modules);
    std::unique_ptr<BuildFinder> finder;
    if (!request.stores.empty()) {
        r.store = open_store(request.stores);
        finder = std::make_unique<BuildFinder>(*r.store, given);
    }
    std::optional<RunnerLog> log;
    if (!request.bases.empty()) log = read_log(request.bases);
    Placing p = place_report(finder.get(), given, report, log ? &*log : nullptr, true, request.expect);
    if (p.builds != nullptr) r.builds = p.choices();
    r.modules = std::move(p.modules);
    r.lines = std::move(p.lines);
    r.fault_counts = std::move(p.fault_counts);
    if (!request.expect.empty()) r.checked = check_sums(request.expect, r.modules);
    std::string why;
    if (!look_up_lines(r.modules, &r.lines, &why)) {
        r.names_error = why;
        warn("functions and source lines not looked up: " + why);
    }
    if (finder) finder->name_tied(r.builds, r.modules, report, &r.lines);
    for (const Line& l : r.lines)
        if (l.state != LineState::kPlaced) r.status = kNotAllPlaced;
    if (!r.names_error.empty()) r.status = kNoNames;
    return r;
}

namespace {

// Reports whose lines are placed alike (the same builds, the same places
// in them, or the same unplaced signature): their signature is one, made
// once from the first of them. So --buckets keeps one of these per
// distinct failure and build, not one per report.
struct Pending {
    std::string path;  // the first report's file and line
    size_t line = 0;
    size_t count = 0;
    std::vector<std::string> releases;
    // A report whose signature needs its lines' functions: trimmed to the
    // lines it rests on, with the modules they lie in.
    Report report;
    std::vector<Module> modules;
    std::vector<Line> lines;
    std::optional<Signature> unplaced;  // a signature that needs no names
    size_t context = 0;                 // into the run's distinct contexts (many reports share one)
};

// What a build is called in the buckets' releases: its releases, each
// with the toolchain and commit that tell it from another build the store
// holds under the same release name (two toolchains' builds of one
// version, a hotfix not kept apart).
class ReleaseLabels {
public:
    explicit ReleaseLabels(const Store& store) : store_(store) {
        for (size_t b = 0; b < store.builds.size(); ++b)
            for (const std::string& release : store.builds[b].releases()) holders_[release].insert(b);
    }
    std::vector<std::string> of(size_t build) const {
        const Build& b = store_.builds[build];
        std::vector<std::string> out;
        for (const std::string& release : b.releases()) {
            const auto held = holders_.find(release);
            if (held == holders_.end() || held->second.size() < 2) {
                out.push_back(release);
                continue;
            }
            std::string more;
            for (const Place& p : b.places) {
                if (p.release != release) continue;
                if (!p.toolchain.empty()) more += ", " + p.toolchain;
                if (!p.commit.empty()) more += ", " + p.commit.substr(0, 12);
                break;
            }
            if (more.empty()) more = ", " + b.module.digest.substr(0, 12);
            out.push_back(release + " (" + more.substr(2) + ")");
        }
        return out;
    }

private:
    const Store& store_;
    std::map<std::string, std::set<size_t>> holders_;
};

// What the builds' answer adds to a report's signature: the names none
// was chosen for, and where in their builds a fault that no placed module
// holds would lie.
SignatureContext context_of(const Store& store, const std::vector<BuildChoice>& choices, const Line& fault) {
    SignatureContext context;
    for (const BuildChoice& c : choices) {
        if (c.id.state != BuildState::kNone) continue;
        context.unsettled.push_back({c.name, c.why, c.builds.size(), c.fault_builds});
        if (fault.role != Role::kFault || (fault.state != LineState::kNoModule && fault.state != LineState::kUnproven))
            continue;
        for (const StoredFaultPlace& f : c.fault_places)
            // The base is the report's own and names nothing: left out, so that
            // reports of one fault at other bases share the context.
            context.stored_places.emplace_back(&c.build(store, f.build).module,
                                               Option{0, 0, f.place.rva, f.place.verdict, {}, {}});
    }
    return context;
}

// The distinct contexts of all reports, each kept once.
class Contexts {
public:
    size_t add(SignatureContext c) {
        std::string key;
        for (const UnsettledName& u : c.unsettled)
            key += u.name + "|" + std::to_string(static_cast<int>(u.why)) + "|" + std::to_string(u.builds) + "|" +
                   std::to_string(u.fault_builds) + "|";
        for (const auto& [m, o] : c.stored_places)
            key += std::to_string(reinterpret_cast<uintptr_t>(m)) + "@" + std::to_string(o.rva) + "|";
        const auto [at, added] = index_.emplace(key, all.size());
        if (added) all.push_back(std::move(c));
        return at->second;
    }
    std::vector<SignatureContext> all;

private:
    std::map<std::string, size_t> index_;
};

// What decides a report's signature apart from the functions its places
// lie in (which the places decide): the error, and each kept line's state
// with its place or reason, by the build that holds it.
std::string pending_key(const Report& report, const std::vector<Line>& lines, const std::vector<Module>& modules,
                        const std::vector<std::string>& releases) {
    std::string key = std::to_string(report.error_number);
    for (const std::string& r : releases) key += "|r" + std::to_string(r.size()) + ":" + r;
    for (const Line& l : lines) {
        key += "|" + std::to_string(static_cast<int>(l.state)) + (l.role == Role::kFault ? "f" : "r");
        if (l.state != LineState::kPlaced) continue;
        const Module& m = modules[l.options[0].module];
        key += std::to_string(m.object().size()) + ":" + m.object() + "+" + std::to_string(l.options[0].rva);
        for (const std::string& b : m.builds) key += "/" + b;
    }
    return key;
}

// The lines a signature may take its places from: the fault, and the
// first placed return line.
std::vector<size_t> signature_lines(const std::vector<Line>& lines) {
    std::vector<size_t> out;
    size_t next = 0;
    if (!lines.empty() && lines[0].role == Role::kFault) {
        if (lines[0].state == LineState::kPlaced) out.push_back(0);
        next = 1;
    }
    for (size_t i = next; i < lines.size(); ++i)
        if (lines[i].state == LineState::kPlaced) {
            out.push_back(i);
            break;
        }
    return out;
}

}  // namespace

BucketResult bucket_reports(const BucketRequest& request) {
    BucketResult r;
    r.request = request;
    std::vector<Module> given = load_modules(request.modules);
    // A bucket names the build of each point by its digest.
    for (Module& m : given)
        if (m.digest.empty()) m.digest = sha256_hex(m.pe->data().data(), m.pe->data().size());
    r.store = open_store(request.stores);
    BuildFinder finder(*r.store, given);
    // Each input file once, however it was reached: named twice, through a
    // link, or a hard link's other name.
    std::vector<std::pair<std::string, bool>> files;  // path, named by the user
    std::set<std::string> seen;
    for (const std::string& input : request.inputs) {
        const std::string path = full_path(input);
        std::error_code failed;
        if (std::filesystem::is_directory(path, failed)) {
            for (const std::string& file : files_under(path))
                if (seen.insert(file_identity(file)).second) files.emplace_back(file, false);
        } else if (seen.insert(file_identity(path)).second) {
            files.emplace_back(path, true);
        }
    }
    const ReleaseLabels labels(*r.store);
    Contexts contexts;
    std::vector<Pending> pending;
    std::map<std::string, size_t> pending_of;  // by pending_key
    std::vector<size_t> pending_of_report;     // with --reports: each report's entry
    for (const auto& [path, named] : files) {
        std::error_code failed;
        const uint64_t size = std::filesystem::file_size(path, failed);
        if (!failed && size > kMaxReportFileBytes) {
            r.unreadable.push_back({path, "larger than " + std::to_string(kMaxReportFileBytes >> 20) + " MiB"});
            continue;
        }
        std::vector<uint8_t> bytes;
        try {
            bytes = read_file(path);
        } catch (const BadInput& e) {
            const std::string prefix = path + ": ";
            r.unreadable.push_back(
                {path, e.message.compare(0, prefix.size(), prefix) == 0 ? e.message.substr(prefix.size()) : e.message});
            continue;
        }
        ++r.files;
        const std::string text = report_text(as_text(bytes));
        bytes = {};
        std::vector<Report> reports = find_reports(text);
        // A report the finder cannot read must not go uncounted: the file is
        // named, and the run does not end as if every report were placed.
        const std::vector<size_t> unread = unread_heads(text, reports);
        if (!unread.empty()) r.unreadable.push_back({path, unread_text(unread)});
        if (reports.empty()) {
            ++r.files_without_report;
            // A file the user named should have held one; a folder's other files
            // are logs of other runs, unless they are no text at all.
            if (!unread.empty()) continue;
            if (is_binary(text))
                r.unreadable.push_back({path, "not text (UTF-8 or UTF-16): cannot be read as a report"});
            else if (named) r.unreadable.push_back({path, "holds no report"});
            continue;
        }
        for (Report& report : reports) {
            ++r.reports;
            Placing placing = place_report(&finder, given, report, nullptr, false, "");
            const std::vector<BuildChoice>& choices = placing.choices();
            std::vector<std::string> releases;
            ReportRow row;
            for (const BuildChoice& c : choices) {
                ReportBuild shown_build{c.name, "", c.why};
                // Either of builds alike in code and names: the report is of one of them.
                std::vector<size_t> of;
                if (c.id.state == BuildState::kIdentified) of = {c.id.chosen};
                if (c.id.state == BuildState::kEither) of = c.id.tied;
                for (size_t k : of)
                    for (const std::string& release : labels.of(c.builds[k])) {
                        if (std::find(releases.begin(), releases.end(), release) == releases.end())
                            releases.push_back(release);
                        shown_build.build += (shown_build.build.empty() ? "" : " or ") + release;
                    }
                row.builds.push_back(std::move(shown_build));
            }
            if (request.list_reports) {
                row.path = path;
                row.line = report.line_number;
                r.report_rows.push_back(std::move(row));
            }
            std::vector<Module> modules = std::move(placing.modules);
            std::vector<Line> lines = std::move(placing.lines);
            finder.name_tied(choices, modules, report, &lines);
            const size_t context = contexts.add(context_of(*r.store, choices, lines[0]));
            // Only the lines up to the first placed return line can make the
            // signature: the rest need not be kept.
            const std::vector<size_t> used = signature_lines(lines);
            size_t keep = lines.size();
            if (!used.empty() && used.back() > 0) keep = used.back() + 1;
            lines.resize(keep);
            report.frames.resize(keep);
            // Whether it is placed does not hang on the names: an unplaced
            // signature is whole now, and keyed by its own address, but for
            // the name where an unproven fault would lie, which needs them.
            Signature s = signature_of(report, lines, modules, contexts.all[context]);
            const bool named = s.placed || s.blocker == Blocker::kFaultUnproven;
            const std::string key = s.placed ? pending_key(report, lines, modules, releases) : "unplaced|" + s.key();
            const auto [at, added] = pending_of.emplace(key, pending.size());
            if (added) {
                Pending p;
                p.path = path;
                p.line = report.line_number;
                p.releases = releases;
                p.context = context;
                if (named) {
                    p.report = std::move(report);
                    p.modules = std::move(modules);
                    p.lines = std::move(lines);
                } else {
                    p.unplaced = std::move(s);
                }
                pending.push_back(std::move(p));
            }
            ++pending[at->second].count;
            if (request.list_reports) pending_of_report.push_back(at->second);
        }
    }
    // One lookup per distinct (file, offset) of every report, and so one
    // llvm-symbolizer per debug file for all of them.
    std::map<std::pair<std::string, uint32_t>, size_t> index;
    std::vector<Lookup> lookups;
    std::vector<std::vector<SourceFrame>> found;
    auto wanted = [&](const Module& m, Role role, const Option& o) {
        const Lookup lookup = {m.object(), code_rva(role, o.rva)};
        if (index.emplace(std::make_pair(lookup.object, lookup.rva), lookups.size()).second) lookups.push_back(lookup);
    };
    auto found_for = [&](const Module& m, Role role, Option* o) {
        const auto at = index.find({m.object(), code_rva(role, o->rva)});
        if (at != index.end() && at->second < found.size()) o->frames = found[at->second];
    };
    for (const Pending& p : pending) {
        for (size_t i : signature_lines(p.lines))
            wanted(p.modules[p.lines[i].options[0].module], p.lines[i].role, p.lines[i].options[0]);
        // Where an unproven fault would lie: the names there tell whether
        // every place agrees.
        if (!p.lines.empty() && p.lines[0].state == LineState::kUnproven)
            for (const Option& o : p.lines[0].options) wanted(p.modules[o.module], Role::kFault, o);
    }
    for (const SignatureContext& c : contexts.all)
        for (const auto& [m, o] : c.stored_places) wanted(*m, Role::kFault, o);
    std::string why;
    if (!lookups.empty() && !look_up(lookups, &found, &why)) {
        r.names_error = why;
        warn("functions not looked up: " + why);
    }
    for (SignatureContext& c : contexts.all)
        for (auto& [m, o] : c.stored_places) found_for(*m, Role::kFault, &o);
    BucketTable table;
    std::vector<std::string> keys;  // per entry, when the reports are listed
    for (Pending& p : pending) {
        for (size_t i : signature_lines(p.lines))
            found_for(p.modules[p.lines[i].options[0].module], p.lines[i].role, &p.lines[i].options[0]);
        if (!p.lines.empty() && p.lines[0].state == LineState::kUnproven)
            for (Option& o : p.lines[0].options) found_for(p.modules[o.module], Role::kFault, &o);
        const Signature s =
            p.unplaced ? *p.unplaced : signature_of(p.report, p.lines, p.modules, contexts.all[p.context]);
        if (!s.placed) r.status = kNotAllPlaced;
        table.add(s, p.releases, p.path, p.line, p.count);
        if (request.list_reports) keys.push_back(s.key());
    }
    r.buckets = table.sorted();
    if (request.list_reports) {
        r.list_reports = true;
        std::map<std::string, size_t> number;
        for (size_t i = 0; i < r.buckets.size(); ++i) number[r.buckets[i].signature.key()] = i + 1;
        for (size_t i = 0; i < pending_of_report.size(); ++i)
            r.report_rows[i].bucket = number[keys[pending_of_report[i]]];
    }
    if (!r.unreadable.empty()) r.status = kNotAllPlaced;
    if (!r.names_error.empty()) r.status = kNoNames;
    return r;
}

}  // namespace symbolize
