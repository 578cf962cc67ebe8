#include "printers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "files.h"
#include "text_lines.h"

namespace symbolize {
namespace {

// How often a junk word fits, as both roads word it.
std::string share_text(double chance) {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f", chance);
    return share;
}

std::string evidence(const Candidate& c, bool recovered) {
    if (!c.fault_in_module && c.returns_in_module == 0) return "no address of the report lies in it";
    std::string text;
    if (!c.fault_in_module) text = "fault address not in it";
    else if (c.fault_agrees) text = "fault at an instruction start";
    else if (c.fault_between_instructions) text = "fault address between instructions";
    else if (c.fault_unchecked) text = "fault address in code the function table does not cover";
    else text = "fault address not in its code";
    text += "; " + std::to_string(c.returns_agree) + " of " + std::to_string(c.returns_in_module) +
            " return addresses in it follow a call";
    if (c.at_function_start > 0) text += "; " + std::to_string(c.at_function_start) + " on a function's start";
    if (c.disagree > 0) text += "; " + std::to_string(c.disagree) + " of its addresses do not decode as claimed";
    // Only return addresses tell a base; a fault address fits a base by chance
    // about one time in four.
    if (recovered && c.returns_agree == 1) text += "; thin evidence: one return address";
    return text;
}

std::string module_line(const std::vector<Module>& modules, size_t index, const std::vector<size_t>& fault_counts) {
    const Module& m = modules[index];
    std::string text = "base " + m.name;
    if (m.bases.state == BaseState::kAbsent) {
        if (m.source == BaseSource::kLog) return text + " not in this report: " + m.note;
        if (fault_counts[index] > 0)
            return text +
                   " not proven by this report: no return address of the report follows one of its calls (none of its"
                   " code called out on that stack, or the file is not the build that ran). If the fault address lies"
                   " in it, it is at " +
                   (fault_counts[index] == 1 ? std::string("the place")
                                             : "one of the " + std::to_string(fault_counts[index]) + " places") +
                   " marked unproven below; a report with a return address of this module, or the run under"
                   " ./dev explain, would prove it";
        if (m.bases.rejected > 0)
            return text + " not in this report (at " + std::to_string(m.bases.rejected) +
                   " bases its code would hold the addresses, but they do not decode as claimed there:"
                   " either none of its code is on that stack, the lines there are junk of the frame walk,"
                   " or the file is not the build that ran)";
        return text +
               " not in this report (no base puts a return address of the report just after one of its"
               " calls: either none of its code is on that stack, or the file is not the build that ran)";
    }
    const bool recovered = m.source == BaseSource::kRecovered;
    if (m.bases.state == BaseState::kAmbiguous) {
        text += " ambiguous: ";
        if (m.bases.tied > m.bases.best.size())
            text += std::to_string(m.bases.best.size()) + " of " + std::to_string(m.bases.tied) +
                    " bases that fit equally: ";
        for (size_t i = 0; i < m.bases.best.size(); ++i) text += (i ? " | " : "") + hex16(m.bases.best[i].base);
        if (m.bases.clash >= 0) {
            const Module& other = modules[static_cast<size_t>(m.bases.clash)];
            text += " (" + other.name +
                    " fits as well over the same addresses, so the report cannot tell which of the two"
                    " holds them";
            if (m.same_as == m.bases.clash || other.same_as == static_cast<int>(index))
                text += ": the two files hold the same bytes";
            return text + "; " + evidence(m.bases.best[0], recovered) + ")";
        }
        bool same = true;
        for (const Candidate& c : m.bases.best)
            same = same && evidence(c, recovered) == evidence(m.bases.best[0], recovered);
        if (same) {
            text += " (each: " + evidence(m.bases.best[0], recovered);
        } else {
            text += " (";
            for (size_t i = 0; i < m.bases.best.size(); ++i)
                text += (i ? " | " : "") + hex16(m.bases.best[i].base) + ": " + evidence(m.bases.best[i], recovered);
        }
        if (m.bases.outvoted > 0)
            text += "; at " + std::to_string(m.bases.outvoted) +
                    " of them most addresses do not decode as claimed, which junk lines of a frame walk do at the true"
                    " base too";
        return text + ")";
    }
    const Candidate& c = m.bases.best[0];
    if (m.bases.by_chance) {
        text += " = " + hex16(c.base) +
                " not proven: it rests on one return address after a call, with no fault address in its code, and a"
                " word of the stack follows one of its calls at some base " +
                share_text(m.bases.chance) +
                " of the time, so junk fits it as often; its lines are marked unproven, and a report with another"
                " return address of this module, or the run under ./dev explain, would prove it (" +
                evidence(c, recovered);
    } else {
        text += " = " + hex16(c.base) + (m.source == BaseSource::kLog ? " from the debug runner's log" : " unique") +
                " (" + evidence(c, recovered);
    }
    if (!m.bases.others.empty())
        text += "; next best " + hex16(m.bases.others[0].base) + " with " +
                std::to_string(m.bases.others[0].explained()) + " agreeing";
    return text + ")";
}

std::string file_line(const Module& m) {
    std::string text = "module " + m.name + " " + full_path(m.path);
    if (m.symbols != m.path) text += ", names from " + full_path(m.symbols);
    for (const std::string& extra : m.debug_files) text += ", debug file " + extra;
    if (!m.release.empty()) text += ", from the store: " + m.release;
    return text;
}

// --- builds of a store ---------------------------------------------------------------

std::string release_text(const Place& p) {
    std::string text = p.release;
    std::string more;
    if (!p.version.empty()) more += ", version " + p.version;
    if (!p.commit.empty()) more += ", commit " + p.commit.substr(0, 12);
    if (!p.toolchain.empty()) more += ", " + p.toolchain;
    if (!p.note.empty()) more += "; " + p.note;
    return more.empty() ? text : text + " (" + more.substr(2) + ")";
}

std::string build_text(const Build& b) {
    std::string text = full_path(b.places[0].path) + " [" + release_text(b.places[0]) + "]";
    if (b.places.size() > 1) {
        size_t same = 0;
        for (const Place& p : b.places) same += p.sha256 == b.places[0].sha256 ? 1 : 0;
        text += " (and " + std::to_string(b.places.size() - 1) + " more places" +
                (same == b.places.size() ? " of the same bytes" : " of the same code") + ")";
    }
    return text;
}

int returns_of(const Report& report) {
    std::set<uint64_t> seen;
    for (size_t i = 1; i < report.frames.size(); ++i) seen.insert(report.frames[i].address);
    return static_cast<int>(seen.size());
}

std::string explains(const BuildScore& s, int returns) {
    std::string text = std::to_string(s.explained) + " of the report's " + std::to_string(returns) +
                       " return addresses at base " + hex16(s.base) + " (" + std::to_string(s.agree) + " after a call";
    if (s.explained > s.agree) text += ", " + std::to_string(s.explained - s.agree) + " on a function's start";
    return text + ")";
}

std::string shared_text(const SharedCode& shared) {
    if (shared.same_code)
        return "they hold the same code (every executable section byte for byte alike), so no report can tell them "
               "apart";
    if (shared.addresses > 0 && shared.same == shared.addresses)
        return "they hold the same code at every address the report names in them: the same bytes around each of the " +
               std::to_string(shared.addresses) + ", at the same offsets";
    return "they hold the same code at " + std::to_string(shared.same) + " of the " + std::to_string(shared.addresses) +
           " addresses the report names in them, and the others do not tell them apart";
}

const char* unchosen_label(Unchosen u) {
    switch (u) {
    case Unchosen::kNoReturnAddress:
        return "no_return_address";
    case Unchosen::kNoBuildFits:
        return "no_build_fits";
    case Unchosen::kContradicted:
        return "contradicted";
    case Unchosen::kByChance:
        return "by_chance";
    case Unchosen::kOverlaps:
        return "overlaps";
    case Unchosen::kTied:
        return "tied";
    case Unchosen::kChosen:
        break;
    }
    return "chosen";
}

// The fault lies in no module placed: where it would lie is then worth saying.
bool fault_unplaced(const Result& r) {
    return !r.lines.empty() && r.lines[0].role == Role::kFault &&
           (r.lines[0].state == LineState::kNoModule || r.lines[0].state == LineState::kUnproven);
}

std::string build_evidence(const Store& store, const BuildChoice& c, int returns, bool fault_unplaced) {
    const Identification& id = c.id;
    const size_t count = c.builds.size();
    const std::string of = std::to_string(count) + " build" + (count == 1 ? "" : "s");
    if (id.state == BuildState::kNone && id.contradicted) {
        const BuildScore& s = id.scores[id.ranked[0]];
        return "the build that fits best, " + build_text(c.build(store, id.ranked[0])) + ", explains " +
               explains(s, returns) + ", but " + std::to_string(s.disagree) +
               " of the report's addresses in its functions decode otherwise there: not chosen, since it may only"
               " stand in for a build the store does not hold";
    }
    if (id.state == BuildState::kNone && c.why == Unchosen::kOverlaps) {
        const BuildScore& s = id.scores[id.chosen];
        return "the build that fits best, " + build_text(c.build(store, id.chosen)) + ", explains " +
               explains(s, returns) + ", but there it would lie over " + c.lies_over + " (" +
               build_text(store.builds[c.over_build]) + " at base " + hex16(c.over_base) +
               "), which explains as many or more: two modules cannot share addresses; not chosen";
    }
    if (id.state == BuildState::kNone && id.by_chance) {
        const std::string share = share_text(id.chance);
        const size_t n = id.chance_fits;
        std::string text = n == 1 ? "the one build that fits, " : "the builds that fit best, ";
        for (size_t k = 0; k < n; ++k)
            text += (k ? " | " : "") + build_text(c.build(store, id.ranked[k])) + " at base " +
                    hex16(id.scores[id.ranked[k]].base);
        return text + (n == 1 ? ", rests" : ", each rest") +
               " on one return address after a call and hold no fault: a word of the stack with random low bits"
               " follows a call of " +
               share + " of its " + of +
               " on average, each at some base, so that one may be"
               " junk the walk read; none chosen";
    }
    if (id.state == BuildState::kNone) {
        std::string text =
            c.why == Unchosen::kNoReturnAddress
                ? "the report holds no return address of it: none follows a call of any of its " + of + " at any base"
                : "none of its " + of +
                      " fits the report: at every base where a return address of the report follows one of their"
                      " calls, the fault lands between instructions or most addresses after no call";
        if (!fault_unplaced) return text;
        if (c.fault_builds == 0)
            return text +
                   "; nor does the fault address fall on an instruction start of any of them (a system "
                   "library's fault, or one in a build the store does not hold)";
        return text + "; the fault address falls on an instruction start in " + std::to_string(c.fault_builds) +
               " of them, unproven (on the fault's line)";
    }
    if (id.state == BuildState::kIdentified) {
        const BuildScore& s = id.scores[id.chosen];
        std::string text = "it explains " + explains(s, returns);
        if (!c.expected.empty())
            return text + "; " + std::to_string(id.tied.size()) + " builds fit equally, and " + full_path(c.expected) +
                   " lists this one's bytes";
        if (id.ranked.size() > 1) {
            const size_t next = id.ranked[1];
            text += "; the next build, " + build_text(c.build(store, next)) + ", " +
                    std::to_string(id.scores[next].explained);
        }
        const size_t rest = count - id.ranked.size();
        if (rest > 0) text += "; " + std::to_string(rest) + " of the " + of + " fit not at all";
        if (id.thin) text += "; thin evidence: one return address after a call, and no other build fits";
        if (!s.base_unique) text += "; its base is ambiguous";
        return text;
    }
    std::string text;
    const BuildScore& top = id.scores[id.tied[0]];
    if (id.tied.size() > 1 && id.scores[id.tied[1]].explained == top.explained)
        text = std::to_string(id.tied.size()) + " of the " + of + " fit equally, each explaining " +
               std::to_string(top.explained) + " of the report's " + std::to_string(returns) + " return addresses";
    else
        text = "the best rests on one return address after a call (thin evidence) and " +
               std::to_string(id.tied.size() - 1) + " other build" + (id.tied.size() == 2 ? "" : "s") + " fit as well";
    text += ": ";
    for (size_t k = 0; k < id.tied.size(); ++k)
        text +=
            (k ? " | " : "") + build_text(c.build(store, id.tied[k])) + " at base " + hex16(id.scores[id.tied[k]].base);
    text += "; " + shared_text(id.shared);
    if (id.state == BuildState::kEither)
        return text + ", and their debug information names the same function and line at each";
    if (c.names_differ > 0)
        text +=
            ", but their debug information names " + std::to_string(c.names_differ) + " of the addresses differently";
    return text;
}

std::string build_line(const Store& store, const BuildChoice& c, int returns, bool fault_unplaced) {
    std::string text = "build " + c.name;
    if (c.id.state == BuildState::kIdentified) text += " = " + build_text(c.build(store, c.id.chosen)) + ":";
    else if (c.id.state == BuildState::kEither)
        text += " = either of " + std::to_string(c.id.tied.size()) + " builds: same code and lines:";
    else if (c.id.state == BuildState::kAmbiguous) text += " ambiguous:";
    else text += " not identified:";
    return text + " " + build_evidence(store, c, returns, fault_unplaced);
}

const char* build_state(BuildState s) {
    switch (s) {
    case BuildState::kIdentified:
        return "identified";
    case BuildState::kAmbiguous:
        return "ambiguous";
    case BuildState::kEither:
        return "either";
    case BuildState::kNone:
        break;
    }
    return "none";
}

nlohmann::json build_json(const Build& b) {
    nlohmann::json j = {
        {"path", full_path(b.places[0].path)}, {"release", b.places[0].release}, {"sha256", b.module.digest}};
    const Place& p = b.places[0];
    if (!p.version.empty()) j["version"] = p.version;
    if (!p.commit.empty()) j["commit"] = p.commit;
    if (!p.toolchain.empty()) j["toolchain"] = p.toolchain;
    if (!p.store_key.empty()) j["store_key"] = p.store_key;
    if (!p.note.empty()) j["note"] = p.note;
    j["symbols"] = full_path(b.module.symbols);
    j["places"] = nlohmann::json::array();
    for (const Place& place : b.places) {
        nlohmann::json pj = {{"path", full_path(place.path)}, {"release", place.release}, {"sha256", place.sha256}};
        if (!place.note.empty()) pj["note"] = place.note;
        j["places"].push_back(pj);
    }
    return j;
}

nlohmann::json builds_json(const Store& store, const std::vector<BuildChoice>& choices, int returns,
                           bool fault_unplaced) {
    nlohmann::json out = nlohmann::json::array();
    for (const BuildChoice& c : choices) {
        nlohmann::json j = {{"module", c.name}, {"state", build_state(c.id.state)}, {"candidates", c.builds.size()}};
        j["chosen"] =
            c.id.state == BuildState::kIdentified ? build_json(c.build(store, c.id.chosen)) : nlohmann::json();
        j["tied"] = nlohmann::json::array();
        for (size_t k : c.id.tied) j["tied"].push_back(build_json(c.build(store, k)));
        j["fits"] = nlohmann::json::array();
        for (size_t k : c.id.ranked) {
            const BuildScore& s = c.id.scores[k];
            nlohmann::json f = build_json(c.build(store, k));
            f["base"] = hex16(s.base);
            f["explained"] = s.explained;
            f["after_call"] = s.agree;
            f["decode_otherwise"] = s.disagree;
            j["fits"].push_back(f);
        }
        if (!c.expected.empty()) j["expected"] = full_path(c.expected);
        if (c.id.state == BuildState::kAmbiguous || c.id.state == BuildState::kEither)
            j["names_differ"] = c.names_differ;
        if (c.id.state == BuildState::kAmbiguous || c.id.state == BuildState::kEither || !c.expected.empty())
            j["shared"] = {
                {"same_code", c.id.shared.same_code}, {"addresses", c.id.shared.addresses}, {"same", c.id.shared.same}};
        j["thin"] = c.id.thin;
        j["contradicted"] = c.id.contradicted;
        j["why"] = unchosen_label(c.why);
        if (c.id.state == BuildState::kNone && fault_unplaced) j["fault_builds"] = c.fault_builds;
        j["evidence"] = build_evidence(store, c, returns, fault_unplaced);
        out.push_back(j);
    }
    return out;
}

std::string store_line(const Store& store) {
    std::set<std::string> names;
    for (const Build& b : store.builds) names.insert(ascii_lower(b.module.name));
    std::string text = "store";
    for (const std::string& f : store.folders) text += " " + f;
    text += ": " + std::to_string(store.builds.size()) + " builds of " + std::to_string(names.size()) + " modules in " +
            std::to_string(store.files) + " files";
    if (!store.skipped.empty())
        text += " (" + std::to_string(store.skipped.size()) + " skipped, no PE32+ x86-64 module: " + store.skipped[0] +
                (store.skipped.size() > 1 ? ", ..." : "") + ")";
    return text;
}

std::string place(const Module& m, const Option& o, const std::string& no_names) {
    std::string text = m.name + "+" + hex(o.rva);
    if (o.frames.empty()) return text + " " + no_names;
    for (size_t i = 0; i < o.frames.size(); ++i) {
        const SourceFrame& f = o.frames[i];
        text += i == 0 ? " " : " inlined into ";
        text += f.function.empty() ? "??" : f.function;
        if (!f.file.empty()) text += " " + f.file + ":" + std::to_string(f.line);
    }
    return text;
}

// A module as an unproven place names it: a stored build with its release.
std::string module_label(const Module& m) {
    return m.candidate && !m.release.empty() ? m.name + " of " + m.release : m.name;
}

std::string no_names(const Result& r) {
    return r.names_error.empty() ? "(no symbols)" : "(names not looked up: " + r.names_error + ")";
}

const char* state_name(LineState s) {
    switch (s) {
    case LineState::kPlaced:
        return "placed";
    case LineState::kAmbiguous:
        return "ambiguous";
    case LineState::kNoModule:
        return "no_module";
    case LineState::kNotReturn:
        return "not_return_address";
    case LineState::kNotInstruction:
        return "not_instruction_start";
    case LineState::kNotInCode:
        return "not_in_code";
    case LineState::kUnproven:
        return "unproven";
    }
    return "";
}

// One line of text output: names in it may hold any byte (shown).
void put(std::ostream& out, const std::string& line) { out << shown(line) << "\n"; }

nlohmann::json candidate_json(const Candidate& c) {
    return {{"base", hex16(c.base)},
            {"fault_in_module", c.fault_in_module},
            {"fault_agrees", c.fault_agrees},
            {"returns_in_module", c.returns_in_module},
            {"returns_agree", c.returns_agree},
            {"at_function_start", c.at_function_start},
            {"disagree", c.disagree}};
}

}  // namespace

void print_text(const Result& r, std::ostream& out) {
    const Report& report = r.report;
    const std::vector<Module>& modules = r.modules;
    put(out, report.first_line);
    if (r.report_count > 1)
        put(out, "report " + std::to_string(r.report_index + 1) + " of " + std::to_string(r.report_count) + " in " +
                     full_path(r.request.report) + " (line " + std::to_string(report.line_number) + ")");
    if (r.store) {
        put(out, store_line(*r.store));
        for (const BuildChoice& c : r.builds) put(out, build_line(*r.store, c, returns_of(report), fault_unplaced(r)));
    }
    for (const Module& m : modules)
        if (!m.candidate) put(out, file_line(m));
    if (!r.request.bases.empty()) put(out, "bases from " + full_path(r.request.bases));
    if (!r.request.expect.empty()) {
        std::string text = "checked against " + full_path(r.request.expect) + ":";
        for (size_t i = 0; i < r.checked.size(); ++i) text += (i ? ", " : " ") + r.checked[i];
        put(out, text + (r.checked.empty() ? " nothing listed" : ""));
    }
    for (size_t i = 0; i < modules.size(); ++i)
        if (!modules[i].candidate) put(out, module_line(modules, i, r.fault_counts));
    const std::string missing = no_names(r);
    for (size_t i = 0; i < r.lines.size(); ++i) {
        const Line& l = r.lines[i];
        std::string text = "  " + report.frames[i].text + " ";
        switch (l.state) {
        case LineState::kPlaced:
            text += place(modules[l.options[0].module], l.options[0], missing);
            if (!l.reason.empty()) text += " (" + l.reason + ")";
            break;
        case LineState::kAmbiguous:
            if (l.options.empty()) {
                text += "ambiguous: " + l.reason;
                break;
            }
            text += "ambiguous: ";
            for (size_t k = 0; k < l.options.size(); ++k)
                text += (k ? " | " : "") + place(modules[l.options[k].module], l.options[k], missing) +
                        (l.options[k].build.empty() ? "" : " in " + l.options[k].build) + " at base " +
                        hex16(l.options[k].base);
            break;
        case LineState::kUnproven:
            if (l.role == Role::kReturn) {
                // A return line under a base that one word of the stack may have made.
                text += "unproven: " + place(modules[l.options[0].module], l.options[0], missing) + " at base " +
                        hex16(l.options[0].base) + " (" + l.reason + ")";
                break;
            }
            text += "unproven: if in ";
            for (size_t k = 0; k < l.options.size(); ++k) {
                const Module& m = modules[l.options[k].module];
                if (k == 0 || l.options[k - 1].module != l.options[k].module)
                    text += (k ? "; if in " : "") + module_label(m) + ", ";
                else text += " | ";
                text += place(m, l.options[k], missing) + " at base " + hex16(l.options[k].base);
            }
            for (size_t m = 0; m < modules.size(); ++m)
                if (r.fault_counts[m] > kMaxFaultPlaces)
                    text += " (" + module_label(modules[m]) + ": " +
                            std::to_string(r.fault_counts[m] - kMaxFaultPlaces) + " more)";
            if (l.options.size() > 1 && options_agree(l))
                text += "; every one of the " + std::to_string(l.options.size()) +
                        " places names the same function and line, unproven all the same";
            break;
        case LineState::kNoModule:
            text += l.reason;
            break;
        default:
            text += modules[l.options[0].module].name + "+" + hex(l.options[0].rva) + ": " + l.reason;
            break;
        }
        put(out, text);
    }
}

void print_json(const Result& r, std::ostream& stream) {
    const Report& report = r.report;
    const std::vector<Module>& modules = r.modules;
    nlohmann::json out;
    out["report"] = full_path(r.request.report);
    out["report_index"] = r.report_index + 1;
    out["report_count"] = r.report_count;
    if (!r.request.bases.empty()) out["bases"] = full_path(r.request.bases);
    if (!r.request.expect.empty()) {
        out["expect"] = full_path(r.request.expect);
        out["checked"] = r.checked;
    }
    out["error_number"] = report.error_number;
    out["error_address"] = hex16(report.error_address);
    if (r.store) {
        out["stores"] = r.store->folders;
        out["builds"] = builds_json(*r.store, r.builds, returns_of(report), fault_unplaced(r));
    }
    out["names"] = r.names_error.empty() ? nlohmann::json("looked up") : nlohmann::json(r.names_error);
    out["modules"] = nlohmann::json::array();
    for (size_t i = 0; i < modules.size(); ++i) {
        const Module& m = modules[i];
        if (m.candidate) continue;
        nlohmann::json j = {{"name", m.name},
                            {"file", full_path(m.path)},
                            {"symbols", full_path(m.symbols)},
                            {"debug_files", m.debug_files},
                            {"source", m.source == BaseSource::kLog ? "log" : "report"}};
        j["state"] = m.bases.by_chance                        ? "unproven"
                     : m.bases.state == BaseState::kUnique    ? "unique"
                     : m.bases.state == BaseState::kAmbiguous ? "ambiguous"
                     : r.fault_counts[i] > 0                  ? "unproven"
                                                              : "absent";
        if (m.bases.by_chance) j["chance"] = m.bases.chance;
        j["candidates"] = nlohmann::json::array();
        for (const Candidate& c : m.bases.best) j["candidates"].push_back(candidate_json(c));
        j["tied"] = m.bases.tied;
        if (m.bases.state == BaseState::kUnique && !m.bases.by_chance) j["base"] = hex16(m.bases.best[0].base);
        if (!m.note.empty()) j["note"] = m.note;
        if (!m.release.empty()) j["release"] = m.release;
        j["summary"] = module_line(modules, i, r.fault_counts);
        out["modules"].push_back(j);
    }
    out["lines"] = nlohmann::json::array();
    for (size_t i = 0; i < r.lines.size(); ++i) {
        const Line& l = r.lines[i];
        nlohmann::json j = {{"text", report.frames[i].text},
                            {"address", hex16(report.frames[i].address)},
                            {"role", l.role == Role::kFault ? "fault" : "return"},
                            {"state", state_name(l.state)}};
        if (!l.reason.empty()) j["reason"] = l.reason;
        j["options"] = nlohmann::json::array();
        for (const Option& op : l.options) {
            nlohmann::json oj = {{"module", modules[op.module].name},
                                 {"base", hex16(op.base)},
                                 {"offset", hex(op.rva)},
                                 {"lookup_offset", hex(code_rva(l.role, op.rva))}};
            if (modules[op.module].candidate) {
                oj["stored_build"] = full_path(modules[op.module].path);
                oj["release"] = modules[op.module].release;
            }
            if (!op.build.empty()) oj["build"] = op.build;
            oj["frames"] = nlohmann::json::array();
            for (const SourceFrame& f : op.frames)
                oj["frames"].push_back(
                    {{"function", f.function}, {"file", f.file}, {"line", f.line}, {"column", f.column}});
            j["options"].push_back(oj);
        }
        out["lines"].push_back(j);
    }
    out["exit"] = r.status;
    // Paths and names need not be UTF-8: what is not comes out as U+FFFD.
    stream << out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

namespace {

// The output's width: the table and its lines fit it, but for a single
// word (a path) longer than a line.
constexpr size_t kWidth = 100;

std::string function_key(const SignaturePoint& p) { return ascii_lower(p.module) + "!" + p.function; }

// module!function+offset; with the function's source file where another
// point of the table has a function of that name from another file (two
// static functions alike).
std::string point_text(const std::optional<SignaturePoint>& p, const std::set<std::string>& homonyms) {
    if (!p) return "-";
    std::string text = p->module + "!" + (p->function.empty() ? std::string() : p->function + "+") + hex(p->offset);
    if (!p->function.empty() && homonyms.count(function_key(*p)) && !p->file.empty())
        text += " (" + file_name(p->file) + ")";
    return text;
}

std::set<std::string> homonyms_of(const std::vector<Bucket>& buckets) {
    std::map<std::string, std::set<std::string>> files;
    for (const Bucket& b : buckets)
        for (const auto* p : {&b.signature.fault, &b.signature.first_return})
            if (*p && !(*p)->function.empty()) files[function_key(**p)].insert((*p)->file);
    std::set<std::string> out;
    for (const auto& [name, in] : files)
        if (in.size() > 1) out.insert(name);
    return out;
}

nlohmann::json point_json(const std::optional<SignaturePoint>& p) {
    if (!p) return nullptr;
    nlohmann::json j = {{"module", p->module},
                        {"function", p->function.empty() ? nlohmann::json() : nlohmann::json(p->function)},
                        {"file", p->file.empty() ? nlohmann::json() : nlohmann::json(p->file)},
                        {"offset", hex(p->offset)}};
    if (!p->builds.empty()) j["sha256"] = p->builds;
    return j;
}

std::string joined(const std::set<std::string>& items, const char* separator = ", ") {
    std::string text;
    for (const std::string& i : items) text += (text.empty() ? "" : separator) + i;
    return text.empty() ? "-" : text;
}

std::string example_text(const Bucket& b) { return b.example + ":" + std::to_string(b.example_line); }

std::string unchosen_text(const UnsettledName& u) {
    const std::string of = std::to_string(u.builds) + " stored build" + (u.builds == 1 ? "" : "s");
    switch (u.why) {
    case Unchosen::kNoReturnAddress:
        return "the report holds no return address of " + u.name + " (none follows a call of its " + of +
               " at any base)";
    case Unchosen::kNoBuildFits:
        return "none of the " + of + " of " + u.name + " fits the report";
    case Unchosen::kContradicted:
        return "the build of " + u.name + " that fits best is contradicted by the report's addresses";
    case Unchosen::kByChance:
        return "the builds of " + u.name + " that fit rest on one return address each, which junk fits as often";
    case Unchosen::kOverlaps:
        return "the build of " + u.name + " that fits best would lie over another module's";
    case Unchosen::kTied:
        return "builds of " + u.name + " tie";
    case Unchosen::kChosen:
        break;
    }
    return u.name + " is identified";
}

std::string unproven_text(const Signature& s) {
    const SignaturePoint& p = *s.unproven;
    std::string text = p.module + "!" + p.function;
    if (!p.file.empty()) text += " " + p.file + ":" + std::to_string(p.line);
    return text;
}

std::string reason_text(const Signature& s) {
    switch (s.blocker) {
    case Blocker::kFaultAmbiguous:
    case Blocker::kFaultNotCode:
        return "the fault address is " + s.line_reason;
    case Blocker::kFaultUnproven: {
        std::string text = "the fault address may lie in ";
        size_t n = 0;
        for (const UnsettledName& u : s.unsettled) {
            if (u.fault_builds == 0) continue;
            text += (n++ ? ", or " : "") + u.name + ", on an instruction start in " + std::to_string(u.fault_builds) +
                    " of its " + std::to_string(u.builds) + " stored builds (" + unchosen_text(u) + ")";
        }
        for (const std::string& name : s.unproven_in)
            text += (n++ ? ", or " : "") + name + " (given; the report does not give its base)";
        if (s.unproven)
            text += s.unproven_places == 1 ? "; there it would name " + unproven_text(s) + ", unproven"
                                           : "; all " + std::to_string(s.unproven_places) +
                                                 " places where it would lie name " + unproven_text(s) + ", unproven";
        return text;
    }
    case Blocker::kFaultUnidentified: {
        std::string text = "the fault address lies in no identified build, and ";
        for (size_t i = 0; i < s.unsettled.size(); ++i)
            text += (i ? "; " : "") + unchosen_text(s.unsettled[i]) +
                    ", nor does any of them have an instruction "
                    "start there";
        return text + ": a system library's fault, or one in a build the store does not hold";
    }
    case Blocker::kLineUncertain:
        return "frame line " + std::to_string(s.line) + " is ambiguous: " + s.line_reason;
    case Blocker::kNothingPlaced: {
        std::string text = "no line lies in an identified build";
        for (size_t i = 0; i < s.unsettled.size(); ++i) text += (i ? "; " : ": ") + unchosen_text(s.unsettled[i]);
        return text;
    }
    case Blocker::kNone:
        break;
    }
    return "";
}

const char* blocker_name(Blocker b) {
    switch (b) {
    case Blocker::kFaultAmbiguous:
        return "fault_ambiguous";
    case Blocker::kFaultNotCode:
        return "fault_not_instruction";
    case Blocker::kFaultUnproven:
        return "fault_unproven";
    case Blocker::kFaultUnidentified:
        return "fault_in_no_identified_build";
    case Blocker::kLineUncertain:
        return "line_ambiguous";
    case Blocker::kNothingPlaced:
        return "nothing_placed";
    case Blocker::kNone:
        break;
    }
    return "none";
}

// `text` in lines of at most kWidth columns, each after `indent`, broken
// at blanks (a word longer than a line stands alone).
std::vector<std::string> wrapped(const std::string& indent, const std::string& text) {
    std::vector<std::string> lines;
    std::string line = indent;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        if (line.size() > indent.size() && line.size() + 1 + word.size() > kWidth) {
            lines.push_back(line);
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + word;
        at = end + 1;
    }
    if (line.size() > indent.size()) lines.push_back(line);
    return lines;
}

std::string build_cell(const ReportBuild& b) {
    if (!b.build.empty()) return b.build;
    return b.why == Unchosen::kTied ? "tied" : std::string("none (") + unchosen_label(b.why) + ")";
}

}  // namespace

void print_buckets_text(const BucketResult& r, std::ostream& out) {
    put(out, store_line(*r.store));
    put(out, std::to_string(r.reports) + " reports in " + std::to_string(r.files) + " files" +
                 (r.files_without_report > 0 ? " (" + std::to_string(r.files_without_report) + " without a report)"
                                             : std::string()) +
                 "; " + std::to_string(r.buckets.size()) + " buckets");
    // One row per bucket of what tells failures apart; below it, indented,
    // where it was seen, why it is unplaced, an example. The first return
    // gets a line of its own when the row would not fit.
    const std::set<std::string> homonyms = homonyms_of(r.buckets);
    std::vector<std::vector<std::string>> rows = {{"count", "error", "fault", "first return"}};
    for (const Bucket& b : r.buckets) {
        const Signature& s = b.signature;
        rows.push_back({std::to_string(b.count), std::to_string(s.error),
                        shown(s.placed ? point_text(s.fault, homonyms) : "unplaced at " + s.address),
                        shown(s.placed ? point_text(s.first_return, homonyms) : std::string())});
    }
    std::vector<size_t> widths(4, 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    const bool returns_inline = widths[0] + widths[1] + widths[2] + widths[3] + 6 <= kWidth;
    const std::string indent(widths[0] + widths[1] + 4, ' ');
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        std::string line = std::string(widths[0] - row[0].size(), ' ') + row[0] + "  " +
                           std::string(widths[1] - row[1].size(), ' ') + row[1] + "  " + row[2];
        if (returns_inline && !row[3].empty()) line += std::string(widths[2] - row[2].size() + 2, ' ') + row[3];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        put(out, line);
        if (k == 0) continue;
        const Bucket& b = r.buckets[k - 1];
        std::vector<std::string> more;
        if (!returns_inline && !row[3].empty()) more.push_back("first return: " + row[3]);
        if (!b.signature.placed) more.push_back("why: " + shown(reason_text(b.signature)));
        more.push_back("releases: " + (b.releases.empty() ? "none identified" : shown(joined(b.releases, "; "))));
        more.push_back("example: " + shown(example_text(b)));
        for (const std::string& m : more)
            for (const std::string& l : wrapped(indent, m)) put(out, l);
    }
    if (r.list_reports) {
        put(out, "");
        for (const ReportRow& row : r.report_rows) {
            std::string text =
                "bucket " + std::to_string(row.bucket) + ": " + row.path + ":" + std::to_string(row.line);
            for (const ReportBuild& b : row.builds) text += "; " + b.module + " " + build_cell(b);
            for (const std::string& l : wrapped("", shown(text))) put(out, l);
        }
    }
    for (const Unreadable& u : r.unreadable) put(out, "unreadable " + u.path + ": " + u.reason);
    if (!r.names_error.empty()) put(out, "functions not looked up: " + r.names_error);
}

void print_buckets_json(const BucketResult& r, std::ostream& stream) {
    nlohmann::json out;
    out["stores"] = r.store->folders;
    out["reports"] = r.reports;
    out["files"] = r.files;
    out["files_without_report"] = r.files_without_report;
    out["buckets"] = nlohmann::json::array();
    for (const Bucket& b : r.buckets) {
        const Signature& s = b.signature;
        nlohmann::json j = {{"kind", s.placed ? "placed" : "unplaced"},
                            {"error", s.error},
                            {"fault", point_json(s.fault)},
                            {"first_return", point_json(s.first_return)},
                            {"address", s.placed ? nlohmann::json() : nlohmann::json(s.address)},
                            {"count", b.count},
                            {"releases", b.releases},
                            {"example", b.example},
                            {"example_line", b.example_line}};
        if (!s.placed) {
            j["reason"] = reason_text(s);
            j["blocker"] = blocker_name(s.blocker);
            j["unidentified"] = nlohmann::json::array();
            for (const UnsettledName& u : s.unsettled)
                j["unidentified"].push_back({{"module", u.name},
                                             {"why", unchosen_label(u.why)},
                                             {"builds", u.builds},
                                             {"fault_builds", u.fault_builds}});
            if (s.unproven) {
                j["unproven"] = point_json(s.unproven);
                j["unproven"].erase("offset");
                j["unproven"]["line"] = s.unproven->line;
                j["unproven"]["places"] = s.unproven_places;
            }
        }
        out["buckets"].push_back(j);
    }
    if (r.list_reports) {
        out["report_list"] = nlohmann::json::array();
        for (const ReportRow& row : r.report_rows) {
            nlohmann::json builds = nlohmann::json::object();
            for (const ReportBuild& b : row.builds)
                builds[b.module] = {{"build", b.build.empty() ? nlohmann::json() : nlohmann::json(b.build)},
                                    {"state", unchosen_label(b.why)}};
            out["report_list"].push_back(
                {{"path", row.path}, {"line", row.line}, {"bucket", row.bucket}, {"builds", builds}});
        }
    }
    out["unreadable"] = nlohmann::json::array();
    for (const Unreadable& u : r.unreadable) out["unreadable"].push_back({{"path", u.path}, {"reason", u.reason}});
    out["names"] = r.names_error.empty() ? nlohmann::json("looked up") : nlohmann::json(r.names_error);
    out["exit"] = r.status;
    stream << out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace symbolize
