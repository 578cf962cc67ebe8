// The argument vector's copies and its use of memory.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "argument_fixture.h"
#include "fake_memory.h"
#include "launcher/arguments.h"
#include "launcher/memory.h"

namespace {

using Arguments = ArgumentVectorTest;

// Gives the copy's text and releases it; "<null>" for no copy.
std::string copy_text(int32_t n) {
    char* copy = argument_copy(n);
    if (copy == nullptr) return "<null>";
    std::string text(copy);
    mem_free(copy);
    return text;
}

TEST_F(Arguments, CopyByIndex) {
    argument_setup_from("C:\\l.exe", "x one two three");
    ASSERT_EQ(argument_count(), 3);
    EXPECT_EQ(copy_text(0), "C:\\l.exe");
    EXPECT_EQ(copy_text(1), "one");
    EXPECT_EQ(copy_text(2), "two");
    EXPECT_EQ(copy_text(3), "three");
    for (int32_t n : {4, 5, 1000, INT32_MAX, -1, -2, INT32_MIN}) {
        EXPECT_EQ(copy_text(n), "<null>") << "argument " << n;
    }
}

TEST_F(Arguments, ModulePathIsArgumentZeroWhateverTheProgramToken) {
    argument_setup_from("C:\\l.exe", "\"D:\\other.exe\" a");
    EXPECT_EQ(copy_text(0), "C:\\l.exe");
}

TEST_F(Arguments, ModulePathCutTo255Bytes) {
    struct Row {
        size_t path_length;
        size_t copy_length;
    };
    for (const Row& row : {Row{254, 254}, Row{255, 255}, Row{256, 255}, Row{300, 255}}) {
        SCOPED_TRACE("path of " + std::to_string(row.path_length) + " bytes");
        std::string path(row.path_length, 'p');
        for (size_t i = 0; i < path.size(); ++i) path[i] = static_cast<char>('a' + i % 26);
        argument_setup_from(path.c_str(), "x a");
        EXPECT_EQ(copy_text(0), path.substr(0, row.copy_length));
        argument_release();
    }
}

TEST_F(Arguments, NothingButEmptyWithoutTokens) {
    for (const char* line : {"", "   ", "\t\x01"}) {
        SCOPED_TRACE(std::string("command line of ") + std::to_string(strlen(line)) + " bytes");
        argument_setup_from("C:\\l.exe", line);
        EXPECT_EQ(argument_count(), -1);
        for (int32_t n : {0, 1, -1}) EXPECT_EQ(copy_text(n), "<null>") << "argument " << n;
        argument_release();
    }
}

TEST_F(Arguments, EmptyModulePathGivesNoCopy) {
    argument_setup_from("", "x a");
    EXPECT_EQ(copy_text(0), "<null>");
    EXPECT_EQ(copy_text(1), "a");
}

TEST_F(Arguments, EmptyArgumentTakesNoStorage) {
    argument_setup_from("C:\\l.exe", "x \"\" '' y");
    ASSERT_EQ(argument_count(), 3);
    const size_t before = memory_counts.allocations;
    EXPECT_EQ(argument_copy(1), nullptr);
    EXPECT_EQ(argument_copy(2), nullptr);
    EXPECT_EQ(memory_counts.allocations, before);
    EXPECT_EQ(copy_text(3), "y");
}

TEST_F(Arguments, CopiesAreIndependentBlocks) {
    argument_setup_from("C:\\l.exe", "x abc");
    char* first = argument_copy(1);
    char* second = argument_copy(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    first[0] = 'Z';
    EXPECT_STREQ(second, "abc");
    mem_free(first);
    EXPECT_EQ(copy_text(1), "abc") << "a copy changed the vector";
    mem_free(second);
}

TEST_F(Arguments, CopyOutlivesTheVector) {
    argument_setup_from("C:\\l.exe", "x abc");
    char* copy = argument_copy(1);
    argument_release();
    EXPECT_EQ(memory_counts.live, 1);
    EXPECT_STREQ(copy, "abc");
    mem_free(copy);
}

TEST_F(Arguments, OneAllocationPerCopy) {
    argument_setup_from("C:\\l.exe", "x abc");
    const size_t before = memory_counts.allocations;
    char* copy = argument_copy(1);
    EXPECT_EQ(memory_counts.allocations, before + 1);
    mem_free(copy);
}

// The vector may take its own fixed blocks (texts and entry table) and, on
// top, at most one block per token; argument_release gives every one back.
TEST_F(Arguments, SetupAllocatesAtMostOneBlockPerToken) {
    for (size_t tokens : {0, 1, 2, 8, 9, 17, 100, 5000}) {
        SCOPED_TRACE(std::to_string(tokens) + " tokens");
        std::string line;
        for (size_t i = 0; i < tokens; ++i) line += (i == 0 ? "prog" : " t" + std::to_string(i));
        reset_memory_counts();
        argument_setup_from("C:\\l.exe", line.c_str());
        EXPECT_EQ(argument_count(), static_cast<int32_t>(tokens) - 1);
        EXPECT_LE(memory_counts.allocations, tokens + 2);
        if (tokens > 1) {
            EXPECT_EQ(copy_text(static_cast<int32_t>(tokens) - 1), "t" + std::to_string(tokens - 1));
        }
        argument_release();
        EXPECT_EQ(memory_counts.live, 0);
    }
}

TEST_F(Arguments, ReleaseWithoutSetupIsHarmless) {
    argument_release();
    EXPECT_EQ(memory_counts.live, 0);
    EXPECT_EQ(copy_text(0), "<null>");
}

}  // namespace
