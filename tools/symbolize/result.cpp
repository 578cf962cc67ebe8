#include "result.h"

#include <iostream>

#include "files.h"
#include "runner_log.h"

namespace symbolize {
namespace {

// The report the user chose, or bad input when the choice is missing or
// past the end.
size_t chosen_report(const Request& q, const std::vector<Report>& reports) {
    const std::string where = q.report == "-" ? std::string("standard input") : q.report;
    if (reports.empty())
        bad(where + ": holds no report (a line \"Runtime error N at $ADDRESS\" followed by \"  $ADDRESS\")");
    if (q.report_choice == 0 && reports.size() > 1) {
        std::string at;
        for (size_t i = 0; i < reports.size() && i < 8; ++i)
            at += (i ? ", " : "") + std::to_string(reports[i].line_number);
        bad(where + ": holds " + std::to_string(reports.size()) + " reports (at lines " + at +
            (reports.size() > 8 ? ", ..." : "") + "); say which with --report N (1 to " +
            std::to_string(reports.size()) + ") or --report last");
    }
    if (q.report_choice == kLastReport) return reports.size() - 1;
    if (q.report_choice == 0) return 0;
    if (q.report_choice > reports.size())
        bad(where + ": holds " + std::to_string(reports.size()) + " report" + (reports.size() > 1 ? "s" : "") +
            ", not " + std::to_string(q.report_choice));
    return q.report_choice - 1;
}

RunnerLog read_log(const std::string& path) {
    RunnerLog log;
    size_t bad_line = 0;
    std::string reason;
    if (!parse_runner_log(as_text(read_file(path)), &log, &bad_line, &reason))
        bad(path + ": line " + std::to_string(bad_line) + ": " + reason);
    if (log.modules.empty()) bad(path + ": holds no module record of the debug runner");
    return log;
}

}  // namespace

Result symbolize(const Request& request) {
    Result r;
    r.request = request;
    std::vector<Report> reports = find_reports(as_text(read_file(request.report)));
    r.report_count = reports.size();
    r.report_index = chosen_report(request, reports);
    r.report = std::move(reports[r.report_index]);
    const Report& report = r.report;
    if (report.cut_short)
        std::cerr << "symbolize: " << request.report << ": only the first " << kMaxReportFrames
                  << " frame lines are read (the launcher writes at most 258)\n";
    r.modules = load_modules(request.modules);
    if (!request.expect.empty()) r.checked = check_sums(request.expect, r.modules);
    if (request.bases.empty()) {
        settle_bases(report, nullptr, &r.modules);
    } else {
        const RunnerLog log = read_log(request.bases);
        settle_bases(report, &log, &r.modules);
    }
    for (size_t i = 0; i < report.frames.size(); ++i) r.lines.push_back(place_line(report, i, r.modules));
    fault_places(report, r.modules, &r.lines[0], &r.fault_counts);
    std::string why;
    if (!look_up_lines(r.modules, &r.lines, &why)) {
        r.names_error = why;
        std::cerr << "symbolize: functions and source lines not looked up: " << why << "\n";
    }
    for (const Line& l : r.lines)
        if (l.state != LineState::kPlaced) r.status = kNotAllPlaced;
    if (!r.names_error.empty()) r.status = kNoNames;
    return r;
}

}  // namespace symbolize
