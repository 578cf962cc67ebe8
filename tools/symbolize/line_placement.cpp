#include "line_placement.h"

#include <set>

#include "text_lines.h"

namespace symbolize {

// Each distinct address once in each role; the error address is the
// fault. (The same address can also be a return address, in a recursion.)
std::vector<Probe> probes_of(const Report& report) {
    std::vector<Probe> probes = {{report.error_address, Role::kFault}};
    std::set<uint64_t> seen;
    for (size_t i = 1; i < report.frames.size(); ++i) {
        const uint64_t a = report.frames[i].address;
        if (seen.insert(a).second) probes.push_back({a, Role::kReturn});
    }
    return probes;
}

Role role_of(const Report& report, size_t line) {
    return line == 0 && report.frames[0].address == report.error_address ? Role::kFault : Role::kReturn;
}

void settle_bases(const Report& report, const RunnerLog* log, std::vector<Module>* modules) {
    const std::vector<Probe> probes = probes_of(report);
    if (log == nullptr) {
        std::vector<ModuleFit> fits;
        for (Module& m : *modules)
            fits.push_back({m.size, recover_base(*m.code, m.size, probes), m.code.get(), &probes});
        choose_bases(&fits);
        for (size_t i = 0; i < modules->size(); ++i) {
            Module& m = (*modules)[i];
            m.bases = fits[i].recovery;
            // The rule a store's identification keeps (identify.h): a base on
            // one word of the stack is no proof where junk would fit it as often.
            if (m.bases.state != BaseState::kUnique || !m.bases.best[0].one_word()) continue;
            const double chance = chance_fit({m.code.get()});
            if (chance < kMaxChance) continue;
            m.bases.by_chance = true;
            m.bases.chance = chance;
        }
        return;
    }
    for (Module& m : *modules) {
        m.source = BaseSource::kLog;
        const LoggedModule* logged = nullptr;
        for (const LoggedModule& l : log->modules)
            if (same_file_name(l.name, m.name)) logged = &l;
        if (logged == nullptr) {
            m.note = "not loaded in that run";
            continue;
        }
        if (logged->size != m.size) {
            // Another build: its bytes cannot be taken for the ones that ran.
            m.note = "the log's size " + hex(logged->size) + " is not the file's " + hex(m.size) +
                     ": not the build that ran";
            continue;
        }
        if (!base_possible(logged->base, m.size)) {
            m.note = "the log's base " + hex16(logged->base) + " is no base a module can have on 64-bit Windows";
            continue;
        }
        m.bases.state = BaseState::kUnique;
        m.bases.best = {score_base(*m.code, m.size, logged->base, probes)};
    }
}

Line place_line(const Report& report, size_t index, const std::vector<Module>& modules) {
    Line line;
    line.role = role_of(report, index);
    const Probe probe = {report.frames[index].address, line.role};
    std::vector<Option> inside, agreeing;
    bool from_ambiguous = false, by_chance = false;
    std::string crowded;  // a module with more tied bases than are listed
    for (size_t m = 0; m < modules.size(); ++m) {
        if (modules[m].bases.state == BaseState::kAbsent) continue;
        CodeJudge& code = *modules[m].code;
        const uint64_t size = modules[m].size;
        const BaseRecovery& b = modules[m].bases;
        if (b.tied > b.best.size() && probe.address >= b.lowest &&
            probe.address - b.lowest < b.highest - b.lowest + size)
            crowded = modules[m].name;
        for (const Candidate& c : modules[m].bases.best) {
            if (!lies_in(c.base, size, probe.address)) continue;
            Option option{
                m,  c.base, static_cast<uint32_t>(probe.address - c.base), judge_probe(code, size, c.base, probe),
                {}, {}};
            inside.push_back(option);
            // A fault in code that cannot be checked is placed all the same: the
            // base was settled by the other addresses.
            if (option.verdict == Verdict::kAgrees || option.verdict == Verdict::kUnchecked) {
                agreeing.push_back(option);
                by_chance = by_chance || b.by_chance;
            }
            from_ambiguous = from_ambiguous || modules[m].bases.state == BaseState::kAmbiguous;
        }
    }
    if (inside.empty()) {
        line.state = LineState::kNoModule;
        line.reason = !in_user_space(probe.address) ? "in no module: outside the user address space of 64-bit Windows"
                                                    : "in no given module";
        if (!crowded.empty() && in_user_space(probe.address)) {
            line.state = LineState::kAmbiguous;
            line.reason = "in none of the listed bases, but " + crowded + " fits more bases than are listed";
        }
        return line;
    }
    if (agreeing.size() == 1 && !from_ambiguous && by_chance) {
        line.state = LineState::kUnproven;
        line.options = agreeing;
        line.reason = "the base rests on one word of the stack, which junk fits as often";
        return line;
    }
    if (agreeing.size() == 1 && !from_ambiguous) {
        line.state = LineState::kPlaced;
        line.options = agreeing;
        if (agreeing[0].verdict == Verdict::kUnchecked)
            line.reason = "not checked: no function-table entry covers it, so no instruction start is known";
        return line;
    }
    if (!agreeing.empty()) {
        line.state = LineState::kAmbiguous;
        line.options = agreeing;
        line.reason = "ambiguous";
        return line;
    }
    line.options = inside;
    if (inside.size() > 1 || from_ambiguous) {
        line.state = line.role == Role::kFault ? LineState::kNotInstruction : LineState::kNotReturn;
        line.reason = line.role == Role::kFault ? "not an instruction start under any candidate base"
                                                : "not a return address under any candidate base";
        return line;
    }
    switch (inside[0].verdict) {
    case Verdict::kNotInstructionStart:
        line.state = LineState::kNotInstruction;
        line.reason = "no instruction starts here: the file may not be the build that ran";
        break;
    case Verdict::kNotAfterCall:
        line.state = LineState::kNotReturn;
        line.reason = "not a return address: no call ends here";
        break;
    case Verdict::kFunctionStart:
        line.state = LineState::kNotReturn;
        line.reason =
            "not placed: a function starts here, so this is as likely a function's address picked up by"
            " the frame walk as a return address";
        break;
    default:
        line.state = line.role == Role::kFault ? LineState::kNotInCode : LineState::kNotReturn;
        line.reason = line.role == Role::kFault ? "not in its code" : "not a return address: not in its code";
        break;
    }
    return line;
}

// A fault address that no placed module holds may still lie in a module
// the report gives no base for: its low 16 bits leave one place per 64 KiB
// of code. Those that start an instruction are where it would be; nothing
// proves it is there.
size_t fault_places_in(const Module& module, uint64_t address, size_t limit, std::vector<FaultPlace>* places) {
    size_t count = 0;
    if (!in_user_space(address)) return 0;
    for (const auto& [begin, end] : module.code->return_ranges()) {
        uint64_t rva = (uint64_t{begin} & ~uint64_t{0xFFFF}) | (address & 0xFFFF);
        if (rva < begin) rva += 0x10000;
        for (; rva < end && rva <= address; rva += 0x10000) {
            const uint64_t base = address - rva;
            if (!base_possible(base, module.size)) continue;
            const Verdict v = module.code->fault_at(static_cast<uint32_t>(rva));
            if (v != Verdict::kAgrees && v != Verdict::kUnchecked) continue;
            if (++count <= limit) places->push_back({base, static_cast<uint32_t>(rva), v});
        }
    }
    return count;
}

void fault_places(const Report& report, const std::vector<Module>& modules, Line* fault, std::vector<size_t>* counts) {
    counts->assign(modules.size(), 0);
    if (fault->role != Role::kFault || fault->state != LineState::kNoModule) return;
    for (size_t m = 0; m < modules.size(); ++m) {
        const Module& module = modules[m];
        // A base on one word that junk fits as often proves nothing either.
        if ((module.bases.state != BaseState::kAbsent && !module.bases.by_chance) || module.source == BaseSource::kLog)
            continue;
        std::vector<FaultPlace> places;
        (*counts)[m] = fault_places_in(module, report.error_address, kMaxFaultPlaces, &places);
        for (const FaultPlace& p : places) fault->options.push_back({m, p.base, p.rva, p.verdict, {}, {}});
    }
    if (fault->options.empty()) return;
    fault->state = LineState::kUnproven;
    fault->reason = "unproven: the report holds no return address that settles the base";
}

namespace {

bool looked_up(const Line& l) {
    return l.state == LineState::kPlaced || l.state == LineState::kAmbiguous || l.state == LineState::kUnproven;
}

}  // namespace

bool options_agree(const Line& line) {
    if (line.options.empty() || line.options[0].frames.empty()) return false;
    for (const Option& o : line.options) {
        if (o.frames.size() != line.options[0].frames.size()) return false;
        for (size_t i = 0; i < o.frames.size(); ++i) {
            const SourceFrame &a = o.frames[i], &b = line.options[0].frames[i];
            if (a.function != b.function || a.file != b.file || a.line != b.line) return false;
        }
    }
    return true;
}

bool look_up_lines(const std::vector<Module>& modules, std::vector<Line>* lines, std::string* why) {
    std::vector<Lookup> lookups;
    for (const Line& l : *lines) {
        if (!looked_up(l)) continue;
        for (const Option& o : l.options) lookups.push_back({modules[o.module].object(), code_rva(l.role, o.rva)});
    }
    std::vector<std::vector<SourceFrame>> found;
    const bool ok = look_up(lookups, &found, why);
    size_t next = 0;
    for (Line& l : *lines) {
        if (!looked_up(l)) continue;
        for (Option& o : l.options) o.frames = found[next++];
    }
    return ok;
}

}  // namespace symbolize
