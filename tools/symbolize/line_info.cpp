#include "line_info.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "files.h"
#include "process.h"
#include "text_lines.h"

namespace symbolize {
namespace {

// Fields read without trusting their types: a wrong one reads as absent.
std::string text_field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint32_t number_field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFu
               ? static_cast<uint32_t>(it->get<uint64_t>())
               : 0;
}

// "0x..." as llvm-symbolizer writes an address; 0 when absent or not that.
uint64_t address_field(const nlohmann::json& object, const char* key) {
    const std::string text = text_field(object, key);
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || text[1] != 'x') return 0;
    uint64_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const int v = hex_digit_value(text[i]);
        if (v < 0) return 0;
        value = value << 4 | static_cast<uint64_t>(v);
    }
    return value;
}

}  // namespace

std::string symbolizer_input(const std::vector<uint32_t>& rvas) {
    std::string input;
    for (uint32_t rva : rvas) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x\n", rva);
        input += text;
    }
    return input;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = length > 0 && i + length <= text.size();
        uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && code >= kLeast[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool parse_symbolizer_output(std::string_view output, size_t count, std::vector<std::vector<SourceFrame>>* frames) {
    frames->assign(count, {});
    size_t start = 0, index = 0;
    while (start < output.size() && index < count) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object()) return false;
        std::vector<SourceFrame>& out = (*frames)[index++];
        const auto symbols = object.find("Symbol");
        if (symbols == object.end() || !symbols->is_array()) continue;  // an error for this object
        for (const nlohmann::json& s : *symbols) {
            if (!s.is_object()) return false;
            SourceFrame f;
            f.function = text_field(s, "FunctionName");
            f.file = text_field(s, "FileName");
            f.line = number_field(s, "Line");
            f.column = number_field(s, "Column");
            f.start = address_field(s, "StartAddress");
            if (f.function.empty() && f.file.empty()) continue;
            out.push_back(std::move(f));
        }
    }
    return index == count;
}

namespace {

const char* const kPrograms[] = {"llvm-symbolizer-14", "llvm-symbolizer"};

std::vector<std::string> symbolizer_argv(const char* program, const std::string& object) {
    return {program,     "--obj=" + object, "--output-style=JSON", "--relative-address",
            "--inlines", "--demangle",      "--functions=linkage"};
}

// The one started ahead by start_looking_up, and its object.
struct Started {
    std::string object;
    std::unique_ptr<EarlyRun> run;
};

Started& started() {
    static Started s;
    return s;
}

}  // namespace

void start_looking_up(const std::string& object) {
    Started& s = started();
    if (s.run) return;
    const std::string full = full_path(object);
    for (const char* program : kPrograms) {
        std::string why;
        s.run = start_early(symbolizer_argv(program, full), folder_of(full), &why);
        if (s.run) {
            s.object = full;
            return;
        }
    }
}

bool look_up(const std::vector<Lookup>& lookups, std::vector<std::vector<SourceFrame>>* frames, std::string* error) {
    frames->assign(lookups.size(), {});
    // The lookups of each object, in order.
    std::vector<std::string> objects;
    for (const Lookup& l : lookups)
        if (std::find(objects.begin(), objects.end(), l.object) == objects.end()) objects.push_back(l.object);
    bool all = true;
    for (const std::string& object : objects) {
        std::vector<size_t> mine;
        std::vector<uint32_t> rvas;
        for (size_t i = 0; i < lookups.size(); ++i)
            if (lookups[i].object == object) {
                mine.push_back(i);
                rvas.push_back(lookups[i].rva);
            }
        std::string output, why, tried;
        bool ran = false;
        // It reads a PDB by the path the module's debug record gives, which
        // is relative ("launcher.pdb"): in our folder that could be any
        // other build's, and it checks no identity. It runs in the object's
        // folder instead, where that PDB is the one kept beside it.
        const std::string full = full_path(object);
        Started& early = started();
        if (early.run && early.object == full) {
            const std::unique_ptr<EarlyRun> run = std::move(early.run);
            ran = run->finish(symbolizer_input(rvas), &output, &why);
            if (!ran) output.clear();
        }
        for (const char* program : kPrograms) {
            if (ran) break;
            output.clear();
            if (run_with_input(symbolizer_argv(program, full), symbolizer_input(rvas), &output, &why,
                               folder_of(full))) {
                ran = true;
                break;
            }
            tried += (tried.empty() ? "" : "; ") + why;
        }
        if (!ran) {
            *error = tried;
            return false;  // the same programs would fail for every object
        }
        std::vector<std::vector<SourceFrame>> found;
        if (!parse_symbolizer_output(valid_utf8(output), rvas.size(), &found)) {
            *error = "llvm-symbolizer gave an answer that is not its JSON for " + object;
            all = false;
            continue;
        }
        for (size_t k = 0; k < mine.size(); ++k) (*frames)[mine[k]] = std::move(found[k]);
    }
    return all;
}

}  // namespace symbolize
