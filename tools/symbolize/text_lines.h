// The symbolizer's inputs are line-based text full of hex numbers (the
// report, the debug runner's log, a checksum list); one splitter and one
// digit reader serve them all, and one writer each of the two hex forms
// its output uses.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace symbolize {

// The value of one hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An address: "0x" and 16 upper-case digits.
inline std::string hex16(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
    return text;
}

// A size or an offset: "0x" and its upper-case digits.
inline std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// ASCII letters in lower case, as file names compare on Windows (and
// nothing else: the names are bytes, not text of a locale).
inline std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// `text` as a line of text output shows it: each control byte (C0, DEL,
// and C1 as UTF-8 writes it) as \xNN, so that no name (a file whose name
// holds a line end, a function's) can end a line or forge one, nor move a
// terminal's cursor. A backslash stays as it is: Windows paths hold them.
inline std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (c >= 0x20 && c != 0x7F && !c1) {
            out += text[i];
            continue;
        }
        const unsigned value = c1 ? static_cast<unsigned char>(text[++i]) : c;
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
        out += escaped;
    }
    return out;
}

// Calls visit(line, number) on each line of `text` in order (number from 1),
// without its line end or a CR before it, until a visit returns false.
// Returns false when one did.
template <typename Visit>
bool for_each_line(std::string_view text, Visit visit) {
    size_t start = 0, number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        if (!visit(line, ++number)) return false;
    }
    return true;
}

}  // namespace symbolize
