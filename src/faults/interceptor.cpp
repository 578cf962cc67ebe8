#include "faults/interceptor.h"

#include "faults/exception_codes.h"
#include "launcher/startup.h"

extern "C" {
uint32_t saved_stack_selector = 0;
}

namespace {

enum { kPendingSlots = 16 };

const DWORD kTrapFlag = 0x100;

// Faults handed to the resumption routine and not yet taken back. An entry
// belongs to the thread named in its owner word (0: free); a thread takes
// its own newest entry, so threads faulting at once never take each
// other's. The count is reserved before a slot is claimed and released
// after the slot is freed, so a reserved count always finds a free slot.
struct PendingFaults {
    volatile uint8_t count;
    volatile uint32_t sequence;  // orders the entries of one thread
    uint64_t address[kPendingSlots];
    uint8_t number[kPendingSlots];
    bool reset[kPendingSlots];
    volatile uint32_t owner[kPendingSlots];
    volatile uint32_t order[kPendingSlots];  // 1 and up; higher is newer
};

PendingFaults pending;

bool reserve_count() {
    uint8_t count = pending.count;
    do {
        if (count >= kPendingSlots) return false;
    } while (!__atomic_compare_exchange_n(&pending.count, &count, static_cast<uint8_t>(count + 1), false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return true;
}

size_t claim_slot(uint32_t thread) {
    for (size_t slot = 0;; slot = (slot + 1) % kPendingSlots) {
        uint32_t free_owner = 0;
        if (__atomic_compare_exchange_n(&pending.owner[slot], &free_owner, thread, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return slot;
    }
}

bool prefetch_at(uint64_t address) {
    uint8_t bytes[16];
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), bytes, sizeof bytes, nullptr))
        return false;
    return is_prefetch(bytes);
}

}  // namespace

extern "C" LONG CALLBACK fault_interceptor(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    if (static_cast<uint32_t>(context->SegSs) != saved_stack_selector) return EXCEPTION_CONTINUE_SEARCH;

    const uint32_t code = record->ExceptionCode;
    if (code == STATUS_ACCESS_VIOLATION &&
        may_be_prefetch_fault(record->NumberParameters, record->ExceptionInformation) && prefetch_at(context->Rip)) {
        record->ExceptionCode = 0;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    const FaultClass fault = classify_exception(code);
    if (fault.number == 0) return EXCEPTION_CONTINUE_SEARCH;
    if (!reserve_count()) return EXCEPTION_CONTINUE_SEARCH;

    const size_t slot = claim_slot(GetCurrentThreadId());
    pending.address[slot] = context->Rip;
    pending.number[slot] = fault.number;
    pending.reset[slot] = fault.fp_reset;
    pending.order[slot] = __atomic_add_fetch(&pending.sequence, 1, __ATOMIC_SEQ_CST);

    // A trap flag the faulting code set would single-step the resumption
    // routine, and that exception, below error severity, nothing catches.
    // A debugger that was stepping the thread takes it up again at a
    // breakpoint of its own.
    context->Rip = fault_resume_address;
    context->EFlags &= ~kTrapFlag;
    record->ExceptionCode = 0;
    return EXCEPTION_CONTINUE_EXECUTION;
}

extern "C" uint64_t fault_take_pending(uint32_t* number) {
    const uint32_t me = GetCurrentThreadId();
    // Orders start at 1: any entry of ours is newer than none.
    size_t newest = kPendingSlots;
    uint32_t newest_order = 0;
    for (size_t slot = 0; slot < kPendingSlots; ++slot) {
        if (pending.owner[slot] == me && pending.order[slot] > newest_order) {
            newest = slot;
            newest_order = pending.order[slot];
        }
    }
    // No entry of ours: only a stray jump gets here. End it as an
    // unidentified error.
    uint64_t address = 0;
    bool reset = true;
    *number = 217;
    if (newest < kPendingSlots) {
        address = pending.address[newest];
        *number = pending.number[newest];
        reset = pending.reset[newest];
        pending.owner[newest] = 0;
        __atomic_sub_fetch(&pending.count, 1, __ATOMIC_SEQ_CST);
    }
    if (reset) fp_reset();
    return address;
}
