// The symbolizer's text readers on any bytes: the report finder, the debug
// runner's log and the checksum list. None may crash or read out of
// bounds, and what the report finder gives back must be a report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "report_text.h"
#include "runner_log.h"
#include "sha256.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto report = symbolize::find_report(text)) {
        if (report->frames.empty() || report->frames[0].address != report->error_address) abort();
        if (report->error_number > 999 || report->first_line.find("Runtime error ") != 0) abort();
        for (const auto& frame : report->frames)
            if (frame.text.size() != 17 || frame.text[0] != '$') abort();
    }
    symbolize::RunnerLog log;
    size_t bad_line = 0;
    std::string reason;
    if (!symbolize::parse_runner_log(text, &log, &bad_line, &reason) && (bad_line == 0 || reason.empty())) abort();
    std::vector<symbolize::SumEntry> sums;
    if (symbolize::parse_sums(text, &sums, &bad_line))
        for (const auto& entry : sums)
            if (entry.digest.size() != 64) abort();
    return 0;
}
