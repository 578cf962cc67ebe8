// The buffered standard stream against a sink that records every write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/streams.h"
#include "recording_sink.h"

namespace {

using Sizes = std::vector<size_t>;

void* const kHandle = reinterpret_cast<void*>(0x1234);

std::string bytes_of(size_t size, char first = 'a') {
    std::string s(size, ' ');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(first + i % 26);
    return s;
}

class Stream : public ::testing::Test {
protected:
    void SetUp() override { reset_streams_for_test(); }
    void TearDown() override { io_error_state = 0; }

    TextStream stream{};
    std::string sent;  // everything handed to stream_write, in order

    void open(bool char_device) { stream_open(&stream, kHandle, char_device); }
    void write(const std::string& piece) {
        stream_write(&stream, piece.data(), piece.size());
        sent += piece;
    }
    void end_line() {
        stream_end_line(&stream);
        sent += "\r\n";
    }
};

// Pieces shorter than, equal to and longer than the free space, on a
// stream that is no character device: every write-out is the full buffer.
TEST_F(Stream, PiecesAgainstFreeSpace) {
    struct Row {
        const char* what;
        size_t before;  // bytes already buffered
        size_t piece;
        Sizes writes;  // write-outs the piece causes
        size_t left;   // bytes buffered afterwards
    };
    const Row rows[] = {
        {"shorter, empty buffer", 0, 10, {}, 10},
        {"shorter", 100, 155, {}, 255},
        {"equal: exact fill stays", 100, 156, {}, 256},
        {"equal from empty", 0, 256, {}, 256},
        {"one longer", 100, 157, {256}, 1},
        {"longer by a whole buffer", 100, 156 + 256, {256}, 256},
        {"longer by more than a buffer", 100, 156 + 257, {256, 256}, 1},
        {"several buffers", 0, 1000, {256, 256, 256}, 232},
        {"into a full buffer", 256, 1, {256}, 1},
        {"empty piece into a full buffer", 256, 0, {}, 256},
        {"empty piece", 0, 0, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reset_streams_for_test();
        sent.clear();
        open(false);
        write(bytes_of(row.before, 'A'));
        ASSERT_TRUE(sink.calls.empty());
        write(bytes_of(row.piece));
        EXPECT_EQ(sink.call_sizes(), row.writes);
        EXPECT_EQ(stream.used, row.left);
        stream_flush(&stream);
        EXPECT_EQ(sink.received, sent) << "bytes lost, doubled or out of order";
        for (const SinkCall& call : sink.calls) EXPECT_EQ(call.handle, kHandle);
        EXPECT_EQ(stream.used, 0);
    }
}

TEST_F(Stream, ExactFillWaitsForTheNextWriteOut) {
    open(false);
    write(bytes_of(200));
    write(bytes_of(56));
    EXPECT_TRUE(sink.calls.empty());
    write("z");
    EXPECT_EQ(sink.call_sizes(), Sizes({256}));
    EXPECT_EQ(sink.calls[0].bytes, sent.substr(0, 256));
    stream_flush(&stream);
    EXPECT_EQ(sink.call_sizes(), Sizes({256, 1}));
}

TEST_F(Stream, ExactFillThenFlushWritesTheFullBuffer) {
    open(false);
    write(bytes_of(256));
    stream_flush(&stream);
    EXPECT_EQ(sink.call_sizes(), Sizes({256}));
    EXPECT_EQ(sink.received, sent);
}

TEST_F(Stream, CharacterDeviceWritesOutEachLine) {
    open(true);
    write("first");
    EXPECT_TRUE(sink.calls.empty()) << "written out before the line was complete";
    end_line();
    write("sec");
    write("ond");
    end_line();
    end_line();
    ASSERT_EQ(sink.calls.size(), 3u);
    EXPECT_EQ(sink.calls[0].bytes, "first\r\n");
    EXPECT_EQ(sink.calls[1].bytes, "second\r\n");
    EXPECT_EQ(sink.calls[2].bytes, "\r\n");
    stream_flush(&stream);
    EXPECT_EQ(sink.calls.size(), 3u) << "flush of an empty buffer wrote";
}

TEST_F(Stream, OtherHandlesKeepLinesUntilFullOrFlushed) {
    open(false);
    for (int i = 0; i < 30; ++i) {
        write("line " + std::to_string(i));
        end_line();
    }
    // 30 lines, 260 bytes with their line ends: one full buffer went out.
    EXPECT_EQ(sink.call_sizes(), Sizes({256}));
    stream_flush(&stream);
    EXPECT_EQ(sink.call_sizes(), Sizes({256, sent.size() - 256}));
    EXPECT_EQ(sink.received, sent);
}

TEST_F(Stream, LineEndCrossesAFullBuffer) {
    // On a character device a line of exactly 256 bytes fills the buffer;
    // its CR LF goes out in the following write.
    open(true);
    write(bytes_of(256));
    end_line();
    EXPECT_EQ(sink.call_sizes(), Sizes({256, 2}));
    EXPECT_EQ(sink.calls[1].bytes, "\r\n");

    // Elsewhere, 255 bytes and CR LF split across the write-out.
    reset_streams_for_test();
    sent.clear();
    open(false);
    write(bytes_of(255));
    end_line();
    EXPECT_EQ(sink.call_sizes(), Sizes({256}));
    EXPECT_EQ(sink.calls[0].bytes.back(), '\r');
    stream_flush(&stream);
    EXPECT_EQ(sink.calls[1].bytes, "\n");
}

TEST_F(Stream, LongLineOnCharacterDevice) {
    open(true);
    write(bytes_of(600));
    end_line();
    EXPECT_EQ(sink.call_sizes(), Sizes({256, 256, 90}));
    EXPECT_EQ(sink.received, sent);
}

TEST_F(Stream, FlushOfAnEmptyBufferWritesNothing) {
    open(false);
    stream_flush(&stream);
    write("");
    stream_flush(&stream);
    EXPECT_TRUE(sink.calls.empty());
}

// A failed write-out and a short one both end all later output, on every
// stream, and leave the error state at 101.
TEST_F(Stream, FailedOrShortWriteSilencesEverythingAfter) {
    struct Row {
        const char* what;
        bool char_device;
        size_t taken;  // bytes the failing call still took
    };
    const Row rows[] = {
        {"failed write, file", false, 0},
        {"short write, file", false, 100},
        {"failed write, console", true, 0},
        {"short write, console", true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reset_streams_for_test();
        sink.fail_at_call = 1;
        sink.short_by_taking = row.taken;
        open(row.char_device);
        TextStream other{};
        stream_open(&other, reinterpret_cast<void*>(0x5678), row.char_device);
        stream_write(&other, "waiting", 7);

        // On a file the first write-out comes with the 257th byte, inside a
        // piece that would fill several buffers; on a console with the first
        // line end.
        write(bytes_of(row.char_device ? 10 : 1000));
        if (row.char_device) end_line();
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_EQ(io_error_state, 101);
        EXPECT_EQ(sink.received.size(), row.taken) << "the dropped rest was retried";

        write(bytes_of(1000));
        end_line();
        stream_flush(&stream);
        stream_write(&other, "more", 4);
        stream_end_line(&other);
        stream_flush(&other);
        EXPECT_EQ(sink.calls.size(), 1u) << "a write reached the sink after the failure";
        EXPECT_EQ(io_error_state, 101);
    }
}

TEST_F(Stream, FailureAtFlushIsTheLastCall) {
    sink.fail_at_call = 2;
    open(false);
    write(bytes_of(300));
    stream_flush(&stream);
    EXPECT_EQ(sink.call_sizes(), Sizes({256, 44}));
    EXPECT_EQ(io_error_state, 101);
    write("x");
    end_line();
    stream_flush(&stream);
    EXPECT_EQ(sink.calls.size(), 2u);
}

TEST_F(Stream, OpenStartsEmpty) {
    stream.used = 17;
    open(false);
    stream_flush(&stream);
    EXPECT_TRUE(sink.calls.empty());
}

}  // namespace
