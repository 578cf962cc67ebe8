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
//   LT_MODE=reused_owner  as killed_owner (stopped just after its claim,
//                         ended, its only handle closed); then the library
//                         starts threads, one after another, until one is
//                         given the ended owner's id, and keeps that one
//                         waiting for good (at most 3,000 starts). Then
//                         Vq7Setup returns 1 with the flag set, or raises
//                         an integer division by zero (LT_END=fault, 200)
//   LT_MODE=suspended_owner
//                         a library thread faults with rbp at a chain of
//                         300 frames and owns the end; at its
//                         LT_SUSPEND_AT-th write (3: after 768 bytes of the
//                         report) the main thread suspends it
//                         LT_SUSPENDS times (1) and never resumes it, then
//                         returns 1 with the flag set, or raises 200
//                         (LT_END=fault)
//   LT_MODE=ended_before_take
//                         16 library threads fault, each at its own slot;
//                         each stops in the launcher's resumption routine
//                         before it took its pending entry (its first call
//                         of GetCurrentThreadId from a stack less than 1 KB
//                         below its fault), and the main thread ends them
//                         all (LT_VICTIMS=kept: leaves them stopped), then
//                         divides by zero itself (200) with rbp at one frame
//
//   LT_MODE=exit_fault    Vq7Setup returns 0 with the flag clear; when the
//                         main thread reaches the launcher's ExitProcess, a
//                         library thread faults (a null write), and the
//                         main thread waits for that thread to end (at most
//                         kStepMs) before it goes on into ExitProcess
//
//   LT_OPEN_FAIL=N        (any of these modes) the launcher's OpenThread
//                         fails with error N, as when no handle is left
//
// Records: end_owner_at (the owner's fault address), owner_stopped,
// owner_killed, held_seen, heap_locked, detach_seen (the libraries'
// shutdown ran), id_reused and starts (reused_owner), suspended (the
// owner's suspend count, suspended_owner), victims_stopped
// (ended_before_take), late_faulted and late_claimed (the late thread's
// fault, and its second call of the launcher's OpenThread: its claim,
// exit_fault).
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

uint64_t main_frame[2] = {0, kOwnerTag + 2};

// --- reused_owner -----------------------------------------------------------------

const int kMaxStarts = 3000;
volatile DWORD dead_owner_id = 0;

// The thread given the ended owner's id stays; any other ends at once.
DWORD WINAPI id_taker(void*) {
    if (GetCurrentThreadId() == dead_owner_id)
        for (;;) Sleep(INFINITE);
    return 0;
}

void end_with_200() { RaiseException(STATUS_INTEGER_DIVIDE_BY_ZERO, 0, 0, nullptr); }

int32_t run_reused_owner(int32_t* flag, const char*) {
    mode_ran = true;
    owner_stopped = new_event();
    watch_open_thread();
    real_tls_get_value = hook_launcher("TlsGetValue", &stopping_tls_get_value);
    HANDLE owner = CreateThread(nullptr, 0, owner_thread, nullptr, 0, nullptr);
    const bool stopped = WaitForSingleObject(owner_stopped, kStepMs) == WAIT_OBJECT_0;
    lt_record("owner_stopped", "%s", stopped ? "1" : "timeout");
    dead_owner_id = owner_id;
    const bool killed = TerminateThread(owner, 77) != 0;
    WaitForSingleObject(owner, kStepMs);
    CloseHandle(owner);
    lt_record("owner_killed", "%d", killed ? 1 : 0);
    int starts = 0;
    bool reused = false;
    while (!reused && starts < kMaxStarts) {
        DWORD id = 0;
        HANDLE taker = CreateThread(nullptr, 0, id_taker, nullptr, 0, &id);
        if (taker == nullptr) break;
        ++starts;
        reused = id == dead_owner_id;
        if (!reused) WaitForSingleObject(taker, kStepMs);
        CloseHandle(taker);
    }
    lt_record("id_reused", "%d", reused ? 1 : 0);
    lt_record("starts", "%d", starts);
    if (env_is("LT_END", "fault")) end_with_200();
    *flag = 1;
    return 1;
}

// --- suspended_owner --------------------------------------------------------------

HANDLE owner_writing = nullptr;
HANDLE owner_suspended = nullptr;
volatile LONG owner_writes = 0;
LONG suspend_at = 3;

BOOL WINAPI write_then_stop(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (GetCurrentThreadId() == owner_id && InterlockedIncrement(&owner_writes) == suspend_at) {
        // The main thread suspends this thread while it waits here; it
        // writes on only once something resumes it.
        SetEvent(owner_writing);
        WaitForSingleObject(owner_suspended, INFINITE);
    }
    return real_write_file(handle, data, size, written, overlapped);
}

DWORD WINAPI chained_owner(void*) {
    owner_id = GetCurrentThreadId();
    lf_fault_slot(reinterpret_cast<uint64_t>(chain[0]), lf_slots_av + 8 * 8);
    return 0;
}

int32_t run_suspended_owner(int32_t* flag, const char*) {
    mode_ran = true;
    owner_writing = new_event();
    owner_suspended = new_event();
    watch_open_thread();
    suspend_at = static_cast<LONG>(lt_env_int("LT_SUSPEND_AT", 3));
    real_write_file = hook_launcher("WriteFile", &write_then_stop);
    for (int i = 0; i < kChainFrames; ++i) {
        chain[i][0] = i + 1 < kChainFrames ? reinterpret_cast<uint64_t>(chain[i + 1]) : 0;
        chain[i][1] = kChainTag + static_cast<uint64_t>(i);
    }
    record_address("end_owner_at", lf_slots_av + 8 * 8);
    HANDLE owner = CreateThread(nullptr, 0, chained_owner, nullptr, 0, nullptr);
    const bool writing = WaitForSingleObject(owner_writing, kStepMs) == WAIT_OBJECT_0;
    lt_record("owner_stopped", "%s", writing ? "1" : "timeout");
    DWORD count = 0;
    for (int64_t i = lt_env_int("LT_SUSPENDS", 1); i > 0; --i) count = SuspendThread(owner) + 1;
    lt_record("suspended", "%lu", static_cast<unsigned long>(count));
    SetEvent(owner_suspended);
    if (env_is("LT_END", "fault")) end_with_200();
    *flag = 1;
    return 1;
}

// --- ended_before_take --------------------------------------------------------------

const int kVictims = 16;
using ThreadIdFn = DWORD(WINAPI*)();
ThreadIdFn real_thread_id = nullptr;
volatile DWORD victim_id[kVictims];
volatile uintptr_t victim_sp[kVictims];
HANDLE victim_stopped[kVictims];

// The resumption routine runs on the faulting stack just below the fault;
// the interceptor runs far below it, under the exception's context record.
DWORD WINAPI stopping_thread_id() {
    const DWORD me = real_thread_id();
    volatile char mark = 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&mark);
    for (int i = 0; i < kVictims; ++i) {
        if (victim_id[i] == me && here < victim_sp[i] && victim_sp[i] - here < 1024) {
            SetEvent(victim_stopped[i]);
            for (;;) Sleep(INFINITE);
        }
    }
    return me;
}

uint64_t victim_frames[kVictims][2];

DWORD WINAPI victim_thread(void* index_as_pointer) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(index_as_pointer));
    volatile char mark = 0;
    victim_sp[i] = reinterpret_cast<uintptr_t>(&mark);
    victim_id[i] = GetCurrentThreadId();
    victim_frames[i][1] = kOwnerTag + 0x100 + static_cast<uint64_t>(i);
    lf_fault_slot(reinterpret_cast<uint64_t>(victim_frames[i]), lf_slots_av + 8 * i);
    return 0;
}

int32_t run_ended_before_take(int32_t*, const char*) {
    mode_ran = true;
    real_thread_id = hook_launcher("GetCurrentThreadId", &stopping_thread_id);
    HANDLE victims[kVictims];
    int stopped = 0;
    for (int i = 0; i < kVictims; ++i) {
        victim_stopped[i] = new_event();
        victims[i] =
            CreateThread(nullptr, 0, victim_thread, reinterpret_cast<void*>(static_cast<intptr_t>(i)), 0, nullptr);
        if (WaitForSingleObject(victim_stopped[i], kStepMs) == WAIT_OBJECT_0) ++stopped;
    }
    lt_record("victims_stopped", "%d", stopped);
    if (!env_is("LT_VICTIMS", "kept")) {
        for (HANDLE victim : victims) {
            TerminateThread(victim, 77);
            WaitForSingleObject(victim, kStepMs);
            CloseHandle(victim);
        }
    }
    record_address("end_owner_at", lf_slots_idiv0);
    lf_fault_slot(reinterpret_cast<uint64_t>(main_frame), lf_slots_idiv0);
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

// --- exit_fault ---------------------------------------------------------------------

using ExitProcessFn = void(WINAPI*)(UINT);
ExitProcessFn real_exit_process = nullptr;
volatile DWORD main_id = 0;
volatile DWORD late_id = 0;
volatile LONG late_opens = 0;
HANDLE late_go = nullptr;

// The late thread opens itself twice on its road: for its pending fault,
// then for its claim of the end.
HANDLE WINAPI late_open_thread(DWORD access, BOOL inherit, DWORD id) {
    if (late_id != 0 && GetCurrentThreadId() == late_id && InterlockedIncrement(&late_opens) == 2)
        lt_record("late_claimed", "1");
    return end_open_thread(access, inherit, id);
}

// Only the main thread's end is held back; any other caller ends the
// process at once.
void WINAPI late_exit_process(UINT status) {
    if (GetCurrentThreadId() == main_id) {
        HANDLE late = OpenThread(SYNCHRONIZE, FALSE, late_id);
        SetEvent(late_go);
        WaitForSingleObject(late, kStepMs);
    }
    real_exit_process(status);
}

DWORD WINAPI late_thread(void*) {
    late_id = GetCurrentThreadId();
    WaitForSingleObject(late_go, INFINITE);
    lt_record("late_faulted", "1");
    lf_fault_slot(reinterpret_cast<uint64_t>(owner_frame), lf_slots_av + 8 * 9);
    return 0;
}

int32_t run_exit_fault(int32_t* flag, const char*) {
    mode_ran = true;
    main_id = GetCurrentThreadId();
    late_go = new_event();
    watch_open_thread();
    hook_launcher("OpenThread", &late_open_thread);
    real_exit_process = hook_launcher("ExitProcess", &late_exit_process);
    HANDLE started = CreateThread(nullptr, 0, late_thread, nullptr, 0, nullptr);
    while (late_id == 0) Sleep(1);
    CloseHandle(started);
    *flag = 0;
    return 0;
}

}  // namespace

void end_of_run_process_detach() {
    if (mode_ran) lt_record("detach_seen", "1");
}

const SetupMode end_of_run_modes[] = {
    {"killed_owner", run_killed_owner},       {"blind_report", run_blind_report},
    {"heap_lock_kept", run_heap_lock_kept},   {"reused_owner", run_reused_owner},
    {"suspended_owner", run_suspended_owner}, {"ended_before_take", run_ended_before_take},
    {"exit_fault", run_exit_fault},
};
const size_t end_of_run_mode_count = sizeof end_of_run_modes / sizeof end_of_run_modes[0];
