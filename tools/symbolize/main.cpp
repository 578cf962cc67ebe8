// symbolize REPORT [--module FILE]... [--bases LOG] [--expect SHA256SUMS] [--report N|last] [--json]
//
// Places every line of the launcher's error report in the module files the
// user has: recovers each module's base from the report (or takes it from
// the debug runner's log), checks each placed address against the code
// there, and names function and source line through LLVM's symbolizer.
// Exit statuses: result.h.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "files.h"
#include "printers.h"
#include "result.h"

namespace symbolize {
namespace {

constexpr char kUsage[] =
    "usage: symbolize REPORT [--module FILE]... [--bases LOG] [--expect SHA256SUMS] [--report N|last] [--json]";

// --- options -------------------------------------------------------------

struct Options {
    Request request;
    bool json = false;
};

Options parse_options(int argc, char** argv) {
    Options o;
    bool have_report = false;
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
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << "\n";
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-') {
            bad("unknown option " + arg + "; " + kUsage);
        } else if (have_report) {
            bad("more than one report given (" + o.request.report + ", " + arg + "); " + kUsage);
        } else {
            o.request.report = arg;
            have_report = true;
        }
    }
    if (!have_report) bad(std::string("no report given; ") + kUsage);
    return o;
}

int run(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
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
        std::cerr << "symbolize: " << e.message << "\n";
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
