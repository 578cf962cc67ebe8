// The error report: its text and the frame chain it lists. Pure logic.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/streams.h"

// Most frame lines a walk records, and writes when not on a character device.
enum { kMaxFrameLines = 257, kMaxConsoleFrameLines = 9 };

struct FrameLines {
    volatile uint32_t count;  // stored as each line is taken: a walk cut short keeps what it read
    uint64_t address[kMaxFrameLines];
};

// Follows the frame-pointer chain from `frame` ([F] the caller's frame,
// [F+8] the return address) and records the return addresses by the walk's
// stop rules. Reads the memory the chain points at, which may fault; a
// frame whose 16 bytes `readable` refuses ends the walk unread, as an
// unreadable frame would.
void walk_frame_chain(uint64_t frame, FrameLines* lines, bool (*readable)(uint64_t frame));

// Unsigned decimal without leading zeros; gives the number of digits.
size_t format_decimal(uint32_t value, char* out);

// Exactly 16 upper-case hexadecimal digits, most significant first.
void format_hex16(uint64_t value, char* out);

// Line 1, the frame line of `address`, the recorded frame lines (at most 9
// on a character device, 257 otherwise) and the empty last line.
void write_error_report(TextStream* stream, uint16_t number, uint64_t address, const FrameLines* lines,
                        bool char_device);
