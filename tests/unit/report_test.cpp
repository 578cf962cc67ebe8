// The error report's text, the frame-chain walk, and how the report reaches
// the handle through the stream.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "faults/report.h"
#include "frame_chain.h"
#include "launcher/streams.h"
#include "recording_sink.h"

namespace {

using Sizes = std::vector<size_t>;
using Addresses = std::vector<uint64_t>;

Addresses recorded(const FrameLines& lines) { return Addresses(lines.address, lines.address + lines.count); }

Addresses expected_returns(size_t first, size_t n) {
    Addresses out;
    for (size_t i = first; i < first + n; ++i) out.push_back(FrameChain::return_address(i));
    return out;
}

TEST(FormatDecimal, Values) {
    struct Row {
        uint32_t value;
        const char* text;
    };
    for (const Row& row : {Row{0, "0"}, Row{7, "7"}, Row{10, "10"}, Row{200, "200"}, Row{218, "218"},
                           Row{65535, "65535"}, Row{UINT32_MAX, "4294967295"}}) {
        char out[16];
        memset(out, '#', sizeof out);
        const size_t n = format_decimal(row.value, out);
        EXPECT_EQ(std::string(out, n), row.text) << row.value;
        EXPECT_EQ(out[n], '#') << "wrote past its digits for " << row.value;
    }
}

TEST(FormatHex16, Values) {
    struct Row {
        uint64_t value;
        const char* text;
    };
    for (const Row& row :
         {Row{0, "0000000000000000"}, Row{0x140001000u, "0000000140001000"}, Row{UINT64_MAX, "FFFFFFFFFFFFFFFF"},
          Row{0xabcdefu, "0000000000ABCDEF"}, Row{0x0123456789ABCDEFu, "0123456789ABCDEF"},
          Row{0x8000000000000000u, "8000000000000000"}}) {
        char out[17];
        memset(out, '#', sizeof out);
        format_hex16(row.value, out);
        EXPECT_EQ(std::string(out, 16), row.text);
        EXPECT_EQ(out[16], '#') << "wrote a 17th byte";
    }
}

// --- frame walk -------------------------------------------------------------

bool any_frame(uint64_t) { return true; }

class FrameWalk : public ::testing::Test {
protected:
    std::unique_ptr<FrameLines> lines = std::make_unique<FrameLines>();
};

TEST_F(FrameWalk, ChainEndingWithCallerZero) {
    FrameChain chain(5);
    chain.link_upwards(5);
    chain.forbid(5);
    walk_frame_chain(chain.frame(0), lines.get(), any_frame);
    EXPECT_EQ(recorded(*lines), expected_returns(0, 5));
}

TEST_F(FrameWalk, StartFrameZeroGivesNothing) {
    lines->count = 99;
    walk_frame_chain(0, lines.get(), any_frame);
    EXPECT_EQ(static_cast<uint32_t>(lines->count), 0u);
}

TEST_F(FrameWalk, ReturnAddressZeroStopsWithoutItsLine) {
    for (size_t zero_at : {0, 1, 3}) {
        SCOPED_TRACE("return address 0 in frame " + std::to_string(zero_at));
        FrameChain chain(6);
        chain.link_upwards(6);
        chain.set(zero_at, chain.frame(zero_at + 1), 0);
        chain.forbid(zero_at + 1);
        walk_frame_chain(chain.frame(0), lines.get(), any_frame);
        EXPECT_EQ(recorded(*lines), expected_returns(0, zero_at));
    }
}

TEST_F(FrameWalk, DownwardsChainStopsAtOnce) {
    FrameChain chain(4);
    chain.set(3, chain.frame(1), FrameChain::return_address(3));
    chain.set(1, chain.frame(0), FrameChain::return_address(1));
    chain.forbid(0, 3);  // frame 1 lies below frame 3 and is never read
    walk_frame_chain(chain.frame(3), lines.get(), any_frame);
    EXPECT_EQ(recorded(*lines), expected_returns(3, 1));
}

TEST_F(FrameWalk, CircularChainStopsWhereItTurns) {
    FrameChain chain(3);
    chain.link_upwards(3);
    chain.set(2, chain.frame(0), FrameChain::return_address(2));
    walk_frame_chain(chain.frame(0), lines.get(), any_frame);
    EXPECT_EQ(recorded(*lines), expected_returns(0, 3));
}

TEST_F(FrameWalk, FrameNamingItselfStopsAfterItsLine) {
    FrameChain chain(1);
    chain.set(0, chain.frame(0), FrameChain::return_address(0));
    walk_frame_chain(chain.frame(0), lines.get(), any_frame);
    EXPECT_EQ(recorded(*lines), expected_returns(0, 1));
}

// The frame the walk may not read (a guard page, say) ends it as an
// unreadable frame would: its line is not written, and it is never read.
uint64_t refused_frame = 0;
bool all_but_refused(uint64_t frame) { return frame != refused_frame; }

TEST_F(FrameWalk, RefusedFrameEndsTheWalkUnread) {
    for (size_t refused : {0, 1, 4}) {
        SCOPED_TRACE("frame " + std::to_string(refused) + " refused");
        FrameChain chain(6);
        chain.link_upwards(6);
        chain.forbid(refused);
        refused_frame = chain.frame(refused);
        walk_frame_chain(chain.frame(0), lines.get(), all_but_refused);
        EXPECT_EQ(recorded(*lines), expected_returns(0, refused));
    }
}

TEST_F(FrameWalk, LongChainsRecordAtMost257) {
    struct Row {
        size_t frames;
        size_t lines;
    };
    for (const Row& row : {Row{20, 20}, Row{256, 256}, Row{257, 257}, Row{258, 257}, Row{300, 257}}) {
        SCOPED_TRACE(std::to_string(row.frames) + " frames");
        FrameChain chain(row.frames);
        chain.link_upwards(row.frames);
        chain.forbid(row.lines);  // the walk reads no frame past its last line
        walk_frame_chain(chain.frame(0), lines.get(), any_frame);
        EXPECT_EQ(recorded(*lines), expected_returns(0, row.lines));
    }
}

// --- the report through the stream ---------------------------------------------

void* const kHandle = reinterpret_cast<void*>(0x77);
const uint64_t kAddress = 0x140001000u;

std::string frame_line(uint64_t address) {
    char hex[16];
    format_hex16(address, hex);
    return "  $" + std::string(hex, 16) + "\r\n";
}

class Report : public ::testing::Test {
protected:
    void SetUp() override { reset_streams_for_test(); }
    void TearDown() override { io_error_state = 0; }

    std::unique_ptr<FrameLines> lines = std::make_unique<FrameLines>();

    void record(size_t n) {
        lines->count = static_cast<uint32_t>(n);
        for (size_t i = 0; i < n; ++i) lines->address[i] = FrameChain::return_address(i);
    }

    // The report as the termination sequence writes it: report, then flush.
    void write(bool char_device, uint16_t number = 216) {
        TextStream stream{};
        stream_open(&stream, kHandle, char_device);
        write_error_report(&stream, number, kAddress, lines.get(), char_device);
        stream_flush(&stream);
    }

    std::string expected(uint16_t number, size_t frame_lines) const {
        std::string text = "Runtime error " + std::to_string(number) + " at $0000000140001000\r\n";
        text += frame_line(kAddress);
        for (size_t i = 0; i < frame_lines; ++i) text += frame_line(FrameChain::return_address(i));
        return text + "\r\n";
    }
};

TEST_F(Report, ExactBytes) {
    record(2);
    write(false);
    EXPECT_EQ(sink.received,
              "Runtime error 216 at $0000000140001000\r\n"
              "  $0000000140001000\r\n"
              "  $0000000140001000\r\n"
              "  $0000000140001010\r\n"
              "\r\n");
}

TEST_F(Report, NoFramesGivesThreeLines) {
    record(0);
    write(false, 203);
    EXPECT_EQ(sink.received, "Runtime error 203 at $0000000140001000\r\n  $0000000140001000\r\n\r\n");
}

TEST_F(Report, OneWritePerLineOnCharacterDevice) {
    record(3);
    write(true);
    EXPECT_EQ(sink.call_sizes(), Sizes({40, 21, 21, 21, 21, 2}));
    EXPECT_EQ(sink.received, expected(216, 3));
    for (const SinkCall& call : sink.calls) EXPECT_EQ(call.handle, kHandle);
}

TEST_F(Report, FullBuffersThenTheRestOnAFile) {
    record(20);
    write(false);
    // 40 + 21 + 20 * 21 + 2 = 483 bytes.
    EXPECT_EQ(sink.call_sizes(), Sizes({256, 227}));
    EXPECT_EQ(sink.received, expected(216, 20));
}

TEST_F(Report, FrameLineLimits) {
    struct Row {
        size_t recorded;
        bool char_device;
        size_t shown;
    };
    const Row rows[] = {
        {8, true, 8},   {9, true, 9},    {10, true, 9},     {20, true, 9},
        {257, true, 9}, {20, false, 20}, {256, false, 256}, {257, false, 257},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.recorded) + (row.char_device ? " lines, console" : " lines, file"));
        reset_streams_for_test();
        record(row.recorded);
        write(row.char_device);
        EXPECT_EQ(sink.received, expected(216, row.shown));
    }
}

TEST_F(Report, WalkOf300FramesShows257) {
    FrameChain chain(300);
    chain.link_upwards(300);
    walk_frame_chain(chain.frame(0), lines.get(), any_frame);
    write(false);
    EXPECT_EQ(sink.received, expected(216, 257));
    EXPECT_EQ(sink.received.size(), 40u + 21u * 258u + 2u);

    reset_streams_for_test();
    write(true);
    EXPECT_EQ(sink.received, expected(216, 9));
    EXPECT_EQ(sink.calls.size(), 1u + 1u + 9u + 1u);
}

TEST_F(Report, NumberWrittenInDecimal) {
    for (uint16_t number : {200, 207, 218, 7, 65535}) {
        reset_streams_for_test();
        record(0);
        write(false, number);
        EXPECT_EQ(sink.received, expected(number, 0));
    }
}

TEST_F(Report, FailedFirstWriteDropsTheRest) {
    record(20);
    sink.fail_at_call = 1;
    write(false);
    EXPECT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(io_error_state, 101);
    EXPECT_EQ(sink.received, "");
}

}  // namespace
