// Splitting of command lines, checked two ways for every row of the shared
// table (tests/cmdline_rows.txt): the tokens the splitter gives (the program
// token included), and what the argument vector then reports (count, and the
// copy of every argument).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "argument_fixture.h"
#include "cmdline_rows.h"
#include "fake_memory.h"
#include "launcher/arguments.h"
#include "launcher/memory.h"
#include "launcher/cmdline.h"

namespace {

using Tokens = std::vector<std::string>;

const char kModulePath[] = "C:\\Tools\\launcher.exe";

std::string printable(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "[";
    for (unsigned char c : bytes) {
        if (c >= 0x21 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out + "]";
}

// The tokens of the launcher's own walk over the line, each scanned into the
// same scratch buffer.
Tokens split(const std::string& line) {
    std::vector<unsigned char> out(line.size() + 1);
    Tokens tokens;
    for_each_token(reinterpret_cast<const unsigned char*>(line.c_str()), out.data(),
                   [&tokens](unsigned char* token, size_t kept) {
                       tokens.emplace_back(reinterpret_cast<const char*>(token), kept);
                       return token;
                   });
    return tokens;
}

// The text of a copy, which the caller owns; null stands for the empty text.
std::string take_copy(int32_t n) {
    char* copy = argument_copy(n);
    if (copy == nullptr) return std::string();
    std::string text(copy);
    EXPECT_FALSE(text.empty()) << "an empty argument must come back as null";
    mem_free(copy);
    return text;
}

class Splitting : public ArgumentVectorTest {
protected:
    void check(const std::vector<cmdline_rows::Row>& rows) {
        for (const cmdline_rows::Row& row : rows) {
            SCOPED_TRACE("command line " + printable(row.line));
            EXPECT_EQ(split(row.line), row.tokens);

            argument_setup_from(kModulePath, row.line.c_str());
            const int32_t count = static_cast<int32_t>(row.tokens.size()) - 1;
            EXPECT_EQ(argument_count(), count);
            for (int32_t n = 1; n <= count; ++n) {
                EXPECT_EQ(take_copy(n), row.tokens[n]) << "argument " << n;
            }
            EXPECT_EQ(take_copy(count + 1), "");
            argument_release();
            EXPECT_EQ(memory_counts.live, 0);
        }
    }
};

}  // namespace

namespace cmdline_rows {
// A family shows as its name in the test output.
void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }
}  // namespace cmdline_rows

namespace {

// One test per family of the shared table of command lines.
class SplitTable : public Splitting, public ::testing::WithParamInterface<cmdline_rows::Family> {};

TEST_P(SplitTable, Rows) { check(GetParam().rows); }

INSTANTIATE_TEST_SUITE_P(Family, SplitTable, ::testing::ValuesIn(cmdline_rows::load(CMDLINE_ROWS)),
                         [](const ::testing::TestParamInfo<cmdline_rows::Family>& info) { return info.param.name; });

// The table's reader: what a row's fields decode to, and that a malformed
// line is refused rather than read as some other row.
TEST(CmdlineRowsReader, DecodesFields) {
    std::string error;
    const std::vector<cmdline_rows::Family> families = cmdline_rows::parse(
        "# comment\n"
        "[One]\n"
        "<x %22a%09b%22 %3C%3E%25> -> <x> <a%09b> <%3C%3E%25>\n"
        "\n"
        "[Two]\n"
        "<> ->\n"
        "< y  > -> <y> <>\n",
        &error);
    ASSERT_EQ(families.size(), 2u) << error;
    EXPECT_EQ(families[0].name, "One");
    ASSERT_EQ(families[0].rows.size(), 1u);
    EXPECT_EQ(families[0].rows[0].line, "x \"a\tb\" <>%");
    EXPECT_EQ(families[0].rows[0].tokens, (Tokens{"x", "a\tb", "<>%"}));
    ASSERT_EQ(families[1].rows.size(), 2u);
    EXPECT_EQ(families[1].rows[0].line, "");
    EXPECT_EQ(families[1].rows[0].tokens, Tokens{});
    EXPECT_EQ(families[1].rows[1].line, " y  ");
    EXPECT_EQ(families[1].rows[1].tokens, (Tokens{"y", ""}));
}

TEST(CmdlineRowsReader, RefusesMalformedLines) {
    const char* const bad[] = {
        "<x> -> <x>\n",         // a row before any family
        "[F]\n<x> <x>\n",       // no arrow
        "[F]\n<x> -> <x\n",     // field not closed
        "[F]\n<x> -> <x> y\n",  // text outside the brackets
        "[F]\n<x%4> -> <x>\n",  // % without two hex digits
        "[F]\n<x%g0> -> <x>\n",
        "[F]\n",  // a family without rows
        "",
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_TRUE(cmdline_rows::parse(text, &error).empty()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Every line of up to six bytes over the bytes that matter to the rules:
// each token the splitter finds must come back from the vector intact, and
// the vector's one block of texts must hold them all (AddressSanitizer
// watches its end).
TEST_F(Splitting, EveryShortLineFitsTheVector) {
    const char kAlphabet[] = {'a', ' ', '"', '\'', '\x01', '\\'};
    const size_t kKinds = sizeof kAlphabet;
    for (size_t length = 0; length <= 6; ++length) {
        size_t combinations = 1;
        for (size_t i = 0; i < length; ++i) combinations *= kKinds;
        for (size_t k = 0; k < combinations; ++k) {
            std::string line;
            for (size_t i = 0, rest = k; i < length; ++i, rest /= kKinds) line += kAlphabet[rest % kKinds];
            const Tokens tokens = split(line);
            argument_setup_from(kModulePath, line.c_str());
            ASSERT_EQ(argument_count(), static_cast<int32_t>(tokens.size()) - 1) << printable(line);
            for (size_t n = 1; n < tokens.size(); ++n) {
                ASSERT_EQ(take_copy(static_cast<int32_t>(n)), tokens[n]) << printable(line);
            }
            argument_release();
            ASSERT_EQ(memory_counts.live, 0);
        }
    }
}

}  // namespace
