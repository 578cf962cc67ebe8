// What an exception becomes: the runtime error number for its code, and
// whether an access violation was raised by a prefetch. Pure logic.
#pragma once

#include <stdint.h>

struct FaultClass {
    uint8_t number;   // runtime error number; 0: not an error, pass it on
    bool fp_reset;    // clear pending x87 exceptions before the runtime error
};

// By the unsigned 32-bit exception code. An access violation gives 216 here;
// whether it is forgiven as a prefetch is decided by the caller.
FaultClass classify_exception(uint32_t code);

// True when the instruction in `bytes` is a prefetch (0F 0D or 0F 18) behind
// at most 14 prefixes of the segment, size, lock and repeat set.
bool is_prefetch(const uint8_t bytes[16]);
