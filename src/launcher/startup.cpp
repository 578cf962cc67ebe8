#include "launcher/startup.h"

#include <stdint.h>
#include <windows.h>

#include "faults/cleanup.h"
#include "launcher/arguments.h"
#include "launcher/launch.h"
#include "launcher/memory.h"

TextStream input_stream;
TextStream output_stream;
TextStream error_stream;
TextStream report_stream;
TextStream second_error_stream;

namespace {

// Invalid operation, zero divide and overflow trap; the rest is masked.
// x87: 64-bit significand, round to nearest, affine infinity.
const uint16_t kX87ControlWord = 0x1332;
const uint32_t kMxcsr = 0x1900;

char module_path[256];

// Loaded whole: a mask-only interface would leave precision and infinity
// control as the system set them.
void fp_setup() {
    fp_reset();
    asm volatile("fldcw %0" : : "m"(kX87ControlWord));
    asm volatile("ldmxcsr %0" : : "m"(kMxcsr));
}

bool is_char_device(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_CHAR; }

// Out of line for size: one copy for the four streams that ask.
__attribute__((noinline)) void open_as_it_is(TextStream* stream, HANDLE handle) {
    stream_open(stream, handle, is_char_device(handle));
}

// 0 closed, 1 being opened, 2 open; and the thread that opens them.
volatile LONG streams_state = 0;
volatile DWORD streams_opener = 0;

void argument_setup() {
    // The buffer is one byte longer than the size given, so the path always
    // ends with a NUL inside it; the result is not needed.
    GetModuleFileNameA(nullptr, module_path, 255);
    argument_setup_from(module_path, GetCommandLineA());
}

}  // namespace

void fp_reset() { asm volatile("fnclex\n\tfwait" : : : "memory"); }

// A library thread that ends the run while the main thread is still in its
// start-up writes its report on these streams: opening them under it would
// cut the report.
//
// The opener may never finish: it may be this thread, come back here with
// a fault raised while it opened them, or a thread held off for such a
// fault. So the wait is bounded; the streams are then used as they stand,
// and a handle not yet fetched is 0, on which every write fails.
void standard_streams_open() {
    if (InterlockedCompareExchange(&streams_state, 1, 0) != 0) {
        for (int waits = 0; streams_state != 2 && streams_opener != GetCurrentThreadId() && waits < 100; ++waits)
            Sleep(10);
        return;
    }
    streams_opener = GetCurrentThreadId();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    stream_open(&input_stream, input, false);
    open_as_it_is(&output_stream, output);
    open_as_it_is(&error_stream, error);
    open_as_it_is(&report_stream, output);
    open_as_it_is(&second_error_stream, error);
    streams_state = 2;
}

void startup() {
    main_thread_id = GetCurrentThreadId();
    fp_setup();
    memory_ready();
    cleanup_ready();
    standard_streams_open();
    argument_setup();
}

void shutdown_streams() {
    stream_flush(&output_stream);
    stream_flush(&error_stream);
    stream_flush(&report_stream);
    stream_flush(&second_error_stream);
}

void shutdown_memory() {
    argument_release();
    memory_return_reserve();
}
