#include "buckets.h"

#include <algorithm>

#include "text_lines.h"

namespace symbolize {
namespace {

// The separators of a key escaped, so that no name (a C++ operator| say)
// can make two signatures one.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '|' || c == '\\' || c == '!' || c == '+' || c == '-') out += '\\';
        out += c;
    }
    return out;
}

std::string point_key(const std::optional<SignaturePoint>& p) {
    if (!p) return "-";
    std::string builds;
    for (const std::string& b : p->builds) builds += b + ",";
    return escaped(ascii_lower(p->module)) + "!" + escaped(p->function) + "!" + escaped(p->file) + "!" + builds + "+" +
           hex(p->offset);
}

bool same_place(const SignaturePoint& a, const SignaturePoint& b) {
    return ascii_lower(a.module) == ascii_lower(b.module) && a.function == b.function && a.file == b.file &&
           a.line == b.line;
}

bool uncertain_line(const Line& l) { return l.state == LineState::kAmbiguous || l.state == LineState::kUnproven; }

}  // namespace

std::string Signature::key() const {
    if (!placed)
        return "unplaced|" + std::to_string(error) + "|" + address + "|" + std::to_string(static_cast<int>(blocker)) +
               "|" + builds;
    return "placed|" + std::to_string(error) + "|" + point_key(fault) + "|" + point_key(first_return);
}

SignaturePoint point_of(const Module& m, Role role, const Option& option) {
    SignaturePoint p;
    p.module = m.name;
    p.builds = m.builds.empty() ? std::vector<std::string>{m.digest} : m.builds;
    p.offset = option.rva;
    const uint32_t code = code_rva(role, option.rva);
    if (option.frames.empty()) return p;
    // The outermost frame is the function the code belongs to; inlined ones
    // come before it.
    const SourceFrame& f = option.frames.back();
    p.function = f.function;
    p.file = f.file;
    p.line = f.line;
    if (p.function.empty()) return p;
    if (f.start >= m.symbols_base && f.start - m.symbols_base <= code) {
        p.offset = option.rva - static_cast<uint32_t>(f.start - m.symbols_base);
        return p;
    }
    // No start from the debug information: the function-table entry's.
    const PeFunction* entry = m.pe ? m.pe->function_at(code) : nullptr;
    if (entry != nullptr) p.offset = option.rva - entry->begin;
    else p.function.clear();  // a name without its start cannot give an offset
    return p;
}

Signature signature_of(const Report& report, const std::vector<Line>& lines, const std::vector<Module>& modules,
                       const SignatureContext& context) {
    Signature s;
    s.error = report.error_number;
    s.address = report.frames.empty() ? std::string() : report.frames[0].text;
    for (const Module& m : modules)
        if (!m.candidate)
            for (const std::string& b : m.builds.empty() ? std::vector<std::string>{m.digest} : m.builds)
                s.builds += b + ",";
    auto unplaced = [&](Blocker why) {
        s.placed = false;
        s.fault.reset();
        s.first_return.reset();
        s.blocker = why;
        return s;
    };
    size_t next = 0;
    if (!lines.empty() && lines[0].role == Role::kFault) {
        const Line& f = lines[0];
        next = 1;
        if (f.state == LineState::kPlaced) {
            s.fault = point_of(modules[f.options[0].module], Role::kFault, f.options[0]);
        } else if (f.state == LineState::kAmbiguous || f.state == LineState::kNotInstruction ||
                   f.state == LineState::kNotInCode) {
            s.line_reason = f.reason;
            return unplaced(f.state == LineState::kAmbiguous ? Blocker::kFaultAmbiguous : Blocker::kFaultNotCode);
        } else if (f.state == LineState::kUnproven || !context.stored_places.empty()) {
            // Where it would lie: every place, given modules' and stored builds'.
            std::vector<std::pair<const Module*, Option>> places = context.stored_places;
            for (const Option& o : f.options) {
                places.emplace_back(&modules[o.module], o);
                const std::string& name = modules[o.module].name;
                if (std::find(s.unproven_in.begin(), s.unproven_in.end(), name) == s.unproven_in.end())
                    s.unproven_in.push_back(name);
            }
            std::optional<SignaturePoint> agreed;
            bool agree = true;
            for (const auto& [m, o] : places) {
                const SignaturePoint p = point_of(*m, Role::kFault, o);
                if (p.function.empty() || (agreed && !same_place(*agreed, p))) agree = false;
                if (!agreed) agreed = p;
            }
            s.unsettled = context.unsettled;
            if (agree && agreed) {
                s.unproven = agreed;
                s.unproven->offset = 0;
                s.unproven->builds.clear();
                s.unproven_places = places.size();
            }
            return unplaced(Blocker::kFaultUnproven);
        } else if (!context.unsettled.empty()) {
            // In no module placed, but a build of a name none was chosen for,
            // stored or not, may hold it: nothing tells it is a system library's.
            s.unsettled = context.unsettled;
            return unplaced(Blocker::kFaultUnidentified);
        }
    }
    for (size_t i = next; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (uncertain_line(l)) {
            s.line = i + 1;
            s.line_reason = l.reason;
            return unplaced(Blocker::kLineUncertain);
        }
        if (l.state != LineState::kPlaced) continue;
        s.first_return = point_of(modules[l.options[0].module], l.role, l.options[0]);
        break;
    }
    if (!s.fault && !s.first_return) {
        s.unsettled = context.unsettled;
        return unplaced(Blocker::kNothingPlaced);
    }
    s.placed = true;
    s.address.clear();
    s.builds.clear();
    return s;
}

void BucketTable::add(const Signature& s, const std::vector<std::string>& releases, const std::string& path,
                      size_t line, size_t count) {
    const auto [at, added] = index_.emplace(s.key(), buckets_.size());
    if (added) {
        Bucket b;
        b.signature = s;
        b.example = path;
        b.example_line = line;
        buckets_.push_back(std::move(b));
    }
    Bucket& b = buckets_[at->second];
    b.count += count;
    b.releases.insert(releases.begin(), releases.end());
}

std::vector<Bucket> BucketTable::sorted() const {
    std::vector<Bucket> out = buckets_;
    std::stable_sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) { return a.count > b.count; });
    return out;
}

}  // namespace symbolize
