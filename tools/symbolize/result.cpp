#include "result.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "files.h"
#include "runner_log.h"
#include "text_lines.h"

namespace symbolize {
namespace {

// The report the user chose, or bad input when the choice is missing or
// past the end.
size_t chosen_report(const Request& q, const std::vector<Report>& reports) {
    const std::string where = q.report == "-" ? std::string("standard input") : q.report;
    if (reports.empty())
        bad(where + ": holds no report (a line \"Runtime error N at $ADDRESS\" followed by \"  $ADDRESS\")");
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
    if (store->builds.empty())
        std::cerr << "symbolize: the store holds no module (" << store->files << " files looked at)\n";
    return store;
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
    for (const std::vector<size_t>& group : names_) {
        BuildChoice c;
        c.name = store_.builds[group[0]].module.name;
        c.builds = group;
        std::vector<BuildCode> codes;
        std::vector<BaseRecovery> recoveries;
        for (size_t b : group) {
            codes.push_back(codes_[b]);
            recoveries.push_back(tried[b] ? recover_base(*codes_[b].code, codes_[b].size, probes) : BaseRecovery{});
        }
        c.id = identify_build(codes, recoveries, probes, [&](size_t a, size_t b) {
            return store_.builds[group[a]].code == store_.builds[group[b]].code;
        });
        if (c.id.state == BuildState::kAmbiguous && c.id.alike()) settle_alike(&c, probes);
        choices.push_back(std::move(c));
    }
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
            if (!in_user_space(address) || address < s.base || address - s.base >= m.size) continue;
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
                if (!in_user_space(address) || address < s.base || address - s.base >= c.build(store_, k).module.size)
                    continue;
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

Result symbolize(const Request& request) {
    Result r;
    r.request = request;
    std::vector<Report> reports = find_reports(as_text(read_file(request.report)));
    r.report_count = reports.size();
    r.report_index = chosen_report(request, reports);
    r.report = std::move(reports[r.report_index]);
    const Report& report = r.report;
    if (report.cut_short)
        std::cerr << "symbolize: " << request.report << ": only the first " << kMaxReportFrames
                  << " frame lines are read (the launcher writes at most 258)\n";
    r.modules = load_modules(request.modules);
    std::unique_ptr<BuildFinder> finder;
    if (!request.stores.empty()) {
        r.store = open_store(request.stores);
        finder = std::make_unique<BuildFinder>(*r.store, r.modules);
        r.builds = finder->find(probes_of(report));
        if (!request.expect.empty()) finder->prefer_listed(read_sums(request.expect), request.expect, &r.builds);
        r.modules = finder->modules_for(r.builds);
    }
    if (!request.expect.empty()) r.checked = check_sums(request.expect, r.modules);
    if (request.bases.empty()) {
        settle_bases(report, nullptr, &r.modules);
    } else {
        const RunnerLog log = read_log(request.bases);
        settle_bases(report, &log, &r.modules);
    }
    for (size_t i = 0; i < report.frames.size(); ++i) r.lines.push_back(place_line(report, i, r.modules));
    fault_places(report, r.modules, &r.lines[0], &r.fault_counts);
    if (finder) {
        finder->mark_tied(r.builds, report, &r.lines);
        for (Line& l : r.lines)
            if (l.state == LineState::kNoModule && l.reason == "in no given module")
                l.reason = "in no given module nor identified build";
    }
    std::string why;
    if (!look_up_lines(r.modules, &r.lines, &why)) {
        r.names_error = why;
        std::cerr << "symbolize: functions and source lines not looked up: " << why << "\n";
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
    const std::vector<Module> given = load_modules(request.modules);
    r.store = open_store(request.stores);
    BuildFinder finder(*r.store, given);
    // Each input file once, however it was named.
    std::vector<std::pair<std::string, bool>> files;  // path, named by the user
    std::set<std::string> seen;
    for (const std::string& input : request.inputs) {
        const std::string path = full_path(input);
        std::error_code failed;
        if (std::filesystem::is_directory(path, failed)) {
            for (const std::string& file : files_under(path))
                if (seen.insert(file).second) files.emplace_back(file, false);
        } else {
            // Named as given, but once with the files a folder of it holds.
            const std::filesystem::path real = std::filesystem::weakly_canonical(path, failed);
            if (seen.insert(failed ? path : real.string()).second) files.emplace_back(path, true);
        }
    }
    std::vector<Pending> pending;
    std::map<std::string, size_t> pending_of;  // by pending_key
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
        std::vector<Report> reports = find_reports(as_text(bytes));
        if (reports.empty()) {
            ++r.files_without_report;
            // A file the user named should have held one; a folder's other files are logs of other runs.
            if (named) r.unreadable.push_back({path, "holds no report"});
            continue;
        }
        for (Report& report : reports) {
            ++r.reports;
            const std::vector<Probe> probes = probes_of(report);
            const std::vector<BuildChoice>& choices = finder.find(probes);
            std::vector<std::string> releases;
            for (const BuildChoice& c : choices) {
                // Either of builds alike in code and names: the report is of one of them.
                std::vector<size_t> of;
                if (c.id.state == BuildState::kIdentified) of = {c.id.chosen};
                if (c.id.state == BuildState::kEither) of = c.id.tied;
                for (size_t k : of)
                    for (const std::string& release : c.build(*r.store, k).releases())
                        if (std::find(releases.begin(), releases.end(), release) == releases.end())
                            releases.push_back(release);
            }
            std::vector<Module> modules = finder.modules_for(choices);
            settle_bases(report, nullptr, &modules);
            std::vector<Line> lines;
            for (size_t i = 0; i < report.frames.size(); ++i) lines.push_back(place_line(report, i, modules));
            std::vector<size_t> counts;
            fault_places(report, modules, &lines[0], &counts);
            finder.mark_tied(choices, report, &lines);
            finder.name_tied(choices, modules, report, &lines);
            // Only the lines up to the first placed return line can make the
            // signature: the rest need not be kept.
            const std::vector<size_t> used = signature_lines(lines);
            size_t keep = lines.size();
            if (!used.empty() && used.back() > 0) keep = used.back() + 1;
            lines.resize(keep);
            report.frames.resize(keep);
            // Whether it is placed does not hang on the names: an unplaced
            // signature is whole now, and keyed by its own address.
            Signature s = signature_of(report, lines, modules, "");
            const std::string key =
                s.placed ? pending_key(report, lines, modules, releases) : "unplaced|" + s.key();
            const auto [at, added] = pending_of.emplace(key, pending.size());
            if (added) {
                Pending p;
                p.path = path;
                p.line = report.line_number;
                p.releases = releases;
                if (s.placed) {
                    p.report = std::move(report);
                    p.modules = std::move(modules);
                    p.lines = std::move(lines);
                } else {
                    p.unplaced = std::move(s);
                }
                pending.push_back(std::move(p));
            }
            ++pending[at->second].count;
        }
    }
    // One lookup per distinct (file, offset) of every report, and so one
    // llvm-symbolizer per debug file for all of them.
    std::map<std::pair<std::string, uint32_t>, size_t> index;
    std::vector<Lookup> lookups;
    for (const Pending& p : pending) {
        for (size_t i : signature_lines(p.lines)) {
            const Line& l = p.lines[i];
            const Lookup lookup = {p.modules[l.options[0].module].object(), code_rva(l.role, l.options[0].rva)};
            if (index.emplace(std::make_pair(lookup.object, lookup.rva), lookups.size()).second)
                lookups.push_back(lookup);
        }
    }
    std::vector<std::vector<SourceFrame>> found;
    std::string why;
    if (!lookups.empty() && !look_up(lookups, &found, &why)) {
        r.names_error = why;
        std::cerr << "symbolize: functions not looked up: " << why << "\n";
    }
    BucketTable table;
    for (Pending& p : pending) {
        for (size_t i : signature_lines(p.lines)) {
            Line& l = p.lines[i];
            const auto at = index.find({p.modules[l.options[0].module].object(), code_rva(l.role, l.options[0].rva)});
            if (at != index.end() && at->second < found.size()) l.options[0].frames = found[at->second];
        }
        const Signature s = p.unplaced ? *p.unplaced : signature_of(p.report, p.lines, p.modules, "");
        if (!s.placed) r.status = kNotAllPlaced;
        table.add(s, p.releases, p.path, p.line, p.count);
    }
    r.buckets = table.sorted();
    if (!r.unreadable.empty()) r.status = kNotAllPlaced;
    if (!r.names_error.empty()) r.status = kNoNames;
    return r;
}

}  // namespace symbolize
