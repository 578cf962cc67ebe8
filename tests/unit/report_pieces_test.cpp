// The pieces the report hands to its stream, seen through a stand-in for the
// stream itself: the text of each line and where each line is ended.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "faults/report.h"
#include "launcher/streams.h"

volatile uint16_t io_error_state = 0;

namespace {

const char kEnd[] = "<end of line>";
std::vector<std::string> events;
TextStream* seen_stream = nullptr;

}  // namespace

void stream_open(TextStream* stream, void* handle, bool char_device) {
    stream->handle = handle;
    stream->char_device = char_device;
    stream->used = 0;
}

void stream_write(TextStream* stream, const void* data, size_t size) {
    seen_stream = stream;
    events.emplace_back(static_cast<const char*>(data), size);
}

void stream_end_line(TextStream* stream) {
    seen_stream = stream;
    events.emplace_back(kEnd);
}

void stream_flush(TextStream*) { ADD_FAILURE() << "the report flushed its stream"; }

bool stream_sink_write(void*, const uint8_t*, uint32_t) {
    ADD_FAILURE() << "the report wrote past its stream";
    return false;
}

namespace {

TEST(ReportPieces, LineOneInFourPiecesFrameLinesInOneEmptyLastPiece) {
    auto lines = std::make_unique<FrameLines>();
    lines->count = 2;
    lines->address[0] = 0x1400012A0u;
    lines->address[1] = 0x7FFE0000BEEFu;
    TextStream stream{};
    stream_open(&stream, nullptr, false);
    events.clear();
    write_error_report(&stream, 216, 0x140001000u, lines.get(), false);

    const std::vector<std::string> expected = {
        "Runtime error ",
        "216",
        " at $",
        "0000000140001000",
        kEnd,
        "  $0000000140001000",
        kEnd,
        "  $00000001400012A0",
        kEnd,
        "  $00007FFE0000BEEF",
        kEnd,
        "",
        kEnd,
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(seen_stream, &stream);
}

TEST(ReportPieces, NumberPieceHasNoPadding) {
    auto lines = std::make_unique<FrameLines>();
    for (uint16_t number : {7, 203, 65535}) {
        TextStream stream{};
        events.clear();
        write_error_report(&stream, number, 0, lines.get(), true);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[1], std::to_string(number));
        EXPECT_EQ(events[3], "0000000000000000");
        EXPECT_EQ(events.size(), 9u) << "line 1, line 2 and the empty line only";
    }
}

}  // namespace
