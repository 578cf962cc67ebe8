#include "launcher/memory.h"

#include <stdint.h>
#include <windows.h>

#include "faults/runtime_error.h"

namespace {

// Every block carries its size; a released block waits in the reserve, and
// a request takes the newest one when it is large enough. The header keeps
// the payload 16-byte aligned.
struct alignas(16) Block {
    Block* next;
    size_t size;
};

// The launcher's own heap, without serialisation: only the main thread
// allocates and releases, and a heap without a lock is one that no
// library thread can lock for ever under the release at the end of the
// run. Null when it could not be made; every request then fails.
HANDLE heap = nullptr;

// Only the main thread allocates. A thread that ends the run may take the
// whole reserve at once while the main thread still releases into it, so
// the reserve is changed only by single atomic steps.
Block* volatile reserve = nullptr;

Block* take_from_reserve(size_t size) {
    Block* top = reserve;
    while (top != nullptr && top->size >= size) {
        if (__atomic_compare_exchange_n(&reserve, &top, top->next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return top;
    }
    return nullptr;
}

}  // namespace

void memory_ready() { heap = HeapCreate(HEAP_NO_SERIALIZE, 0, 0); }

void* mem_alloc(size_t size) {
    Block* block = take_from_reserve(size);
    if (block == nullptr) {
        if (heap != nullptr && size <= SIZE_MAX - sizeof(Block))
            block = static_cast<Block*>(HeapAlloc(heap, 0, sizeof(Block) + size));
        if (block == nullptr) caller_raise(203);
        block->size = size;
    }
    return block + 1;
}

void mem_free(void* payload) {
    if (payload == nullptr) return;
    Block* block = static_cast<Block*>(payload) - 1;
    Block* top = reserve;
    do {
        block->next = top;
    } while (!__atomic_compare_exchange_n(&reserve, &top, block, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
}

void memory_return_reserve() {
    Block* block = __atomic_exchange_n(&reserve, nullptr, __ATOMIC_SEQ_CST);
    while (block != nullptr) {
        Block* next = block->next;
        HeapFree(heap, 0, block);
        block = next;
    }
}
