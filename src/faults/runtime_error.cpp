#include "runtime_error.h"

#include <windows.h>

#include "../launcher/arguments.h"
#include "../launcher/launch.h"
#include "../launcher/memory.h"
#include "../launcher/startup.h"
#include "cleanup.h"
#include "report.h"

ErrorRecord error_record;

namespace {

// The thread that owns the end of the run. The first thread to need it
// takes it; any other thread that arrives later is held until ExitProcess
// ends it, so one error is reported whatever the interleaving.
volatile LONG end_owner = 0;

// Termination has begun on the owner; from then on a runtime error ends the
// process at once with the status already chosen.
volatile bool terminating = false;
volatile bool exit_called = false;

// The error frame is read while its stack is still live: the cleanup and
// termination that follow reuse that stack.
FrameLines frame_lines;
CleanupFrame chain_frame;
volatile bool reading_chain = false;

void claim_end_of_run() {
    const LONG me = static_cast<LONG>(GetCurrentThreadId());
    const LONG owner = InterlockedCompareExchange(&end_owner, me, 0);
    if (owner == 0 || owner == me) return;
    for (;;) Sleep(INFINITE);
}

[[noreturn]] void end_at_once() {
    if (!exit_called) {
        exit_called = true;
        ExitProcess(static_cast<UINT>(exit_status));
    }
    // Inside ExitProcess already: the libraries' shutdown must not run twice.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_status));
    for (;;) Sleep(INFINITE);
}

// A fault while the chain is read comes back through the runtime error
// entry to this frame and ends the reading with what was read so far.
void read_frame_chain(uint64_t frame) {
    const bool cut_short = resume_point_save(&chain_frame.resume) != 0;
    if (!cut_short) {
        cleanup_push(&chain_frame);
        reading_chain = true;
        walk_frame_chain(frame, &frame_lines);
    }
    reading_chain = false;
    cleanup_remove(&chain_frame);
}

void record_error(uint32_t number, uint64_t address, uint64_t frame) {
    error_record.number = static_cast<uint16_t>(number);
    error_record.address = address;
    error_record.frame = frame;
    read_frame_chain(frame);
}

[[noreturn]] void end_of_run(uint8_t status) {
    exit_status = status;
    termination_sequence();
}

// Address 0 cannot be reported: name the launcher's own code instead, at
// the call that records it, with the frame of the function that passed on.
[[noreturn]] __attribute__((noinline)) void record_unhandled(uint64_t frame) {
    record_error(217, reinterpret_cast<uint64_t>(__builtin_return_address(0)), frame);
    end_of_run(217);
}

[[noreturn]] void unhandled_error_end(uint64_t passing_frame) {
    if (error_record.address != 0) end_of_run(static_cast<uint8_t>(error_record.number));
    record_unhandled(passing_frame);
}

}  // namespace

extern "C" [[noreturn]] void runtime_error_entry(uint32_t number, uint64_t address, uint64_t frame) {
    claim_end_of_run();
    if (!reading_chain) {
        if (terminating) end_at_once();
        record_error(number, address, frame);
    }
    if (CleanupFrame* innermost = cleanup_innermost()) resume_point_jump(&innermost->resume);
    end_of_run(static_cast<uint8_t>(error_record.number));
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
    claim_end_of_run();
    terminating = true;
    if (error_record.address != 0) {
        const bool char_device = GetFileType(report_stream.handle) == FILE_TYPE_CHAR;
        write_error_report(&report_stream, error_record.number, error_record.address, &frame_lines,
                           char_device);
    }
    stream_flush(&output_stream);
    stream_flush(&error_stream);
    stream_flush(&report_stream);
    stream_flush(&second_error_stream);
    argument_release();
    memory_return_reserve();
    exit_called = true;
    ExitProcess(static_cast<UINT>(exit_status));
}
