#include "faults/runtime_error.h"

#include <windows.h>

#include "faults/cleanup.h"
#include "faults/interceptor.h"
#include "faults/report.h"
#include "launcher/launch.h"
#include "launcher/startup.h"

namespace {

struct ErrorRecord {
    uint16_t number;
    uint64_t address;  // 0: no error recorded, and no report
    uint64_t frame;    // where the report's stack walk starts
};

ErrorRecord error_record;

// The claim of the end of the run: the owner's handle on its own thread in
// the high half, the status it ends the run with in the low half. The
// first thread to need the end takes it; any other thread that arrives
// later is held off, so one error is reported whatever the interleaving.
// Claim and status are one word, so a thread held off by an owner that was
// ended at any point of its road still ends the run with the owner's
// number. The handle is taken before the claim and never closed, so it
// names the owner's thread itself, alive or ended, and not merely a number
// that the system may hand to another thread once the owner is gone: a
// held-off thread waits on the owner, never on a stranger. kNoPin when the
// owner could get no handle (none left, or its security forbids it): a
// claim is never 0, whatever its status, so no later thread takes it for
// none. Its readers take the word whole and split it one way: the pin
// with pin_of, the status from the low half.
union EndClaim {
    uint64_t word;
    uint32_t status;  // its low half; the pin above it is read with pin_of
};
volatile EndClaim end_claim = {};
// Written by the owner after its claim, and read only to tell whether the
// reader is the owner: a thread that finds anything else there is not.
volatile DWORD end_owner_id = 0;

DWORD end_owner() { return end_owner_id; }
int32_t end_status() { return static_cast<int32_t>(end_claim.word); }

// Only the owner changes its status after its claim.
void set_end_status(int32_t status) { end_claim.status = static_cast<uint32_t>(status); }

// Termination has begun on the owner; its report has begun; its report
// and every stream are written out.
volatile bool terminating = false;
volatile bool report_started = false;
volatile bool report_out = false;

// Threads parked in hold_off. They may hold any lock they held at their
// fault (the heap's, the loader's), so with one of them present the owner
// neither waits on the heap nor runs the libraries' shutdown.
volatile LONG held_off = 0;

// A held-off thread polls the owner this often while the report is written,
// and gives the owner's ExitProcess this long once it is out. An owner
// without a handle is watched by its writes instead: silent for
// kSilentOwnerMs, it counts as gone.
const DWORD kOwnerPollMs = 50;
const DWORD kExitGraceMs = 1000;
const DWORD kSilentOwnerMs = 5000;

// A wait on the waiting thread itself, which cannot end while it waits,
// is a sleep: the pseudo-handle GetCurrentThread gives. So the hold-off's
// poll is one wait, on the owner when it has a handle, else on itself.
HANDLE this_thread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
// The pseudo-handle GetCurrentProcess gives.
HANDLE this_process() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// The error frame is read while its stack is still live: the cleanup and
// termination that follow reuse that stack.
FrameLines frame_lines;
CleanupFrame chain_frame;
volatile bool reading_chain = false;

[[noreturn]] void end_process_now(int32_t status) {
    TerminateProcess(this_process(), static_cast<UINT>(status));
    for (;;) Sleep(INFINITE);
}

// Parking a second thread for ever is not safe: it may hold a lock that
// the owner's release or ExitProcess needs. It waits as long as the owner
// writes its report (a reader that is slow to empty a pipe may stall that
// for as long as it likes), then gives ExitProcess its grace period. If
// the process is still there after it, or the owner is gone without ending
// it, the process ends from here with the owner's status. The run so ends
// at most kOwnerPollMs + kExitGraceMs after the owner's last report byte.
//
// An owner that the library suspended (a collector stopping the world, a
// watchdog) would never write its report: every poll resumes it, once,
// so a library that suspends it again only slows it. The run is ending,
// and nothing the library wanted of the frozen thread outlives it. An
// owner without a handle cannot be resumed or watched: it is judged by
// its writes, and one that stays silent (suspended, or ended) ends the
// run with its number after kSilentOwnerMs.
[[noreturn]] void hold_off(HANDLE owner) {
    InterlockedIncrement(&held_off);
    HANDLE watched = owner != nullptr ? owner : this_thread();
    uint32_t writes_seen = 0;
    DWORD silent_polls = 0;
    while (!report_out) {
        ResumeThread(owner);
        if (owner == nullptr) {
            const uint32_t writes = stream_sink_writes;
            silent_polls = writes_seen == writes ? silent_polls + 1 : 0;
            writes_seen = writes;
            if (silent_polls > kSilentOwnerMs / kOwnerPollMs) break;
        }
        if (WaitForSingleObject(watched, kOwnerPollMs) != WAIT_TIMEOUT) break;
    }
    if (report_out) WaitForSingleObject(watched, kExitGraceMs);
    end_process_now(end_status());
}

// `status`: what the run ends with if this thread owns the end and is
// ended before it changes it.
void claim_end_of_run(int32_t status) {
    const uint64_t pinned = this_thread_pinned();
    const DWORD me = static_cast<DWORD>(pinned);
    uint64_t claim = 0;
    // The pin in the high half of the claim, the status in the low one.
    if (__atomic_compare_exchange_n(&end_claim.word, &claim, pinned - me + static_cast<uint32_t>(status), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        end_owner_id = me;
        return;
    }
    if (end_owner_id != me) hold_off(pin_of(claim));
}

// The walk reads only what it can read without side effects. A guard page
// would raise an exception below error severity, which the interceptor
// passes on and so nothing would catch, and would lose its guard, which may
// be another thread's growing stack.
bool frame_readable(uint64_t frame) {
    if (frame > UINT64_MAX - 16) return false;
    const uint64_t end = frame + 16;
    uint64_t at = frame;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return false;
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 ||
            (info.Protect & readable) == 0)
            return false;
        at = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
        if (at <= frame) return false;  // a region that ends past the top of memory
    }
    return true;
}

// The chain of the recorded error. A fault while it is read comes back
// through the runtime error entry to this frame and ends the reading with
// what was read so far.
void read_frame_chain() {
    const bool cut_short = resume_point_save(&chain_frame.resume) != 0;
    if (!cut_short) {
        cleanup_push(&chain_frame);
        reading_chain = true;
        walk_frame_chain(error_record.frame, &frame_lines, frame_readable);
    }
    reading_chain = false;
    cleanup_remove(&chain_frame);
}

// Out of line for size: one copy for its three callers.
__attribute__((noinline)) void record_error(uint32_t number, uint64_t address, uint64_t frame) {
    error_record.number = static_cast<uint16_t>(number);
    error_record.address = address;
    error_record.frame = frame;
    read_frame_chain();
}

void write_report() {
    report_started = true;
    const bool char_device = GetFileType(report_stream.handle) == FILE_TYPE_CHAR;
    write_error_report(&report_stream, error_record.number, error_record.address, &frame_lines, char_device);
}

// Only the owner gets here, once: the status is its own from now on.
[[noreturn]] void finish_run(int32_t status) {
    set_end_status(status);
    terminating = true;
    standard_streams_open();
    if (error_record.address != 0) write_report();
    shutdown_streams();
    report_out = true;
    if (held_off != 0) end_process_now(status);
    // A library thread that owns the end leaves the main thread running,
    // perhaps inside the vector or the reserve: its memory goes back with
    // the process.
    // Its heap is the launcher's own and takes no lock, so a library thread
    // that holds a lock for ever cannot stop the release.
    if (end_owner() == main_thread_id) shutdown_memory();
    // No lock is taken here before ExitProcess: the libraries' routines run
    // under the loader lock take the heap's, so holding the heap's while
    // ExitProcess waits for the loader's could deadlock with a thread
    // that is starting.
    // Asked again: a thread may have faulted and come to be held off while
    // the memory went back, holding a lock that the libraries' shutdown in
    // ExitProcess would wait for.
    if (held_off != 0) end_process_now(status);
    ExitProcess(static_cast<UINT>(status));
}

// A runtime error once termination is under way, on the owner (above all
// in a library's shutdown inside ExitProcess): a run that had reported
// nothing ends with this error and its report; one whose report is out
// keeps that report and its number. Either way at once: the shutdown that
// faulted is not run again.
[[noreturn]] void error_while_terminating(uint32_t number, uint64_t address, uint64_t frame) {
    if (report_started) end_process_now(end_status());
    // From here a further error ends the run at once with this number.
    report_started = true;
    set_end_status(static_cast<uint8_t>(number));
    if (address != 0) {
        record_error(number, address, frame);
        write_report();
        stream_flush(&report_stream);
    }
    report_out = true;
    end_process_now(end_status());
}

// Address 0 cannot be reported: name the launcher's own code instead, at
// the call that records it, with the frame of the function that passed on.
// Out of line for correctness: the return address it reads is that call.
[[noreturn]] __attribute__((noinline)) void record_unhandled(uint64_t frame) {
    record_error(217, reinterpret_cast<uint64_t>(__builtin_return_address(0)), frame);
    finish_run(217);
}

[[noreturn]] void unhandled_error_end(uint64_t passing_frame) {
    if (error_record.address != 0) finish_run(static_cast<uint8_t>(error_record.number));
    record_unhandled(passing_frame);
}

// The road of a runtime error, from its entry below. Out of line for
// correctness: the entry must be no more than this call (see there).
[[noreturn]] __attribute__((noinline)) void take_runtime_error(uint32_t number, uint64_t address, uint64_t frame) {
    claim_end_of_run(static_cast<uint8_t>(number));
    CleanupFrame* innermost = cleanup_innermost();
    // A fault in the walk goes back to the walk's catching frame; the
    // error it reads the chain of stays recorded.
    if (reading_chain && innermost != nullptr) resume_point_jump(&innermost->resume);
    reading_chain = false;
    if (terminating) error_while_terminating(number, address, frame);
    // A later error of the owner replaces its number.
    set_end_status(static_cast<uint8_t>(number));
    record_error(number, address, frame);
    innermost = cleanup_innermost();
    if (innermost != nullptr) resume_point_jump(&innermost->resume);
    finish_run(static_cast<uint8_t>(error_record.number));
}

}  // namespace

// Entered as though the faulting instruction had called it (fault_resume.S,
// raise.S): the home area above its return address is the faulting code's
// stack, whose frames the report has yet to read. So it writes nothing
// there and only calls the error's road, whose home area is its own frame.
extern "C" [[noreturn]] void runtime_error_entry(uint32_t number, uint64_t address, uint64_t frame) {
    take_runtime_error(number, address, frame);
}

extern "C" [[noreturn]] void pass_on() {
    if (CleanupFrame* next = cleanup_innermost()) resume_point_jump(&next->resume);
    // The launcher's code leaves rbp alone: it still holds the frame of the
    // function whose cleanup passed the error on.
    uint64_t frame;
    asm volatile("movq %%rbp, %0" : "=r"(frame));
    unhandled_error_end(frame);
}

extern "C" [[noreturn]] void termination_sequence() {
    claim_end_of_run(exit_status);
    finish_run(exit_status);
}
