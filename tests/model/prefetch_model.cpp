#include "prefetch_model.h"

namespace prefetch_model {
namespace {

// Segment overrides, operand and address size, lock, the two repeats.
bool is_listed_prefix(uint8_t b) {
    static const uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
    for (uint8_t p : kPrefixes)
        if (b == p) return true;
    return false;
}

}  // namespace

bool is_prefetch(const uint8_t bytes[16]) {
    for (int p = 0; p <= 14; ++p) {
        const uint8_t b = bytes[p];
        if (b == 0x0F) return bytes[p + 1] == 0x0D || bytes[p + 1] == 0x18;
        if (b <= 0x0E) return false;
        if (!is_listed_prefix(b)) return false;
    }
    return false;  // fifteen prefixes and no opcode
}

}  // namespace prefetch_model
