#include "prefetch_model.h"

#include <string.h>

namespace prefetch_model {
namespace {

// Segment overrides, operand and address size, lock, the two repeats; REX
// (0x40-0x4F) is not among them.
const uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};

// An instruction has room for at most this many prefixes before its opcode
// within the 16 bytes read: the opcode's two bytes must fit.
const size_t kMostPrefixes = 14;

bool listed(uint8_t b) { return memchr(kPrefixes, b, sizeof kPrefixes) != nullptr; }

}  // namespace

// Drop up to 14 listed prefixes, then look at the opcode: 0F 0D or 0F 18.
bool is_prefetch(const uint8_t bytes[16]) {
    size_t prefixes = 0;
    while (prefixes < kMostPrefixes && listed(bytes[prefixes])) ++prefixes;
    const uint8_t* opcode = bytes + prefixes;
    return opcode[0] == 0x0F && (opcode[1] == 0x0D || opcode[1] == 0x18);
}

}  // namespace prefetch_model
