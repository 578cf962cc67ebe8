// The prefetch test as its rules read, for running against the launcher's.
#pragma once

#include <stdint.h>

namespace prefetch_model {

// The answer for the 16 bytes read at a fault address.
bool is_prefetch(const uint8_t bytes[16]);

}  // namespace prefetch_model
