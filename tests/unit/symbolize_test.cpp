// The symbolizer's pure pieces: finding the report in a text, the debug
// runner's log, checksum lists and SHA-256, llvm-symbolizer's JSON, and
// the base recovery over a made-up module whose code is a table.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "line_info.h"
#include "placement.h"
#include "report_text.h"
#include "runner_log.h"
#include "sha256.h"
#include "table_code.h"

namespace symbolize {
namespace {

// --- the report in a text -------------------------------------------------------

struct ReportCase {
    const char* name;
    const char* text;
    bool found;
    unsigned number;
    uint64_t address;
    std::vector<uint64_t> frames;
};

TEST(FindReport, Table) {
    const ReportCase cases[] = {
        {"as written",
         "Runtime error 216 at $00007FFB1C2D1445\r\n  $00007FFB1C2D1445\r\n  $0000000140001104\r\n\r\n",
         true,
         216,
         0x7FFB1C2D1445,
         {0x7FFB1C2D1445, 0x140001104}},
        {"LF only", "Runtime error 200 at $0000000000001000\n  $0000000000001000\n", true, 200, 0x1000, {0x1000}},
        {"text around it",
         "log\nstep 2\nRuntime error 202 at $0000000000001000\n  $0000000000001000\nexit 202\n  $0000000000002000\n",
         true,
         202,
         0x1000,
         {0x1000}},
        {"common prefix",
         "12:00 Runtime error 216 at $0000000000001000\n12:00   $0000000000001000\n12:00   $0000000000002000\n",
         true,
         216,
         0x1000,
         {0x1000, 0x2000}},
        {"other prefix ends it",
         "> Runtime error 216 at $0000000000001000\n>   $0000000000001000\n    $0000000000002000\n",
         true,
         216,
         0x1000,
         {0x1000}},
        {"no end of line at the end",
         "Runtime error 216 at $0000000000001000\n  $0000000000001000",
         true,
         216,
         0x1000,
         {0x1000}},
        {"trailing blanks",
         "Runtime error 216 at $0000000000001000  \r\n  $0000000000001000 \r\n",
         true,
         216,
         0x1000,
         {0x1000}},
        {"a quoted head without its line 2 is skipped",
         "see \"Runtime error 216 at $0000000000009000\" below\nRuntime error 217 at $0000000000001000\n  "
         "$0000000000001000\n",
         true,
         217,
         0x1000,
         {0x1000}},
        {"the first of two",
         "Runtime error 216 at $0000000000001000\n  $0000000000001000\n\nRuntime error 200 at $0000000000002000\n  "
         "$0000000000002000\n",
         true,
         216,
         0x1000,
         {0x1000}},
        {"empty", "", false, 0, 0, {}},
        {"head only", "Runtime error 216 at $0000000000001000\n", false, 0, 0, {}},
        {"line 2 differs", "Runtime error 216 at $0000000000001000\n  $0000000000001001\n", false, 0, 0, {}},
        {"lower-case digits", "Runtime error 216 at $000000000000abcd\n  $000000000000abcd\n", false, 0, 0, {}},
        {"15 digits", "Runtime error 216 at $000000000001000\n  $000000000001000\n", false, 0, 0, {}},
        {"17 digits", "Runtime error 216 at $00000000000010000\n  $00000000000010000\n", false, 0, 0, {}},
        {"leading zero in the number",
         "Runtime error 0216 at $0000000000001000\n  $0000000000001000\n",
         false,
         0,
         0,
         {}},
        {"four-digit number", "Runtime error 2160 at $0000000000001000\n  $0000000000001000\n", false, 0, 0, {}},
        {"no number", "Runtime error  at $0000000000001000\n  $0000000000001000\n", false, 0, 0, {}},
        {"one blank before the dollar",
         "Runtime error 216 at $0000000000001000\n $0000000000001000\n",
         false,
         0,
         0,
         {}},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Report> r = find_report(c.text);
        ASSERT_EQ(r.has_value(), c.found);
        if (!r) continue;
        EXPECT_EQ(r->error_number, c.number);
        EXPECT_EQ(r->error_address, c.address);
        std::vector<uint64_t> frames;
        for (const ReportFrame& f : r->frames) frames.push_back(f.address);
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(FindReport, ReadsAtMostItsLimitOfFrameLines) {
    std::string text = "Runtime error 216 at $0000000000001000\n";
    for (size_t i = 0; i < kMaxReportFrames + 5; ++i) text += "  $0000000000001000\n";
    std::optional<Report> r = find_report(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frames.size(), kMaxReportFrames);
    EXPECT_TRUE(r->cut_short);
    r = find_report("Runtime error 216 at $0000000000001000\n  $0000000000001000\n");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->cut_short);
}

TEST(FindReports, EveryReportWithItsLine) {
    const std::vector<Report> all = find_reports(
        "run 1\nRuntime error 216 at $0000000000001000\n  $0000000000001000\n  $0000000000002000\n"
        "run 2\r\nRuntime error 200 at $0000000000003000\r\n  $0000000000003000\r\n"
        "Runtime error 217 at $0000000000004000\n  $0000000000004000\n");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].line_number, 2u);
    EXPECT_EQ(all[0].frames.size(), 2u);
    EXPECT_EQ(all[1].line_number, 6u);
    EXPECT_EQ(all[1].error_number, 200u);
    EXPECT_EQ(all[2].line_number, 8u);
    EXPECT_EQ(all[2].error_address, 0x4000u);
    EXPECT_TRUE(find_reports("no report\n").empty());
}

TEST(FindReport, KeepsTheTextAsPrinted) {
    const std::optional<Report> r = find_report("x Runtime error 216 at $0000000000001000\nx   $0000000000001000\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first_line, "Runtime error 216 at $0000000000001000");
    EXPECT_EQ(r->frames[0].text, "$0000000000001000");
}

// --- the debug runner's log ---------------------------------------------------------

TEST(ReportText, AsWindowsToolsSaveIt) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string bytes, text;
    } cases[] = {
        {"UTF-8 as it is", "a\xC3\xA9\n"s, "a\xC3\xA9\n"s},
        {"UTF-8 marks dropped wherever they are",
         "\xEF\xBB\xBF"
         "a\n\xEF\xBB\xBF"
         "b"s,
         "a\nb"s},
        {"UTF-16LE with its mark",
         "\xFF\xFE"
         "a\0\xE9\0\n\0"s,
         "a\xC3\xA9\n"s},
        {"UTF-16BE with its mark", "\xFE\xFF\0a\0\n"s, "a\n"s},
        {"a pair of surrogates", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"s},
        {"a lone surrogate",
         "\xFF\xFE\x3D\xD8"
         "a\0"s,
         "\xEF\xBF\xBD"
         "a"s},
        {"an odd byte at the end is dropped",
         "\xFF\xFE"
         "a\0b"s,
         "a"s},
        {"UTF-16LE without a mark, by the head of a report", "R\0u\0n\0t\0i\0m\0e\0 \0e\0r\0r\0o\0r\0 \0"s,
         "Runtime error "s},
        {"UTF-16LE without a mark, by its zero bytes", "l\0o\0g\0\n\0"s, "log\n"s},
        {"a zero byte where UTF-16LE has a letter: no guess, NUL bytes stay", "a\0\0\0"s, "a\0\0\0"s},
        {"an odd size: no guess", "a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_text(c.bytes), c.text);
    }
}

TEST(ReportText, HeadsThatStartNoReport) {
    const std::string text =
        "Runtime error 216 at $0000000000001000\n  $0000000000001000\nRuntime error 216 at $00000000000010\n"
        "Runtime error 217 at $0000000000002000\n  $0000000000002000\nsee Runtime error above\n";
    const std::vector<Report> reports = find_reports(text);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(unread_heads(text, reports), (std::vector<size_t>{3, 6}));
}

TEST(RunnerLog, Records) {
    RunnerLog log;
    size_t bad = 0;
    std::string why;
    ASSERT_TRUE(
        parse_runner_log("# started\r\n"
                         "module 0x0000000140000000 0x6000 launcher.exe Z:\\t\\launcher.exe\r\n"
                         "module 0x00007FF812340000 0x1A000 wn_ek719.dll Z:\\Program Files\\x y\\wn_ek719.dll\n"
                         "\n"
                         "exception 0xc0000005 0x00007FF812341445 0x24\n"
                         "frame 0 0x00007FF812341445\nframe 1 0x0000000140001104\n"
                         "exit 0xd8\n",
                         &log, &bad, &why))
        << bad << ": " << why;
    ASSERT_EQ(log.modules.size(), 2u);
    EXPECT_EQ(log.modules[1].base, 0x7FF812340000u);
    EXPECT_EQ(log.modules[1].size, 0x1A000u);
    EXPECT_EQ(log.modules[1].name, "wn_ek719.dll");
    EXPECT_EQ(log.modules[1].path, "Z:\\Program Files\\x y\\wn_ek719.dll");
    EXPECT_TRUE(log.has_exception);
    EXPECT_EQ(log.exception_code, 0xC0000005u);
    EXPECT_EQ(log.exception_thread, 0x24u);
    EXPECT_EQ(log.frames, (std::vector<uint64_t>{0x7FF812341445, 0x140001104}));
    EXPECT_EQ(log.exit_status, 0xD8u);
}

TEST(RunnerLog, BadLines) {
    const std::pair<const char*, const char*> cases[] = {
        {"hello", "not a record"},
        {"module 0x1000", "module record without 0x hex base and size"},
        {"module 1000 0x10 a.dll p", "module record without 0x hex base and size"},
        {"module 0x1000 0x10", "module record without a name"},
        {"module 0x10000000000000000 0x10 a.dll p", "module record without 0x hex base and size"},
        {"module 0x1000 0xg a.dll p", "module record without 0x hex base and size"},
        {"exception 0xc0000005 0x1000", "exception record"},
        {"exception 0xc0000005 0x1000 0x1 extra", "exception record"},
        {"frame 1 0x1000", "frame records out of order"},
        {"frame x 0x1000", "frame record is not N ADDRESS"},
        {"frame 0", "frame record is not N ADDRESS"},
        {"exit", "exit record"},
        {" module 0x1000 0x10 a.dll p", "not a record"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        RunnerLog log;
        size_t bad = 0;
        std::string why;
        EXPECT_FALSE(parse_runner_log(std::string("# first\n") + line + "\n", &log, &bad, &why));
        EXPECT_EQ(bad, 2u);
        EXPECT_NE(why.find(reason), std::string::npos) << why;
    }
}

TEST(RunnerLog, FileNamesMatchWithoutCase) {
    EXPECT_TRUE(same_file_name("WN_EK719.DLL", "wn_ek719.dll"));
    EXPECT_FALSE(same_file_name("wn_ek719.dll", "wn_ek719.dl"));
    EXPECT_FALSE(same_file_name("wn_ek719.dll", "wn_ek718.dll"));
}

// --- checksums -------------------------------------------------------------------------

TEST(Sha256, KnownDigests) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 55, 56 and 64 bytes: where the length does or does not fit the last block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& [text, digest] : cases) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()), digest);
    }
}

TEST(Sums, Lines) {
    std::vector<SumEntry> entries;
    size_t bad = 0;
    const std::string digest(64, 'A');
    ASSERT_TRUE(parse_sums(digest + "  dist/wn_ek719.dll\r\n\n" + digest + " *launcher.exe\n", &entries, &bad));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].digest, std::string(64, 'a'));
    EXPECT_EQ(entries[0].name, "dist/wn_ek719.dll");
    EXPECT_EQ(entries[1].name, "launcher.exe");
    for (const std::string& line :
         {std::string(63, 'a') + "  x", digest + " x", digest + "  ", std::string(64, 'g') + "  x", digest + "\tx"}) {
        SCOPED_TRACE(line);
        entries.clear();
        EXPECT_FALSE(parse_sums("\n" + line + "\n", &entries, &bad));
        EXPECT_EQ(bad, 2u);
    }
}

// --- llvm-symbolizer's answer -------------------------------------------------------------

TEST(SymbolizerOutput, FramesPerLookup) {
    const char* output =
        R"({"Address":"0x13b2","ModuleName":"a.dll","Symbol":[{"Column":20,"FileName":"/s/chain.cpp","FunctionName":"read_key","Line":35},{"Column":3,"FileName":"/s/chain.cpp","FunctionName":"parse_section","Line":66}]})"
        "\n"
        R"({"Address":"0x18ce","ModuleName":"l.exe","Symbol":[{"Column":0,"FileName":"","FunctionName":"","Line":0}]})"
        "\n"
        R"({"Address":"0x10","Error":{"Message":"No such file or directory"},"ModuleName":"/x"})"
        "\n"
        R"({"Address":"0x20","ModuleName":"a.dll","Symbol":[{"FileName":7,"FunctionName":"f","Line":-3}]})"
        "\n";
    std::vector<std::vector<SourceFrame>> frames;
    ASSERT_TRUE(parse_symbolizer_output(output, 4, &frames));
    ASSERT_EQ(frames[0].size(), 2u);
    EXPECT_EQ(frames[0][0].function, "read_key");
    EXPECT_EQ(frames[0][0].line, 35u);
    EXPECT_EQ(frames[0][1].function, "parse_section");
    EXPECT_TRUE(frames[1].empty());
    EXPECT_TRUE(frames[2].empty());
    // Fields of the wrong type read as absent.
    ASSERT_EQ(frames[3].size(), 1u);
    EXPECT_EQ(frames[3][0].file, "");
    EXPECT_EQ(frames[3][0].line, 0u);
}

TEST(SymbolizerOutput, NotItsAnswer) {
    std::vector<std::vector<SourceFrame>> frames;
    EXPECT_FALSE(parse_symbolizer_output("not json\n", 1, &frames));
    EXPECT_FALSE(parse_symbolizer_output("[1,2]\n", 1, &frames));
    EXPECT_FALSE(parse_symbolizer_output("{}\n", 2, &frames));  // one answer short
    EXPECT_FALSE(parse_symbolizer_output(R"({"Symbol":[5]})"
                                         "\n",
                                         1, &frames));
}

TEST(SymbolizerInput, OneLinePerAddress) { EXPECT_EQ(symbolizer_input({0x13b1, 0}), "0x13b1\n0x0\n"); }

TEST(ValidUtf8, ReplacesWhatIsNot) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"caf\xe9", "caf\xef\xbf\xbd"},                                            // Latin-1
        {"\xc3", "\xef\xbf\xbd"},                                                  // cut short
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(valid_utf8(in), out) << in;
}

// --- base recovery ------------------------------------------------------------------------------

constexpr uint64_t kBase = 0x7FF812340000;

std::vector<Probe> probes(uint64_t fault, const std::vector<uint64_t>& returns) {
    std::vector<Probe> out = {{fault, Role::kFault}};
    for (uint64_t r : returns) out.push_back({r, Role::kReturn});
    return out;
}

TEST(RecoverBase, SmallModuleIsUnique) {
    TableCode code(0x1000, 0x3000, {0x1100, 0x1200}, {0x1205, 0x2005});
    const BaseRecovery r =
        recover_base(code, 0x8000, probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x2005, 0x140001000}));
    ASSERT_EQ(r.state, BaseState::kUnique);
    EXPECT_EQ(r.best[0].base, kBase);
    EXPECT_TRUE(r.best[0].fault_agrees);
    EXPECT_EQ(r.best[0].returns_agree, 2);
    EXPECT_EQ(r.best[0].disagree, 0);
}

TEST(RecoverBase, NeedsAReturnAddressAfterACall) {
    TableCode code(0x1000, 0x3000, {0x1100}, {0x1205});
    // The fault alone fits, but no return address follows a call.
    EXPECT_EQ(recover_base(code, 0x8000, probes(kBase + 0x1100, {kBase + 0x1300})).state, BaseState::kAbsent);
    EXPECT_EQ(recover_base(code, 0x8000, probes(kBase + 0x1100, {})).state, BaseState::kAbsent);
}

TEST(RecoverBase, FaultBetweenInstructionsRulesABaseOut) {
    TableCode code(0x1000, 0x3000, {0x1100}, {0x1205});
    const BaseRecovery r = recover_base(code, 0x8000, probes(kBase + 0x1101, {kBase + 0x1205}));
    EXPECT_EQ(r.state, BaseState::kAbsent);
    EXPECT_EQ(r.rejected, 1);
}

TEST(RecoverBase, MoreDisagreeingThanAgreeingRulesABaseOut) {
    TableCode code(0x1000, 0x3000, {}, {0x1205});
    const BaseRecovery r = recover_base(code, 0x8000, probes(0x10, {kBase + 0x1205, kBase + 0x1300, kBase + 0x1400}));
    EXPECT_EQ(r.state, BaseState::kAbsent);
}

TEST(RecoverBase, LargeModuleTiesAreAmbiguous) {
    // 256 KiB: an address has four places. Calls end at 0x11205 and 0x21205,
    // so the lone return address fits two bases equally well.
    TableCode code(0x1000, 0x40000, {}, {0x11205, 0x21205});
    const BaseRecovery r = recover_base(code, 0x40000, probes(0x10, {kBase + 0x21205}));
    ASSERT_EQ(r.state, BaseState::kAmbiguous);
    ASSERT_EQ(r.best.size(), 2u);
    EXPECT_EQ(r.best[0].base + r.best[1].base, 2 * kBase + 0x10000);
}

TEST(RecoverBase, SecondReturnAddressSettlesIt) {
    TableCode code(0x1000, 0x40000, {}, {0x11205, 0x21205, 0x23300});
    const BaseRecovery r = recover_base(code, 0x40000, probes(0x10, {kBase + 0x21205, kBase + 0x23300}));
    ASSERT_EQ(r.state, BaseState::kUnique);
    EXPECT_EQ(r.best[0].base, kBase);
    // At kBase + 64 KiB the second lands after no call: one agrees, one
    // disagrees, and that base comes next with its one.
    ASSERT_EQ(r.others.size(), 1u);
    EXPECT_EQ(r.others[0].base, kBase + 0x10000);
    EXPECT_EQ(r.others[0].returns_agree, 1);
    EXPECT_EQ(r.others[0].disagree, 1);
}

TEST(RecoverBase, DisagreeingAddressesBreakNoTie) {
    // Fault and first return address fit kBase and kBase + 64 KiB alike; the
    // second return address lands outside the code at kBase, after no call
    // at the other. A junk line does just that at the true base, so it
    // cannot pick one.
    TableCode code(0x1000, 0x30000, {0x11100, 0x21100}, {0x11205, 0x21205});
    const BaseRecovery r = recover_base(code, 0x40000, probes(kBase + 0x21100, {kBase + 0x21205, kBase + 0x3F000}));
    ASSERT_EQ(r.state, BaseState::kAmbiguous);
    ASSERT_EQ(r.best.size(), 2u);
    EXPECT_EQ(r.best[0].base, kBase);
    EXPECT_EQ(r.best[1].disagree, 1);
}

TEST(RecoverBase, JunkThatOutvotesTheTrueBaseMakesNoWinner) {
    // At kBase: one true return address (0x1205) and two junk lines at
    // function starts, after no call: outvoted. At kBase + 64 KiB one junk
    // line lands after a call by chance and the others outside the code.
    TableCode code(0x1000, 0x30000, {}, {0x1205, 0x21000});
    const std::vector<Probe> p = probes(0x10, {kBase + 0x1205, kBase + 0x31000, kBase + 0x2000});
    const BaseRecovery r = recover_base(code, 0x40000, p);
    ASSERT_EQ(r.state, BaseState::kAmbiguous);
    EXPECT_EQ(r.tied, 2u);
    EXPECT_EQ(r.outvoted, 1);
    EXPECT_EQ(r.best[0].base, kBase + 0x10000);  // the kept one first
    EXPECT_EQ(r.best[1].base, kBase);
    // Alone, the outvoted base is no winner either.
    TableCode alone(0x1000, 0x30000, {}, {0x1205});
    EXPECT_EQ(recover_base(alone, 0x40000, p).state, BaseState::kAbsent);
}

TEST(RecoverBase, FunctionStartsExplainLinesButMakeNoCandidate) {
    // At kBase one return address follows a call and two junk lines are
    // function starts (function pointers); at kBase + 64 KiB both junk lines
    // land after calls by chance. The function starts tell the true base.
    TableCode code(0x1000, 0x30000, {}, {0x1205, 0x13000, 0x14000});
    code.function_starts = {0x23000, 0x24000};
    const BaseRecovery r =
        recover_base(code, 0x40000, probes(0x10, {kBase + 0x1205, kBase + 0x23000, kBase + 0x24000}));
    ASSERT_EQ(r.state, BaseState::kUnique);
    EXPECT_EQ(r.best[0].base, kBase);
    EXPECT_EQ(r.best[0].returns_agree, 1);
    EXPECT_EQ(r.best[0].at_function_start, 2);
    // Function starts alone make no base.
    TableCode starts_only(0x1000, 0x30000, {}, {0x1205});
    starts_only.function_starts = {0x23000, 0x24000};
    EXPECT_EQ(recover_base(starts_only, 0x40000, probes(0x10, {kBase + 0x23000, kBase + 0x24000})).state,
              BaseState::kAbsent);
}

TEST(RecoverBase, OnlyWhereAUserModeImageCanLoad) {
    TableCode code(0x1000, 0x3000, {}, {0x1205});
    // The image must lie above the first 64 KiB and end below 0x7FFF'FFFF'0000.
    const std::pair<uint64_t, BaseState> cases[] = {
        {0x1205, BaseState::kAbsent},                   // base 0
        {0x11205, BaseState::kUnique},                  // base 64 KiB
        {0x7FFFFFFE0000 + 0x1205, BaseState::kAbsent},  // the image would end above the top
        {0x7FFFFFFE0000 - 0x10000 + 0x1205, BaseState::kUnique},
        {0x72622F6F6D651205, BaseState::kAbsent},  // far above user space
        {0xFFFFF80000001205, BaseState::kAbsent},  // kernel space
    };
    for (const auto& [address, state] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(recover_base(code, 0x18000, probes(0x10, {address})).state, state);
    }
    EXPECT_TRUE(base_possible(0x10000, 0x1000));
    EXPECT_FALSE(base_possible(0, 0x1000));
    EXPECT_FALSE(base_possible(0x7FFFFFFE0000, 0x10001));
    EXPECT_TRUE(base_possible(0x7FFFFFFE0000, 0x10000));
    EXPECT_FALSE(base_possible(0x10000, ~uint64_t{0}));
    EXPECT_FALSE(in_user_space(0xFFFF));
    EXPECT_FALSE(in_user_space(kUserTop));
    EXPECT_TRUE(in_user_space(kUserTop - 1));
}

TEST(RecoverBase, ManyTiedBasesAreCountedNotAllListed) {
    TableCode code(0x1000, 0x3000, {}, {0x1205});
    std::vector<uint64_t> returns;
    for (uint64_t i = 0; i < 40; ++i) returns.push_back(kBase + 0x100000 * i + 0x1205);
    const BaseRecovery r = recover_base(code, 0x8000, probes(0x10, returns));
    ASSERT_EQ(r.state, BaseState::kAmbiguous);
    EXPECT_EQ(r.tied, 40u);
    EXPECT_EQ(r.best.size(), kMaxListedBases);
}

TEST(ChooseBases, TheWeakerOfTwoOverlappingModulesGivesWay) {
    // Module A fits kBase with three return addresses. Module B fits kBase
    // best by chance (two agree, one not), and kBase - 1 MiB with one.
    TableCode a(0x1000, 0x3000, {0x1100}, {0x1205, 0x2005, 0x2805});
    TableCode b(0x1000, 0x3000, {0x1100}, {0x1205, 0x2005});
    const std::vector<Probe> p =
        probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x2005, kBase + 0x2805, kBase - 0x100000 + 0x2005});
    std::vector<ModuleFit> fits = {{0x8000, recover_base(a, 0x8000, p), &a, &p},
                                   {0x8000, recover_base(b, 0x8000, p), &b, &p}};
    ASSERT_EQ(fits[1].recovery.state, BaseState::kUnique);
    ASSERT_EQ(fits[1].recovery.best[0].base, kBase);
    choose_bases(&fits);
    ASSERT_EQ(fits[0].recovery.state, BaseState::kUnique);
    EXPECT_EQ(fits[0].recovery.best[0].base, kBase);
    ASSERT_EQ(fits[1].recovery.state, BaseState::kUnique);
    EXPECT_EQ(fits[1].recovery.best[0].base, kBase - 0x100000);
}

TEST(ChooseBases, EqualModulesOverEachOtherAreBothAmbiguous) {
    // Two files of the same code: the report cannot tell which one ran.
    TableCode a(0x1000, 0x3000, {}, {0x2005});
    const std::vector<Probe> p = probes(0x10, {kBase + 0x2005});
    std::vector<ModuleFit> fits = {{0x8000, recover_base(a, 0x8000, p), &a, &p},
                                   {0x8000, recover_base(a, 0x8000, p), &a, &p}};
    choose_bases(&fits);
    EXPECT_EQ(fits[0].recovery.state, BaseState::kAmbiguous);
    EXPECT_EQ(fits[0].recovery.clash, 1);
    EXPECT_EQ(fits[1].recovery.state, BaseState::kAmbiguous);
    EXPECT_EQ(fits[1].recovery.clash, 0);
}

}  // namespace
}  // namespace symbolize
