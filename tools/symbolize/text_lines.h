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
