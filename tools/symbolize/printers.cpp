#include "printers.h"

#include <nlohmann/json.hpp>

#include "files.h"
#include "text_lines.h"

namespace symbolize {
namespace {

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
    text += " = " + hex16(c.base) + (m.source == BaseSource::kLog ? " from the debug runner's log" : " unique") + " (" +
            evidence(c, recovered);
    if (!m.bases.others.empty())
        text += "; next best " + hex16(m.bases.others[0].base) + " with " +
                std::to_string(m.bases.others[0].explained()) + " agreeing";
    return text + ")";
}

std::string file_line(const Module& m) {
    std::string text = "module " + m.name + " " + full_path(m.path);
    if (m.symbols != m.path) text += ", names from " + full_path(m.symbols);
    for (const std::string& extra : m.debug_files) text += ", debug file " + extra;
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
    out << report.first_line << "\n";
    if (r.report_count > 1)
        out << "report " << r.report_index + 1 << " of " << r.report_count << " in " << full_path(r.request.report)
            << " (line " << report.line_number << ")\n";
    for (const Module& m : modules) out << file_line(m) << "\n";
    if (!r.request.bases.empty()) out << "bases from " << full_path(r.request.bases) << "\n";
    if (!r.request.expect.empty()) {
        out << "checked against " << full_path(r.request.expect) << ":";
        for (size_t i = 0; i < r.checked.size(); ++i) out << (i ? ", " : " ") << r.checked[i];
        out << (r.checked.empty() ? " nothing listed" : "") << "\n";
    }
    for (size_t i = 0; i < modules.size(); ++i) out << module_line(modules, i, r.fault_counts) << "\n";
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
                text += (k ? " | " : "") + place(modules[l.options[k].module], l.options[k], missing) + " at base " +
                        hex16(l.options[k].base);
            break;
        case LineState::kUnproven:
            text += "unproven: if in ";
            for (size_t k = 0; k < l.options.size(); ++k) {
                const Module& m = modules[l.options[k].module];
                if (k == 0 || l.options[k - 1].module != l.options[k].module)
                    text += (k ? "; if in " : "") + m.name + ", ";
                else text += " | ";
                text += place(m, l.options[k], missing) + " at base " + hex16(l.options[k].base);
            }
            for (size_t m = 0; m < modules.size(); ++m)
                if (r.fault_counts[m] > kMaxFaultPlaces)
                    text +=
                        " (" + modules[m].name + ": " + std::to_string(r.fault_counts[m] - kMaxFaultPlaces) + " more)";
            break;
        case LineState::kNoModule:
            text += l.reason;
            break;
        default:
            text += modules[l.options[0].module].name + "+" + hex(l.options[0].rva) + ": " + l.reason;
            break;
        }
        out << text << "\n";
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
    out["names"] = r.names_error.empty() ? nlohmann::json("looked up") : nlohmann::json(r.names_error);
    out["modules"] = nlohmann::json::array();
    for (size_t i = 0; i < modules.size(); ++i) {
        const Module& m = modules[i];
        nlohmann::json j = {{"name", m.name},
                            {"file", full_path(m.path)},
                            {"symbols", full_path(m.symbols)},
                            {"debug_files", m.debug_files},
                            {"source", m.source == BaseSource::kLog ? "log" : "report"}};
        j["state"] = m.bases.state == BaseState::kUnique      ? "unique"
                     : m.bases.state == BaseState::kAmbiguous ? "ambiguous"
                     : r.fault_counts[i] > 0                  ? "unproven"
                                                              : "absent";
        j["candidates"] = nlohmann::json::array();
        for (const Candidate& c : m.bases.best) j["candidates"].push_back(candidate_json(c));
        j["tied"] = m.bases.tied;
        if (m.bases.state == BaseState::kUnique) j["base"] = hex16(m.bases.best[0].base);
        if (!m.note.empty()) j["note"] = m.note;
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

}  // namespace symbolize
