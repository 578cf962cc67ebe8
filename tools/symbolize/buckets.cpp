#include "buckets.h"

#include <algorithm>

#include "text_lines.h"

namespace symbolize {
namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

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
    return escaped(lower(p->module)) + "!" + escaped(p->function) + "+" + hex(p->offset);
}

bool uncertain_line(const Line& l) { return l.state == LineState::kAmbiguous || l.state == LineState::kUnproven; }

}  // namespace

std::string Signature::key() const {
    if (!placed) return "unplaced|" + std::to_string(error) + "|" + address;
    return "placed|" + std::to_string(error) + "|" + point_key(fault) + "|" + point_key(first_return);
}

SignaturePoint point_of(const Module& m, Role role, const Option& option) {
    SignaturePoint p;
    p.module = m.name;
    p.offset = option.rva;
    const uint32_t code = code_rva(role, option.rva);
    if (option.frames.empty()) return p;
    // The outermost frame is the function the code belongs to; inlined ones
    // come before it.
    const SourceFrame& f = option.frames.back();
    p.function = f.function;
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
                       const std::string& uncertain) {
    Signature s;
    s.error = report.error_number;
    s.address = report.frames.empty() ? std::string() : report.frames[0].text;
    auto unplaced = [&](const std::string& why) {
        s.placed = false;
        s.fault.reset();
        s.first_return.reset();
        s.reason = why;
        return s;
    };
    if (!uncertain.empty()) return unplaced(uncertain);
    size_t next = 0;
    if (!lines.empty() && lines[0].role == Role::kFault) {
        const Line& f = lines[0];
        if (f.state == LineState::kPlaced) s.fault = point_of(modules[f.options[0].module], Role::kFault, f.options[0]);
        else if (f.state != LineState::kNoModule) return unplaced("the fault address is " + f.reason);
        next = 1;
    }
    for (size_t i = next; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (uncertain_line(l)) return unplaced("frame line " + std::to_string(i + 1) + " is ambiguous: " + l.reason);
        if (l.state != LineState::kPlaced) continue;
        s.first_return = point_of(modules[l.options[0].module], l.role, l.options[0]);
        break;
    }
    if (!s.fault && !s.first_return) return unplaced("no line lies in an identified build");
    s.placed = true;
    s.address.clear();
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
