// symbolize REPORT [--module FILE]... [--store DIR]... [--bases LOG] [--expect SHA256SUMS] [--report N|last] [--json]
// symbolize --store DIR... [--module FILE]... --buckets REPORT|DIR... [--reports] [--json]
//
// Places every line of the launcher's error report in the module files the
// user has: recovers each module's base from the report (or takes it from
// the debug runner's log), checks each placed address against the code
// there, and names function and source line through LLVM's symbolizer.
// With --store it first finds, for each module name, which of the stored
// builds made the report (identify.h); with --buckets it groups many
// reports by failure (buckets.h). Exit statuses: result.h.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "files.h"
#include "printers.h"
#include "result.h"
#include "text_lines.h"

namespace symbolize {
namespace {

constexpr char kUsage[] =
    "usage: symbolize REPORT [--module FILE]... [--store DIR]... [--bases LOG] [--expect SHA256SUMS] [--report N|last] "
    "[--json] | symbolize --store DIR... [--module FILE]... --buckets REPORT|DIR... [--reports] [--json]";

// --- options -------------------------------------------------------------

struct Options {
    Request request;
    bool json = false;
    bool buckets = false;
    bool reports = false;             // with --buckets
    std::vector<std::string> inputs;  // with --buckets
};

Options parse_options(int argc, char** argv) {
    Options o;
    auto value = [&](int* i, const std::string& arg, const std::string& name) -> std::string {
        if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0)
            return arg.substr(name.size() + 1);
        if (*i + 1 >= argc) bad(name + " needs a value; " + kUsage);
        return argv[++*i];
    };
    auto is = [](const std::string& arg, const std::string& name) {
        return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (is(arg, "--module")) {
            o.request.modules.push_back(value(&i, arg, "--module"));
        } else if (is(arg, "--store")) {
            o.request.stores.push_back(value(&i, arg, "--store"));
        } else if (arg == "--buckets") {
            o.buckets = true;
        } else if (is(arg, "--bases")) {
            if (!o.request.bases.empty()) bad("--bases given twice; " + std::string(kUsage));
            o.request.bases = value(&i, arg, "--bases");
        } else if (is(arg, "--expect")) {
            if (!o.request.expect.empty()) bad("--expect given twice; " + std::string(kUsage));
            o.request.expect = value(&i, arg, "--expect");
        } else if (is(arg, "--report")) {
            if (o.request.report_choice != 0) bad("--report given twice; " + std::string(kUsage));
            const std::string which = value(&i, arg, "--report");
            if (which == "last") {
                o.request.report_choice = kLastReport;
            } else {
                size_t n = 0;
                for (char c : which)
                    n = c >= '0' && c <= '9' && n < 100000000 ? n * 10 + static_cast<size_t>(c - '0') : kLastReport;
                if (which.empty() || n == 0 || n == kLastReport)
                    bad("--report takes a number from 1 or \"last\", not " + which);
                o.request.report_choice = n;
            }
        } else if (arg == "--reports") {
            o.reports = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << "\n";
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-') {
            bad("unknown option " + arg + "; " + kUsage);
        } else {
            o.inputs.push_back(arg);
        }
    }
    if (o.buckets) {
        if (o.request.stores.empty()) bad(std::string("--buckets needs --store; ") + kUsage);
        if (!o.request.bases.empty() || !o.request.expect.empty() || o.request.report_choice != 0)
            bad(std::string("--buckets takes every report of its inputs, without --bases, --expect or --report; ") +
                kUsage);
        if (o.inputs.empty()) bad(std::string("--buckets needs report files or folders; ") + kUsage);
        return o;
    }
    if (o.reports) bad(std::string("--reports lists the reports of --buckets; ") + kUsage);
    if (o.inputs.size() > 1) bad("more than one report given (" + o.inputs[0] + ", " + o.inputs[1] + "); " + kUsage);
    if (o.inputs.empty()) bad(std::string("no report given; ") + kUsage);
    o.request.report = o.inputs[0];
    return o;
}

int run(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    if (o.buckets) {
        const BucketResult b = bucket_reports({o.inputs, o.request.modules, o.request.stores, o.reports});
        if (o.json) print_buckets_json(b, std::cout);
        else print_buckets_text(b, std::cout);
        std::cout.flush();
        if (!std::cout) bad("cannot write the output: " + std::string(std::strerror(errno)));
        return b.status;
    }
    const Result r = symbolize(o.request);
    if (o.json) print_json(r, std::cout);
    else print_text(r, std::cout);
    std::cout.flush();
    if (!std::cout) bad("cannot write the output: " + std::string(std::strerror(errno)));
    return r.status;
}

}  // namespace
}  // namespace symbolize

int main(int argc, char** argv) {
    try {
        return symbolize::run(argc, argv);
    } catch (const symbolize::BadInput& e) {
        std::cout.flush();
        symbolize::warn(e.message);
        return symbolize::kBadInput;
    } catch (const std::bad_alloc&) {
        std::cerr << "symbolize: out of memory\n";
        return symbolize::kBadInput;
    } catch (const std::exception& e) {
        // Nothing may end the run without a word.
        std::cerr << "symbolize: cannot print the result: " << e.what() << "\n";
        return symbolize::kBadInput;
    }
}
