// The launcher's memory management over a heap of its own.
#pragma once

#include <stddef.h>

// Makes the heap; no block is held before this.
void memory_ready();

// A block of at least `size` bytes, 16-byte aligned. Never gives null: when
// the heap refuses, the run ends with runtime error 203 raised from here.
void* mem_alloc(size_t size);

// Keeps the block of `payload` in reserve for a later request; null is
// ignored.
void mem_free(void* payload);

// Gives every block held in reserve back to the heap.
void memory_return_reserve();
