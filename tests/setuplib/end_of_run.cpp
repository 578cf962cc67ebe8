// The end of the run against an owner that vanishes, a held-off thread
// that cannot watch it, and a heap lock never let go (test_end_of_run.py).
//
//   LT_MODE=killed_owner  a library thread faults and owns the end; at its
//                         first call of the launcher's TlsGetValue
//                         (LT_KILL_AT=tls, just after its claim) or
//                         VirtualQuery (LT_KILL_AT=walk, in its frame walk)
//                         it stops, the main thread ends it with
//                         TerminateThread (and closes its only handle with
//                         LT_KILL_CLOSE=1), then returns 1 with the flag set
//   LT_MODE=blind_report  the main thread faults with rbp at a chain of
//                         300 frames (a report of 257 frame lines); at its
//                         first write a library thread faults and is held
//                         off; LT_FIRST_WRITE_DELAY ms later the write goes on
//   LT_MODE=heap_lock_kept
//                         a library thread locks the process heap
//                         (LT_LOCK_ALL=1: every heap of the process) and
//                         never unlocks it; it stays (LT_LOCKER=stay) or
//                         ends (LT_LOCKER=exit). Then Vq7Setup returns
//                         LT_RESULT with the flag set to LT_FLAG, or faults
//                         (LT_END=fault)
//
//   LT_OPEN_FAIL=N        (any of these modes) the launcher's OpenThread
//                         fails with error N, as when no handle is left
//
// Records: end_owner_at (the owner's fault address), owner_stopped,
// owner_killed, held_seen, heap_locked, detach_seen (the libraries'
// shutdown ran).
#include <stdint.h>
#include <windows.h>

#include "snippets.h"
#include "support.h"

namespace {

const DWORD kStepMs = 5000;  // a limit no forced step comes near
const uint64_t kOwnerTag = 0x00007A6A00000000ull;
const uint64_t kChainTag = 0x00007A6B00000000ull;
const int kChainFrames = 300;

HANDLE new_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

bool mode_ran = false;

using OpenThreadFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using TlsGetValueFn = LPVOID(WINAPI*)(DWORD);
using VirtualQueryFn = SIZE_T(WINAPI*)(LPCVOID, PMEMORY_BASIC_INFORMATION, SIZE_T);
using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

OpenThreadFn real_open_thread = nullptr;
TlsGetValueFn real_tls_get_value = nullptr;
VirtualQueryFn real_virtual_query = nullptr;
WriteFileFn real_write_file = nullptr;

// --- the launcher's OpenThread: seen, and failing where asked --------------------

HANDLE held = nullptr;
DWORD open_fail = 0;

HANDLE WINAPI end_open_thread(DWORD access, BOOL inherit, DWORD id) {
    SetEvent(held);
    if (open_fail != 0) {
        SetLastError(open_fail);
        return nullptr;
    }
    return real_open_thread(access, inherit, id);
}

void watch_open_thread() {
    held = new_event();
    open_fail = static_cast<DWORD>(lt_env_int("LT_OPEN_FAIL", 0));
    real_open_thread = hook_launcher("OpenThread", &end_open_thread);
}

// --- killed_owner ------------------------------------------------------------------

uint64_t owner_frame[2] = {0, kOwnerTag};
volatile DWORD owner_id = 0;
HANDLE owner_stopped = nullptr;

// On the owner, after its fault: stop here for good and let the main
// thread end it.
void stop_owner_here() {
    if (owner_id == 0 || GetCurrentThreadId() != owner_id) return;
    SetEvent(owner_stopped);
    for (;;) Sleep(INFINITE);
}

LPVOID WINAPI stopping_tls_get_value(DWORD slot) {
    stop_owner_here();
    return real_tls_get_value(slot);
}

SIZE_T WINAPI stopping_virtual_query(LPCVOID at, PMEMORY_BASIC_INFORMATION info, SIZE_T size) {
    stop_owner_here();
    return real_virtual_query(at, info, size);
}

DWORD WINAPI owner_thread(void*) {
    owner_id = GetCurrentThreadId();
    lf_fault_slot(reinterpret_cast<uint64_t>(owner_frame), lf_slots_av + 8 * 4);
    return 0;
}

int32_t run_killed_owner(int32_t* flag, const char*) {
    mode_ran = true;
    owner_stopped = new_event();
    watch_open_thread();
    if (env_is("LT_KILL_AT", "walk")) real_virtual_query = hook_launcher("VirtualQuery", &stopping_virtual_query);
    else real_tls_get_value = hook_launcher("TlsGetValue", &stopping_tls_get_value);
    record_address("end_owner_at", lf_slots_av + 8 * 4);
    HANDLE owner = CreateThread(nullptr, 0, owner_thread, nullptr, 0, nullptr);
    const bool stopped = WaitForSingleObject(owner_stopped, kStepMs) == WAIT_OBJECT_0;
    lt_record("owner_stopped", "%s", stopped ? "1" : "timeout");
    const bool killed = TerminateThread(owner, 77) != 0;
    WaitForSingleObject(owner, kStepMs);
    lt_record("owner_killed", "%d", killed ? 1 : 0);
    if (lt_env_int("LT_KILL_CLOSE", 0) != 0) CloseHandle(owner);
    *flag = 1;
    return 1;
}

// --- blind_report --------------------------------------------------------------------

uint64_t chain[kChainFrames][2];
uint64_t second_frame[2] = {0, kOwnerTag + 1};
HANDLE second_go = nullptr;
volatile LONG writes = 0;
DWORD first_write_delay = 0;

BOOL WINAPI first_write_waits(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (InterlockedIncrement(&writes) == 1) {
        SetEvent(second_go);
        lt_record("held_seen", "%s", WaitForSingleObject(held, kStepMs) == WAIT_OBJECT_0 ? "1" : "timeout");
        Sleep(first_write_delay);
    }
    return real_write_file(handle, data, size, written, overlapped);
}

DWORD WINAPI second_thread(void*) {
    WaitForSingleObject(second_go, INFINITE);
    lf_fault_slot(reinterpret_cast<uint64_t>(second_frame), lf_slots_av + 8 * 5);
    return 0;
}

int32_t run_blind_report(int32_t*, const char*) {
    mode_ran = true;
    second_go = new_event();
    watch_open_thread();
    first_write_delay = static_cast<DWORD>(lt_env_int("LT_FIRST_WRITE_DELAY", 0));
    real_write_file = hook_launcher("WriteFile", &first_write_waits);
    for (int i = 0; i < kChainFrames; ++i) {
        chain[i][0] = i + 1 < kChainFrames ? reinterpret_cast<uint64_t>(chain[i + 1]) : 0;
        chain[i][1] = kChainTag + static_cast<uint64_t>(i);
    }
    CloseHandle(CreateThread(nullptr, 0, second_thread, nullptr, 0, nullptr));
    record_address("end_owner_at", lf_slots_av + 8 * 6);
    lf_fault_slot(reinterpret_cast<uint64_t>(chain[0]), lf_slots_av + 8 * 6);
    return -1;
}

// --- heap_lock_kept ------------------------------------------------------------------

HANDLE locked = nullptr;

DWORD WINAPI locker_thread(void*) {
    if (lt_env_int("LT_LOCK_ALL", 0) != 0) {
        HANDLE heaps[64];
        const DWORD count = GetProcessHeaps(64, heaps);
        for (DWORD i = 0; i < count && i < 64; ++i) HeapLock(heaps[i]);
    } else {
        HeapLock(GetProcessHeap());
    }
    SetEvent(locked);
    if (env_is("LT_LOCKER", "exit")) return 0;
    for (;;) Sleep(INFINITE);
}

uint64_t main_frame[2] = {0, kOwnerTag + 2};

int32_t run_heap_lock_kept(int32_t* flag, const char*) {
    mode_ran = true;
    locked = new_event();
    HANDLE locker = CreateThread(nullptr, 0, locker_thread, nullptr, 0, nullptr);
    const bool taken = WaitForSingleObject(locked, kStepMs) == WAIT_OBJECT_0;
    if (env_is("LT_LOCKER", "exit")) WaitForSingleObject(locker, kStepMs);
    // Recorded with the stack's buffers only: the heap is not to be had.
    lt_record("heap_locked", "%s", taken ? "1" : "timeout");
    if (env_is("LT_END", "fault")) {
        record_address("end_owner_at", lf_slots_av + 8 * 7);
        lf_fault_slot(reinterpret_cast<uint64_t>(main_frame), lf_slots_av + 8 * 7);
    }
    *flag = static_cast<int32_t>(lt_env_int("LT_FLAG", 0));
    return static_cast<int32_t>(lt_env_int("LT_RESULT", 0));
}

}  // namespace

void end_of_run_process_detach() {
    if (mode_ran) lt_record("detach_seen", "1");
}

const SetupMode end_of_run_modes[] = {
    {"killed_owner", run_killed_owner},
    {"blind_report", run_blind_report},
    {"heap_lock_kept", run_heap_lock_kept},
};
const size_t end_of_run_mode_count = sizeof end_of_run_modes / sizeof end_of_run_modes[0];
