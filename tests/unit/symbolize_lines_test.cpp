// The symbolizer's line placement and its two printers, on hand-built
// modules (code from a table, no file) and hand-built results.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "line_placement.h"
#include "printers.h"
#include "result.h"
#include "table_code.h"

namespace symbolize {
namespace {

constexpr uint64_t kBase = 0x7FF812340000;
constexpr uint64_t kSize = 0x8000;

std::string frame_text(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "$%016llX", static_cast<unsigned long long>(address));
    return text;
}

// The fault, then the return addresses, as the launcher writes them.
Report make_report(uint64_t fault, const std::vector<uint64_t>& returns) {
    Report r;
    r.error_number = 216;
    r.error_address = fault;
    r.first_line = "Runtime error 216 at " + frame_text(fault);
    r.frames.push_back({frame_text(fault), fault});
    for (uint64_t a : returns) r.frames.push_back({frame_text(a), a});
    return r;
}

// Code in [0x1000, 0x3000): instructions start at 0x1100 and 0x1200, calls
// end at 0x1205 and 0x2005, a function starts at 0x2800.
Module table_module(const std::string& name) {
    Module m;
    m.name = name;
    m.path = m.symbols = "/m/" + name;
    m.size = kSize;
    auto code = std::make_unique<TableCode>(0x1000, 0x3000, std::vector<uint32_t>{0x1100, 0x1200},
                                            std::vector<uint32_t>{0x1205, 0x2005});
    code->function_starts = {0x2800};
    m.code = std::move(code);
    return m;
}

TEST(CodeRva, AReturnAddressOneByteBackAFaultAsItStands) {
    EXPECT_EQ(code_rva(Role::kReturn, 0x1205), 0x1204u);
    EXPECT_EQ(code_rva(Role::kFault, 0x1200), 0x1200u);
}

TEST(RoleOf, OnlyTheTopLineRepeatingTheErrorAddressIsTheFault) {
    const Report r = make_report(kBase + 0x1200, {kBase + 0x1205, kBase + 0x1200});
    EXPECT_EQ(role_of(r, 0), Role::kFault);
    EXPECT_EQ(role_of(r, 1), Role::kReturn);
    EXPECT_EQ(role_of(r, 2), Role::kReturn);  // the error address again, lower down: a return
    Report walked = r;
    walked.frames[0].address = kBase + 0x1100;
    EXPECT_EQ(role_of(walked, 0), Role::kReturn);
}

// Each line of one report, at the base the debug runner's log gives.
TEST(PlaceLine, AtTheLoggedBase) {
    struct Row {
        const char* name;
        uint64_t address;  // the second line: a return address
        LineState state;
        uint32_t rva;  // of the one option, when there is one
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"after a call", kBase + 0x1205, LineState::kPlaced, 0x1205, ""},
        {"after no call", kBase + 0x1206, LineState::kNotReturn, 0x1206, "not a return address: no call ends here"},
        {"on a function's start", kBase + 0x2800, LineState::kNotReturn, 0x2800,
         "not placed: a function starts here, so this is as likely a function's address picked up by the frame walk"
         " as a return address"},
        {"outside its code", kBase + 0x5000, LineState::kNotReturn, 0x5000, "not a return address: not in its code"},
        {"past its end", kBase + kSize, LineState::kNoModule, 0, "in no given module"},
        {"below user space", 0x8000, LineState::kNoModule, 0,
         "in no module: outside the user address space of 64-bit Windows"},
    };
    RunnerLog log;
    log.modules.push_back({kBase, kSize, "WN_EK719.DLL", "C:\\wn_ek719.dll"});
    for (const Row& row : rows) {
        const Report report = make_report(kBase + 0x1200, {row.address, kBase + 0x2005});
        std::vector<Module> modules;
        modules.push_back(table_module("wn_ek719.dll"));
        settle_bases(report, &log, &modules);
        ASSERT_EQ(modules[0].bases.state, BaseState::kUnique) << row.name;
        const Line fault = place_line(report, 0, modules);
        EXPECT_EQ(fault.state, LineState::kPlaced) << row.name;
        EXPECT_EQ(fault.role, Role::kFault) << row.name;
        const Line line = place_line(report, 1, modules);
        EXPECT_EQ(line.state, row.state) << row.name;
        EXPECT_EQ(line.role, Role::kReturn) << row.name;
        EXPECT_EQ(line.reason, row.reason) << row.name;
        if (row.rva != 0) {
            ASSERT_EQ(line.options.size(), 1u) << row.name;
            EXPECT_EQ(line.options[0].rva, row.rva) << row.name;
            EXPECT_EQ(line.options[0].base, kBase) << row.name;
        } else {
            EXPECT_TRUE(line.options.empty()) << row.name;
        }
    }
}

TEST(PlaceLine, FaultBetweenInstructions) {
    RunnerLog log;
    log.modules.push_back({kBase, kSize, "wn_ek719.dll", "C:\\wn_ek719.dll"});
    const Report report = make_report(kBase + 0x1201, {kBase + 0x1205});
    std::vector<Module> modules;
    modules.push_back(table_module("wn_ek719.dll"));
    settle_bases(report, &log, &modules);
    const Line fault = place_line(report, 0, modules);
    EXPECT_EQ(fault.state, LineState::kNotInstruction);
    EXPECT_EQ(fault.reason, "no instruction starts here: the file may not be the build that ran");
}

TEST(SettleBases, TheLogSpeaksOnlyForTheBuildThatRan) {
    struct Row {
        const char* name;
        LoggedModule logged;
        const char* note;
    };
    const std::vector<Row> rows = {
        {"not loaded", {kBase, kSize, "other.dll", ""}, "not loaded in that run"},
        {"another size",
         {kBase, kSize + 0x1000, "wn_ek719.dll", ""},
         "the log's size 0x9000 is not the file's 0x8000: not the build that ran"},
        {"no base a module can have",
         {kBase + 0x100, kSize, "wn_ek719.dll", ""},
         "the log's base 0x00007FF812340100 is no base a module can have on 64-bit Windows"},
    };
    for (const Row& row : rows) {
        RunnerLog log;
        log.modules.push_back(row.logged);
        const Report report = make_report(kBase + 0x1200, {kBase + 0x1205});
        std::vector<Module> modules;
        modules.push_back(table_module("wn_ek719.dll"));
        settle_bases(report, &log, &modules);
        EXPECT_EQ(modules[0].bases.state, BaseState::kAbsent) << row.name;
        EXPECT_EQ(modules[0].source, BaseSource::kLog) << row.name;
        EXPECT_EQ(modules[0].note, row.note) << row.name;
        EXPECT_EQ(place_line(report, 1, modules).state, LineState::kNoModule) << row.name;
    }
}

TEST(PlaceLine, TwoModulesOfTheSameCodeLeaveEveryLineAmbiguous) {
    const Report report = make_report(kBase + 0x1200, {kBase + 0x1205, kBase + 0x2005});
    std::vector<Module> modules;
    modules.push_back(table_module("one.dll"));
    modules.push_back(table_module("two.dll"));
    settle_bases(report, nullptr, &modules);
    const Line line = place_line(report, 1, modules);
    EXPECT_EQ(line.state, LineState::kAmbiguous);
    ASSERT_EQ(line.options.size(), 2u);
    EXPECT_EQ(line.options[0].module, 0u);
    EXPECT_EQ(line.options[1].module, 1u);
}

// A base recovered from one return address after a call, with no fault in
// its code, rests on one word of the stack: placed only where junk would
// seldom fit the module's code at some base. Dense code (a call ending at
// 4,000 of the 65,536 low bits: 6%) leaves such lines unproven.
Module one_word_module(bool dense) {
    std::vector<uint32_t> call_ends = {0x1205};
    if (dense)
        for (uint32_t i = 1; i < 4000; ++i) call_ends.push_back(0x1205 + 2 * i);
    Module m = table_module("wn_ek719.dll");
    auto code = std::make_unique<TableCode>(0x1000, 0x3000, std::vector<uint32_t>{0x1100, 0x1200}, call_ends);
    code->function_starts = {0x2800};
    m.code = std::move(code);
    return m;
}

TEST(SettleBases, OneWordThatJunkFitsAsOftenProvesNoBase) {
    struct Row {
        const char* name;
        bool dense;
        uint32_t fault;  // an RVA in the module, or 0: the fault lies outside it
        std::vector<uint32_t> returns;
        LineState want;
        bool by_chance;
    };
    const Row rows[] = {
        {"dense, one word", true, 0, {0x1205}, LineState::kUnproven, true},
        {"dense, one word and a function's start", true, 0, {0x1205, 0x2800}, LineState::kUnproven, true},
        {"sparse, one word", false, 0, {0x1205}, LineState::kPlaced, false},
        {"dense, one word and the fault", true, 0x1200, {0x1205}, LineState::kPlaced, false},
        {"dense, two words", true, 0, {0x1205, 0x1207}, LineState::kPlaced, false},
    };
    for (const Row& row : rows) {
        std::vector<Module> modules;
        modules.push_back(one_word_module(row.dense));
        std::vector<uint64_t> returns;
        for (uint32_t rva : row.returns) returns.push_back(kBase + rva);
        const Report report = make_report(row.fault != 0 ? kBase + row.fault : 0x140001000, returns);
        settle_bases(report, nullptr, &modules);
        ASSERT_EQ(modules[0].bases.state, BaseState::kUnique) << row.name;
        EXPECT_EQ(modules[0].bases.best[0].base, kBase) << row.name;
        EXPECT_EQ(modules[0].bases.by_chance, row.by_chance) << row.name;
        const Line line = place_line(report, 1, modules);
        EXPECT_EQ(line.state, row.want) << row.name;
        ASSERT_EQ(line.options.size(), 1u) << row.name;
        EXPECT_EQ(line.options[0].rva, 0x1205u) << row.name;
    }
}

// Such a base is named with its chance, as no base of the module: a reader
// of the JSON takes no "base" for proven.
TEST(PrintJson, ABaseOnOneWordIsUnproven) {
    Result r;
    r.request.report = "/r/report.txt";
    r.report = make_report(0x140001000, {kBase + 0x1205});
    r.report_count = 1;
    r.modules.push_back(one_word_module(true));
    settle_bases(r.report, nullptr, &r.modules);
    for (size_t i = 0; i < r.report.frames.size(); ++i) r.lines.push_back(place_line(r.report, i, r.modules));
    fault_places(r.report, r.modules, &r.lines[0], &r.fault_counts);
    std::ostringstream out;
    print_json(r, out);
    const nlohmann::json j = nlohmann::json::parse(out.str());
    const nlohmann::json& m = j["modules"][0];
    EXPECT_EQ(m["state"], "unproven");
    EXPECT_FALSE(m.contains("base"));
    EXPECT_GE(m["chance"].get<double>(), kMaxChance);
    EXPECT_EQ(j["lines"][1]["state"], "unproven");
    EXPECT_EQ(j["lines"][1]["options"][0]["base"], "0x00007FF812340000");
}

// --- the printers ---------------------------------------------------------------

// One module at kBase; the fault placed with an inlined frame, one return
// address placed with a name that is not UTF-8, one in no module.
Result placed_result() {
    Result r;
    r.request.report = "/r/report.txt";
    r.request.modules = {"/m/wn_ek719.dll"};
    r.report = make_report(kBase + 0x1200, {kBase + 0x1205, 0x140001000});
    r.report_count = 1;
    r.modules.push_back(table_module("wn_ek719.dll"));
    RunnerLog log;
    log.modules.push_back({kBase, kSize, "wn_ek719.dll", "C:\\wn_ek719.dll"});
    r.request.bases = "/r/run.log";
    settle_bases(r.report, &log, &r.modules);
    for (size_t i = 0; i < r.report.frames.size(); ++i) r.lines.push_back(place_line(r.report, i, r.modules));
    fault_places(r.report, r.modules, &r.lines[0], &r.fault_counts);
    r.lines[0].options[0].frames = {{"inner", "a.c", 7, 3}, {"outer", "b.c", 12, 1}};
    r.lines[1].options[0].frames = {{"caf\xe9", "", 0, 0}};
    r.status = kNotAllPlaced;
    return r;
}

TEST(PrintText, EachLineAsPlaced) {
    std::ostringstream out;
    print_text(placed_result(), out);
    EXPECT_EQ(out.str(),
              "Runtime error 216 at $00007FF812341200\n"
              "module wn_ek719.dll /m/wn_ek719.dll\n"
              "bases from /r/run.log\n"
              "base wn_ek719.dll = 0x00007FF812340000 from the debug runner's log (fault at an instruction start;"
              " 1 of 1 return addresses in it follow a call)\n"
              "  $00007FF812341200 wn_ek719.dll+0x1200 inner a.c:7 inlined into outer b.c:12\n"
              "  $00007FF812341205 wn_ek719.dll+0x1205 caf\xe9\n"
              "  $0000000140001000 in no given module\n");
}

TEST(PrintText, NamesThatWereNotLookedUpSaySo) {
    Result r = placed_result();
    r.lines[1].options[0].frames.clear();
    r.names_error = "llvm-symbolizer: not found";
    std::ostringstream out;
    print_text(r, out);
    EXPECT_NE(out.str().find("  $00007FF812341205 wn_ek719.dll+0x1205 (names not looked up: llvm-symbolizer: not"
                             " found)\n"),
              std::string::npos)
        << out.str();
}

TEST(PrintJson, TheSameFindings) {
    std::ostringstream out;
    print_json(placed_result(), out);
    const nlohmann::json j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["exit"], kNotAllPlaced);
    EXPECT_EQ(j["bases"], "/r/run.log");
    EXPECT_EQ(j["modules"][0]["source"], "log");
    EXPECT_EQ(j["modules"][0]["base"], "0x00007FF812340000");
    const nlohmann::json& lines = j["lines"];
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["role"], "fault");
    EXPECT_EQ(lines[0]["options"][0]["offset"], "0x1200");
    EXPECT_EQ(lines[0]["options"][0]["lookup_offset"], "0x1200");
    EXPECT_EQ(lines[0]["options"][0]["frames"][1]["function"], "outer");
    EXPECT_EQ(lines[1]["role"], "return");
    EXPECT_EQ(lines[1]["state"], "placed");
    EXPECT_EQ(lines[1]["options"][0]["lookup_offset"], "0x1204");
    // A name that is not UTF-8 keeps its valid part; the rest is U+FFFD.
    EXPECT_EQ(lines[1]["options"][0]["frames"][0]["function"], "caf\xef\xbf\xbd");
    EXPECT_EQ(lines[2]["state"], "no_module");
    EXPECT_EQ(lines[2]["reason"], "in no given module");
    EXPECT_TRUE(lines[2]["options"].empty());
}

}  // namespace
}  // namespace symbolize
