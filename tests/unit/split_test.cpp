// Splitting of command lines, checked two ways for every row: the tokens the
// splitter gives (the program token included), and what the argument vector
// then reports (count, and the copy of every argument).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_memory.h"
#include "launcher/arguments.h"
#include "launcher/memory.h"
#include "launcher/cmdline.h"

namespace {

using Tokens = std::vector<std::string>;

struct SplitRow {
    std::string line;  // the whole command line, program token included
    Tokens tokens;     // every token, token 0 first
};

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

Tokens split(const std::string& line) {
    std::vector<unsigned char> out(line.size() + 1);
    Tokens tokens;
    const unsigned char* p = skip_blanks(reinterpret_cast<const unsigned char*>(line.c_str()));
    while (*p != 0) {
        size_t kept = 0;
        p = skip_blanks(scan_token(p, out.data(), &kept));
        tokens.emplace_back(reinterpret_cast<const char*>(out.data()), kept);
    }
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

class Splitting : public ::testing::Test {
protected:
    void SetUp() override { reset_memory_counts(); }
    void TearDown() override {
        argument_release();
        EXPECT_EQ(memory_counts.live, 0) << "blocks left after argument_release";
    }

    void check(const std::vector<SplitRow>& rows) {
        for (const SplitRow& row : rows) {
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

TEST_F(Splitting, Blanks) {
    check({
        {"x a b", {"x", "a", "b"}},
        {"x   a \t\t b", {"x", "a", "b"}},
        {"   x a", {"x", "a"}},
        {"x a   ", {"x", "a"}},
        {"x\ty", {"x", "y"}},
        {"x\r\ny\n", {"x", "y"}},
        {"x\x0B\x0C" "a", {"x", "a"}},
        {"x\x1F" "a\x20" "b", {"x", "a", "b"}},
        {"", {}},
        {"   ", {}},
        {"\t\r\n", {}},
    });
}

TEST_F(Splitting, DoubleQuotes) {
    check({
        {"x \"a b\" c", {"x", "a b", "c"}},
        {"x a\"b c\"d", {"x", "ab cd"}},
        {"x \"a b\"c d", {"x", "a bc", "d"}},
        {"x \"\ta\nb \"", {"x", "\ta\nb "}},
        {"x \"\" y", {"x", "", "y"}},
        {"x \"\"", {"x", ""}},
        {"x \"a\"\"\"b\"", {"x", "ab"}},
    });
}

TEST_F(Splitting, SingleQuotes) {
    check({
        {"x 'a b' c", {"x", "a b", "c"}},
        {"x a'b c'd", {"x", "ab cd"}},
        {"x '' y", {"x", "", "y"}},
        {"x ''", {"x", ""}},
        {"x 'it''s'", {"x", "its"}},
        {"x ' a\t'", {"x", " a\t"}},
    });
}

TEST_F(Splitting, DoubledQuotes) {
    check({
        {"x a\"\"b", {"x", "ab"}},
        {"x a''b", {"x", "ab"}},
        {"x \"abc\"\"def\"", {"x", "abcdef"}},
        {"x \"a \"\" b\"", {"x", "a  b"}},
        {"x \"\"\"a b\"\"\"", {"x", "a b"}},
        {"x '''a b'''", {"x", "a b"}},
        // A pair neither opens nor closes: the blank still separates.
        {"x a\"\" b", {"x", "a", "b"}},
        {"x \"\"\"\"", {"x", ""}},
        {"x \"\"\"", {"x", ""}},
        {"x \"\"\"\" \"\"", {"x", "", ""}},
    });
}

TEST_F(Splitting, MixedKinds) {
    check({
        {"x \"it's\"", {"x", "it's"}},
        {"x 'say \"hi\"'", {"x", "say \"hi\""}},
        {"x '\"\"'", {"x", "\"\""}},
        {"x \"''\"", {"x", "''"}},
        {"x \"a'b\" 'c\"d'", {"x", "a'b", "c\"d"}},
        {"x \"a\"'b'c", {"x", "abc"}},
        {"x \"a'\"b' c'", {"x", "a'b c"}},
    });
}

TEST_F(Splitting, UnclosedQuotes) {
    check({
        {"x \"a b", {"x", "a b"}},
        {"x \"", {"x", ""}},
        {"x '", {"x", ""}},
        {"x 'a  b  ", {"x", "a  b  "}},
        {"x \"a b  c\t", {"x", "a b  c\t"}},
        {"x a \"b c", {"x", "a", "b c"}},
        {"x \"a 'b c", {"x", "a 'b c"}},
    });
}

TEST_F(Splitting, NoEscapeCharacter) {
    check({
        {"x a\\\"b", {"x", "a\\b"}},
        {"x \\\\server\\share", {"x", "\\\\server\\share"}},
        {"x \"C:\\Data Files\\\" y", {"x", "C:\\Data Files\\", "y"}},
        {"x a\\ b", {"x", "a\\", "b"}},
        {"x \\'a b'", {"x", "\\a b"}},
    });
}

TEST_F(Splitting, ControlAndHighBytes) {
    check({
        {"x a\x01" "b", {"x", "a", "b"}},
        {"x \"a\x01" "b\"", {"x", "a\x01" "b"}},
        {"x a\x7F" "b", {"x", "a\x7F" "b"}},
        {"x \x80\xFF", {"x", "\x80\xFF"}},
        {"x \x80 \xFF", {"x", "\x80", "\xFF"}},
        {"x \xA0\xE9\xFE", {"x", "\xA0\xE9\xFE"}},
        {"\xFF \x7F", {"\xFF", "\x7F"}},
    });
}

TEST_F(Splitting, ProgramToken) {
    check({
        {"\"D:\\Program Files\\l.exe\" y", {"D:\\Program Files\\l.exe", "y"}},
        {"D:\\Program Files\\l.exe y", {"D:\\Program", "Files\\l.exe", "y"}},
        {"x\"y a", {"xy a"}},
        {"'x y' z", {"x y", "z"}},
        {"\"\" a", {"", "a"}},
        {"x", {"x"}},
        {"  x  ", {"x"}},
        {"x\"\"y a", {"xy", "a"}},
    });
}

// Each row of the edge-case table: the whole line, the argument count and
// argument 1 (empty stands for the empty argument as well as for none).
TEST_F(Splitting, ArgumentCountAndArgumentOne) {
    struct Row {
        std::string line;
        int32_t count;
        std::string argument_one;
    };
    const Row rows[] = {
        {"x a b", 2, "a"},
        {"x \"a b\" c", 2, "a b"},
        {"x a\"b c\"d", 1, "ab cd"},
        {"x \"a b\"c d", 2, "a bc"},
        {"x \"\"", 1, ""},
        {"x \"\" y", 2, ""},
        {"x a\"\"b", 1, "ab"},
        {"x \"abc\"\"def\"", 1, "abcdef"},
        {"x \"a \"\" b\"", 1, "a  b"},
        {"x 'it''s'", 1, "its"},
        {"x \"it's\"", 1, "it's"},
        {"x 'say \"hi\"'", 1, "say \"hi\""},
        {"x '\"\"'", 1, "\"\""},
        {"x \"\"\"a b\"\"\"", 1, "a b"},
        {"x \"a b", 1, "a b"},
        {"x \"", 1, ""},
        {"x a\\\"b", 1, "a\\b"},
        {"x\ty", 1, "y"},
        {"x a\x01" "b", 2, "a"},
        {"x \x80\xFF", 1, "\x80\xFF"},
        {"x a   ", 1, "a"},
        {"", -1, ""},
        {"   ", -1, ""},
        {"x\"y a", 0, ""},
        {"\"D:\\Program Files\\l.exe\" y", 1, "y"},
        {"D:\\Program Files\\l.exe y", 2, "Files\\l.exe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("command line " + printable(row.line));
        argument_setup_from(kModulePath, row.line.c_str());
        EXPECT_EQ(argument_count(), row.count);
        EXPECT_EQ(take_copy(1), row.argument_one);
        argument_release();
    }
    // The second argument of the empty-first row.
    argument_setup_from(kModulePath, "x \"\" y");
    EXPECT_EQ(take_copy(2), "y");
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
