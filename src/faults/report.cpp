#include "faults/report.h"

namespace {

// Each piece is formed here, never on the heap: the report may be written
// because the heap refused.
char piece[32];

void write_frame_line(TextStream* stream, uint64_t address) {
    piece[0] = ' ';
    piece[1] = ' ';
    piece[2] = '$';
    format_hex16(address, piece + 3);
    stream_write(stream, piece, 19);
    stream_end_line(stream);
}

}  // namespace

void walk_frame_chain(uint64_t frame, FrameLines* lines, bool (*readable)(uint64_t frame)) {
    uint64_t previous = frame - 1;
    uint32_t count = 0;
    lines->count = 0;
    while (frame > previous) {
        if (!readable(frame)) return;
        const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(frame);
        const uint64_t return_address = words[1];
        const uint64_t caller = words[0];
        if (return_address == 0) return;
        lines->address[count] = return_address;
        lines->count = count + 1;
        if (caller == 0) return;
        ++count;
        if (count >= kMaxFrameLines) return;
        previous = frame;
        frame = caller;
    }
}

size_t format_decimal(uint32_t value, char* out) {
    size_t last = 0;
    for (uint32_t rest = value; rest >= 10; rest /= 10) ++last;
    const size_t n = last + 1;
    // The digits from the last one back.
    do {
        out[last] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (last-- != 0);
    return n;
}

// Out of line for size: one copy for the frame lines and the report's head
// (16 bytes of code less).
__attribute__((noinline)) void format_hex16(uint64_t value, char* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 15; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
}

void write_error_report(TextStream* stream, uint16_t number, uint64_t address, const FrameLines* lines,
                        bool char_device) {
    static const char kHead[] = "Runtime error ";
    static const char kAt[] = " at $";
    stream_write(stream, kHead, sizeof kHead - 1);
    stream_write(stream, piece, format_decimal(number, piece));
    stream_write(stream, kAt, sizeof kAt - 1);
    format_hex16(address, piece);
    stream_write(stream, piece, 16);
    stream_end_line(stream);

    write_frame_line(stream, address);

    uint32_t shown = lines->count;
    const uint32_t limit = char_device ? kMaxConsoleFrameLines : kMaxFrameLines;
    if (shown > limit) shown = limit;
    for (uint32_t i = 0; i < shown; ++i) write_frame_line(stream, lines->address[i]);

    stream_write(stream, piece, 0);
    stream_end_line(stream);
}
