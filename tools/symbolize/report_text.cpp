#include "report_text.h"

#include <algorithm>

#include "text_lines.h"

namespace symbolize {
namespace {

constexpr std::string_view kHead = "Runtime error ";
constexpr std::string_view kAt = " at $";
constexpr std::string_view kFrame = "  $";

// A line without its end: LF, CR LF and trailing blanks all go.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

// 16 upper-case hexadecimal digits, as the launcher writes every address.
bool parse_address(std::string_view digits, uint64_t* out) {
    if (digits.size() != 16) return false;
    uint64_t value = 0;
    for (char c : digits) {
        const int v = hex_digit_value(c);
        if (v < 0 || (c >= 'a' && c <= 'f')) return false;
        value = value << 4 | static_cast<uint64_t>(v);
    }
    *out = value;
    return true;
}

// "Runtime error N at $X" at the end of `line`, after a prefix it gives back.
bool parse_head(std::string_view line, Report* report, std::string_view* prefix) {
    const size_t at = line.rfind(kHead);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + kHead.size());
    size_t digits = 0;
    unsigned number = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') {
        number = number * 10 + static_cast<unsigned>(rest[digits] - '0');
        ++digits;
    }
    // The launcher writes no leading zeros and numbers of three digits.
    if (digits == 0 || digits > 3 || (digits > 1 && rest[0] == '0')) return false;
    rest = rest.substr(digits);
    if (rest.substr(0, kAt.size()) != kAt) return false;
    if (!parse_address(rest.substr(kAt.size()), &report->error_address)) return false;
    report->error_number = number;
    report->first_line = std::string(line.substr(at));
    *prefix = line.substr(0, at);
    return true;
}

bool parse_frame(std::string_view line, std::string_view prefix, ReportFrame* frame) {
    if (line.substr(0, prefix.size()) != prefix) return false;
    line.remove_prefix(prefix.size());
    if (line.substr(0, kFrame.size()) != kFrame) return false;
    if (!parse_address(line.substr(kFrame.size()), &frame->address)) return false;
    frame->text = std::string(line.substr(kFrame.size() - 1));
    return true;
}

void put_utf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | c >> 6);
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | c >> 12);
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | c >> 18);
        *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string from_utf16(std::string_view bytes, bool little) {
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](size_t i) {
        const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
        return static_cast<uint32_t>(little ? a | b << 8 : b | a << 8);
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t v = unit(i + 2);
            if (v >= 0xDC00 && v < 0xE000) {
                put_utf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), &out);
                i += 2;
                continue;
            }
        }
        put_utf8(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u, &out);
    }
    return out;
}

// UTF-16LE without a mark: the head of a report in it, at an even offset;
// or, for a log without one, text whose every second byte is zero (ASCII
// in UTF-16LE), so that it counts as a text without a report, not as none.
bool utf16le(std::string_view bytes) {
    std::string head;
    for (char c : kHead) head += std::string{c, '\0'};
    for (size_t at = bytes.find(head); at != std::string_view::npos; at = bytes.find(head, at + 1))
        if (at % 2 == 0) return true;
    if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
    const size_t units = std::min<size_t>(bytes.size() / 2, 4096);
    for (size_t i = 0; i < units; ++i)
        if (bytes[2 * i] == '\0' || bytes[2 * i + 1] != '\0') return false;
    return true;
}

}  // namespace

std::string report_text(std::string_view bytes) {
    std::string text;
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") text = from_utf16(bytes.substr(2), true);
    else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") text = from_utf16(bytes.substr(2), false);
    else if (utf16le(bytes)) text = from_utf16(bytes, true);
    else text = std::string(bytes);
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    size_t to = 0;
    for (size_t from = 0; from < text.size();) {
        if (text.compare(from, kMark.size(), kMark) == 0) {
            from += kMark.size();
            continue;
        }
        text[to++] = text[from++];
    }
    text.resize(to);
    return text;
}

bool is_binary(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::vector<size_t> unread_heads(std::string_view text, const std::vector<Report>& reports) {
    std::vector<size_t> out;
    size_t next = 0;
    for_each_line(text, [&](std::string_view line, size_t number) {
        while (next < reports.size() && reports[next].line_number < number) ++next;
        const bool starts = next < reports.size() && reports[next].line_number == number;
        if (!starts && line.find(kHead) != std::string_view::npos) out.push_back(number);
        return true;
    });
    return out;
}

std::vector<Report> find_reports(std::string_view text) {
    std::vector<Report> found;
    size_t start = 0, number = 0;
    while (start < text.size()) {
        ++number;
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        Report report;
        std::string_view prefix;
        if (parse_head(trimmed(text.substr(start, end - start)), &report, &prefix)) {
            size_t next = end + 1;
            while (next < text.size()) {
                size_t stop = text.find('\n', next);
                if (stop == std::string_view::npos) stop = text.size();
                ReportFrame frame;
                if (!parse_frame(trimmed(text.substr(next, stop - next)), prefix, &frame)) break;
                if (report.frames.size() == kMaxReportFrames) {
                    report.cut_short = true;
                    break;
                }
                report.frames.push_back(std::move(frame));
                next = stop + 1;
            }
            // A head without its second line (the error address again) is not a
            // report: a line that only quotes the text, say.
            if (!report.frames.empty() && report.frames[0].address == report.error_address) {
                report.line_number = number;
                // The next report can start no earlier than the line that ended this one.
                const size_t lines = report.frames.size();
                found.push_back(std::move(report));
                for (size_t i = 0; i < lines && end < text.size(); ++i) {
                    end = text.find('\n', end + 1);
                    if (end == std::string_view::npos) end = text.size();
                    ++number;
                }
            }
        }
        start = end + 1;
    }
    return found;
}

std::optional<Report> find_report(std::string_view text) {
    std::vector<Report> all = find_reports(text);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

}  // namespace symbolize
