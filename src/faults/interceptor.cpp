#include "interceptor.h"

#include "exception_codes.h"

extern "C" {

uint32_t saved_stack_selector = 0;

// Pending faults: written here, taken by fault_resume.S on the faulting
// thread. An entry belongs to the thread named in its owner word (0: free);
// a thread takes its own newest entry, so threads faulting at once never
// take each other's. The count is reserved before a slot is claimed and
// released after, so a reserved count always finds a free slot.
volatile uint8_t pending_count = 0;
uint64_t pending_address[16];
uint8_t pending_number[16];
uint8_t pending_reset[16];
volatile uint32_t pending_owner[16];
volatile uint32_t pending_order[16];

}  // extern "C"

namespace {

volatile uint32_t pending_sequence = 0;

bool reserve_count() {
    uint8_t count = pending_count;
    do {
        if (count >= 16) return false;
    } while (!__atomic_compare_exchange_n(&pending_count, &count, static_cast<uint8_t>(count + 1), false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return true;
}

int claim_slot(uint32_t thread) {
    for (int slot = 0;; slot = (slot + 1) % 16) {
        uint32_t free_owner = 0;
        if (__atomic_compare_exchange_n(&pending_owner[slot], &free_owner, thread, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return slot;
    }
}

bool prefetch_at(uint64_t address) {
    uint8_t bytes[16];
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), bytes, sizeof bytes,
                           nullptr))
        return false;
    return is_prefetch(bytes);
}

}  // namespace

extern "C" LONG CALLBACK fault_interceptor(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    if (static_cast<uint32_t>(context->SegSs) != saved_stack_selector) return EXCEPTION_CONTINUE_SEARCH;

    const uint32_t code = record->ExceptionCode;
    const FaultClass fault = classify_exception(code);
    if (code == STATUS_ACCESS_VIOLATION &&
        may_be_prefetch_fault(record->NumberParameters, record->ExceptionInformation) && prefetch_at(context->Rip)) {
        record->ExceptionCode = 0;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (fault.number == 0) return EXCEPTION_CONTINUE_SEARCH;
    if (!reserve_count()) return EXCEPTION_CONTINUE_SEARCH;

    const int slot = claim_slot(GetCurrentThreadId());
    pending_address[slot] = context->Rip;
    pending_number[slot] = fault.number;
    pending_reset[slot] = fault.fp_reset ? 1 : 0;
    pending_order[slot] = __atomic_add_fetch(&pending_sequence, 1, __ATOMIC_SEQ_CST);

    context->Rip = reinterpret_cast<DWORD64>(&fault_resume);
    record->ExceptionCode = 0;
    return EXCEPTION_CONTINUE_EXECUTION;
}
