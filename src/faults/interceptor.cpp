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
// other's. The owner word also holds the handle that keeps that thread's
// id its own (this_thread_pinned), so an entry whose thread has ended
// before taking it (the library ended it between the redirect and the
// take) is known for certain and its slot taken over: such entries would
// otherwise fill the table for good.
struct PendingFaults {
    volatile uint32_t sequence;  // orders the entries of one thread
    uint64_t address[kPendingSlots];
    uint8_t number[kPendingSlots];
    bool reset[kPendingSlots];
    volatile uint64_t owner[kPendingSlots];
    volatile uint32_t order[kPendingSlots];  // 1 and up; higher is newer
};

PendingFaults pending;

// A free slot, or one whose thread has ended; kPendingSlots when all 16
// belong to threads that may still take them. A thread without a pin
// (its handle could not be had) is never taken for ended.
size_t claim_slot(uint64_t owner) {
    for (size_t slot = 0; slot < kPendingSlots; ++slot) {
        uint64_t held = pending.owner[slot];
        if ((held == 0 || WaitForSingleObject(pin_of(held), 0) == WAIT_OBJECT_0) &&
            __atomic_compare_exchange_n(&pending.owner[slot], &held, owner, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return slot;
    }
    return kPendingSlots;
}

}  // namespace

HANDLE pin_of(uint64_t pinned) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(pinned >> 32) & ~3));
}

uint64_t this_thread_pinned() {
    const uint32_t me = GetCurrentThreadId();
    const uint64_t pin = reinterpret_cast<uintptr_t>(OpenThread(kOwnerAccess, FALSE, me));
    // Never closed: the handle is what keeps the id this thread's (above).
    // cppcheck-suppress resourceLeak
    return (pin != 0 ? pin : kNoPin) << 32 | me;
}

extern "C" LONG CALLBACK fault_interceptor(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    if (static_cast<uint32_t>(context->SegSs) != saved_stack_selector) return EXCEPTION_CONTINUE_SEARCH;

    const uint32_t code = record->ExceptionCode;
    // The bytes through ReadProcessMemory, which fails rather than fault on
    // an unmapped page.
    if (forgiven_as_prefetch(code, record->NumberParameters, record->ExceptionInformation, [&](uint8_t* bytes) {
            return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(context->Rip), bytes, 16,
                                     nullptr) != 0;
        })) {
        record->ExceptionCode = 0;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    const FaultClass fault = classify_exception(code);
    if (fault.number == 0) return EXCEPTION_CONTINUE_SEARCH;
    const size_t slot = claim_slot(this_thread_pinned());
    if (slot == kPendingSlots) return EXCEPTION_CONTINUE_SEARCH;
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
        if (static_cast<uint32_t>(pending.owner[slot]) == me && pending.order[slot] > newest_order) {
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
    }
    if (reset) fp_reset();
    return address;
}
