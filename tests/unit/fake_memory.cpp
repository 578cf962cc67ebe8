#include "fake_memory.h"

#include <stdint.h>
#include <stdlib.h>

#include "launcher/memory.h"

MemoryCounts memory_counts;

void memory_ready() {}

// Exactly the size asked for, so that AddressSanitizer sees a write one
// byte past what the launcher requested.
void* mem_alloc(size_t size) {
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0) abort();
    ++memory_counts.allocations;
    ++memory_counts.live;
    return block;
}

void mem_free(void* block) {
    if (block == nullptr) return;
    --memory_counts.live;
    free(block);
}

void memory_return_reserve() {}
