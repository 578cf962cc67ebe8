// LT_ENTRY_FAULT=1: a library thread, started at load time, faults the
// moment the launcher's entry routine has installed its interceptor, while
// the entry routine itself waits inside that call (a hook on its import of
// AddVectoredExceptionHandler). The fault must be the interceptor's: the
// run ends with its report, though the launcher's start-up never ran.
//
// Records: hostile_at (the fault address the report must name),
// window_seen (1 once the hook saw the installation).
#include <stdint.h>
#include <windows.h>

#include "snippets.h"
#include "support.h"

namespace {

using AddHandlerFn = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);

AddHandlerFn real_add_handler = nullptr;
HANDLE window_open = nullptr;

// [0] no caller, [1] the thread's tag: the report's one frame line.
uint64_t window_frame[2] = {0, 0x00007A6800000004ull};

DWORD WINAPI window_thread(void*) {
    WaitForSingleObject(window_open, INFINITE);
    lf_fault_slot(reinterpret_cast<uint64_t>(window_frame), lf_slots_av + 8 * 4);
    return 0;
}

PVOID WINAPI installing_then_waiting(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
    PVOID installed = real_add_handler(first, handler);
    lt_record("window_seen", "1");
    SetEvent(window_open);
    // The faulting thread ends the process; the entry routine never goes on
    // unless that fails.
    Sleep(5000);
    return installed;
}

}  // namespace

void entry_window_process_attach() {
    if (lt_env_int("LT_ENTRY_FAULT", 0) == 0) return;
    window_open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    real_add_handler = reinterpret_cast<AddHandlerFn>(
        lt_hook_import(GetModuleHandleA(nullptr), "kernel32.dll", "AddVectoredExceptionHandler",
                       reinterpret_cast<void*>(&installing_then_waiting)));
    if (real_add_handler == nullptr) {
        lt_record("hook_missing", "AddVectoredExceptionHandler");
        return;
    }
    record_address("hostile_at", lf_slots_av + 8 * 4);
    CloseHandle(CreateThread(nullptr, 0, window_thread, nullptr, 0, nullptr));
}
