// What an exception becomes: the runtime error number for its code, and
// whether an access violation was raised by a prefetch. Pure logic.
#pragma once

#include <stdint.h>

struct FaultClass {
    uint8_t number;  // runtime error number; 0: not an error, pass it on
    bool fp_reset;   // clear pending x87 exceptions before the runtime error
};

// By the unsigned 32-bit exception code. An access violation gives 216 here;
// whether it is forgiven as a prefetch is decided by the caller.
FaultClass classify_exception(uint32_t code);

// Whether an access violation with these parameters (its record's
// NumberParameters and ExceptionInformation: the access kind, the address)
// may be forgiven as a prefetch at all: only a data access can be.
bool may_be_prefetch_fault(uint32_t parameter_count, const uint64_t* information);

// True when the instruction in `bytes` is a prefetch (0F 0D or 0F 18) behind
// at most 14 prefixes of the segment, size, lock and repeat set.
bool is_prefetch(const uint8_t bytes[16]);

// The one decision on forgiving an exception as a prefetch, for the
// interceptor and for the debug runner that judges what it did: an access
// violation on a data access whose instruction, all 16 bytes of it read by
// `read16(bytes)` (false when they cannot be), is a prefetch.
template <typename Read16>
bool forgiven_as_prefetch(uint32_t code, uint32_t parameter_count, const uint64_t* information, Read16 read16) {
    if (code != 0xC0000005u || !may_be_prefetch_fault(parameter_count, information)) return false;
    uint8_t bytes[16];
    return read16(bytes) && is_prefetch(bytes);
}
