// Finds the launcher's error report in a text: the line "Runtime error N at
// $ADDRESS", then its frame lines "  $ADDRESS" up to the first line that is
// not one. The text may hold anything before and after the report, and
// every line of the report may carry the same leading text (a log's prefix
// or a quote mark), which is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace symbolize {

struct ReportFrame {
    std::string text;  // the address as printed: "$" and 16 digits
    uint64_t address = 0;
};

// Far more than the launcher writes (line 2 and at most 257 more); what
// follows is left unread, so that no text can make the work explode.
constexpr size_t kMaxReportFrames = 1024;

struct Report {
    unsigned error_number = 0;
    uint64_t error_address = 0;
    std::string first_line;  // "Runtime error N at $..." as printed
    // Frame lines in order; the first repeats the error address.
    std::vector<ReportFrame> frames;
    bool cut_short = false;  // more frame lines followed than were read
    size_t line_number = 0;  // of its first line in the text, from 1
};

// A file's bytes as the text the finder reads, whatever Windows tool saved
// it: UTF-8 with or without a byte-order mark (Notepad, PowerShell's
// Out-File -Encoding utf8), UTF-16LE with one or without (PowerShell 5.1's
// redirection), UTF-16BE with one. UTF-16 comes back as UTF-8 (a lone
// surrogate as U+FFFD); a byte-order mark anywhere is dropped, since files
// joined by copy or type carry one at each seam, where it would stand
// before a report's head as a prefix its frame lines lack.
std::string report_text(std::string_view bytes);

// Whether `text` (as report_text gives it) holds a NUL byte: no text at
// all, in any encoding the finder reads.
bool is_binary(std::string_view text);

// Every report in `text`, in order.
std::vector<Report> find_reports(std::string_view text);

// The lines (from 1) that hold "Runtime error " but start none of
// `reports`: a report cut or edited so that it can no longer be read.
std::vector<size_t> unread_heads(std::string_view text, const std::vector<Report>& reports);

// The first report in `text`, or nothing when it holds none.
std::optional<Report> find_report(std::string_view text);

}  // namespace symbolize
