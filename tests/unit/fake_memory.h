// The launcher's memory management, replaced for the host: malloc-backed,
// counting what is taken and what is still held.
#pragma once

#include <stddef.h>

struct MemoryCounts {
    size_t allocations;  // mem_alloc calls since the last reset
    long live;           // blocks taken and not yet released
};

extern MemoryCounts memory_counts;

inline void reset_memory_counts() { memory_counts = MemoryCounts{}; }
