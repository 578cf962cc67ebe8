// Hostile and buggy setup libraries: threads of their own that fault while
// another thread ends the run, holding the heap or the loader lock, a
// thread ended under the owner of the end of the run, faults during the
// start-up and the shutdown, a walk into a guard page, no TLS slot left.
//
// Races are not left to chance: each mode forces its interleaving with
// hooks on the launcher's imports (a report write that waits, a hold-off
// seen at the launcher's OpenThread or Sleep) and events between threads.
// Every wait has a time limit, so a launcher that never gets where the
// mode expects shows as a wrong outcome, not as a hung mode.
//
//   LT_MODE=status_race      a library thread faults and owns the end; its
//                            report waits until the main thread has come
//                            back from Vq7Setup (result 1, flag set) and
//                            gone on past its status bits
//   LT_MODE=owner_heap_lock  the main thread faults; while it writes its
//                            report a library thread takes the heap lock
//                            and faults
//   LT_MODE=attach_fault     a normal end (status 3); once the main thread
//                            releases its memory, a new thread faults in
//                            this library's DLL_THREAD_ATTACH, under the
//                            loader lock
//   LT_MODE=heap_churn       a library thread locks, allocates, frees and
//                            unlocks the heap without end; Vq7Setup returns
//                            at once (status 3); the unload takes the
//                            heap's lock
//   LT_MODE=guard_frame      a fault with rbp in a guard page
//                            (LT_GUARD_AT=0), or with rbp at a frame whose
//                            caller is one (LT_GUARD_AT=1)
//   LT_MODE=owner_killed     a library thread faults and owns the end; a
//                            second faults and is held off; a third ends
//                            the owner with TerminateThread before it
//                            writes a byte
//   LT_LOAD_FAULT=1          a thread started at load time faults while the
//                            launcher is in its start-up (after its streams
//                            are open); its report waits until the main
//                            thread is inside Vq7Setup (LT_MODE=wait_here)
//   LT_TLS_FAIL=1            the launcher's TlsAlloc fails
//   LT_FILETYPE_FAULT=1      the launcher's first GetFileType faults, while
//                            its start-up opens the standard streams
//
// Records: hostile_at (the fault address a report must name), held_seen
// (1 once the launcher held a thread off, else timeout), main_went_on,
// guard_kept (the guard page still armed at unload), detach_heap.
#include <stdint.h>
#include <windows.h>

#include "snippets.h"
#include "support.h"

namespace {

const DWORD kStepMs = 5000;  // a limit no forced step comes near

HANDLE new_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// A frame of a library thread: [0] no caller, [1] its tag.
uint64_t thread_frame[4][2] = {
    {0, 0x00007A6800000000ull}, {0, 0x00007A6800000001ull}, {0, 0x00007A6800000002ull}, {0, 0x00007A6800000003ull}};

[[noreturn]] void fault_as(int index) {
    lf_fault_slot(reinterpret_cast<uint64_t>(thread_frame[index]), lf_slots_av + 8 * index);
    for (;;) Sleep(INFINITE);
}

// --- seen at the launcher's imports --------------------------------------------

using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using OpenThreadFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using SleepFn = void(WINAPI*)(DWORD);
using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
using TlsSetValueFn = BOOL(WINAPI*)(DWORD, LPVOID);
using GetModuleFileNameAFn = DWORD(WINAPI*)(HMODULE, LPSTR, DWORD);
using TlsAllocFn = DWORD(WINAPI*)();

WriteFileFn real_write_file = nullptr;
OpenThreadFn real_open_thread = nullptr;
SleepFn real_sleep = nullptr;
HeapFreeFn real_heap_free = nullptr;
TlsSetValueFn real_tls_set_value = nullptr;
GetModuleFileNameAFn real_get_module_file_name = nullptr;

// What the launcher's report write waits for before it goes on; run once,
// on the first write.
void (*before_first_write)() = nullptr;
volatile LONG writes = 0;

BOOL WINAPI stalling_write_file(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (InterlockedIncrement(&writes) == 1 && before_first_write != nullptr) before_first_write();
    return real_write_file(handle, data, size, written, overlapped);
}

void stall_report_write(void (*wait)()) {
    before_first_write = wait;
    real_write_file = hook_launcher("WriteFile", &stalling_write_file);
}

// A thread held off by the launcher: it asks for the owner's thread (or,
// in a launcher that parks it for good, sleeps).
HANDLE held = nullptr;

HANDLE WINAPI watching_open_thread(DWORD access, BOOL inherit, DWORD id) {
    SetEvent(held);
    return real_open_thread(access, inherit, id);
}

void WINAPI watching_sleep(DWORD ms) {
    if (ms == INFINITE) SetEvent(held);
    real_sleep(ms);
}

void watch_hold_off() {
    held = new_event();
    real_open_thread = hook_launcher("OpenThread", &watching_open_thread);
    real_sleep = hook_launcher("Sleep", &watching_sleep);
}

void wait_for_hold_off() {
    lt_record("held_seen", "%s", WaitForSingleObject(held, kStepMs) == WAIT_OBJECT_0 ? "1" : "timeout");
}

// --- status_race ---------------------------------------------------------------------

HANDLE race_go = nullptr;
HANDLE owner_writing = nullptr;
HANDLE main_went_on = nullptr;
volatile DWORD main_thread = 0;
volatile bool setup_returned = false;

// The main thread's first TLS call after Vq7Setup comes back removes its
// cleanup frame, just after it set its status bits.
BOOL WINAPI watching_tls_set_value(DWORD slot, LPVOID value) {
    if (setup_returned && GetCurrentThreadId() == main_thread) SetEvent(main_went_on);
    return real_tls_set_value(slot, value);
}

void race_wait() {
    SetEvent(owner_writing);
    lt_record("main_went_on", "%s", WaitForSingleObject(main_went_on, kStepMs) == WAIT_OBJECT_0 ? "1" : "timeout");
}

DWORD WINAPI race_thread(void*) {
    WaitForSingleObject(race_go, INFINITE);
    fault_as(0);
}

int32_t run_status_race(int32_t* flag, const char*) {
    race_go = new_event();
    owner_writing = new_event();
    main_went_on = new_event();
    main_thread = GetCurrentThreadId();
    real_tls_set_value = hook_launcher("TlsSetValue", &watching_tls_set_value);
    stall_report_write(race_wait);
    record_address("hostile_at", lf_slots_av);
    CloseHandle(CreateThread(nullptr, 0, race_thread, nullptr, 0, nullptr));
    SetEvent(race_go);
    WaitForSingleObject(owner_writing, kStepMs);
    *flag = 1;
    setup_returned = true;
    return 1;
}

// --- owner_heap_lock ---------------------------------------------------------------

HANDLE lock_go = nullptr;

DWORD WINAPI heap_locking_thread(void*) {
    WaitForSingleObject(lock_go, INFINITE);
    HeapLock(GetProcessHeap());
    fault_as(1);
}

void release_locker_and_wait() {
    SetEvent(lock_go);
    wait_for_hold_off();
}

int32_t run_owner_heap_lock(int32_t*, const char*) {
    lock_go = new_event();
    watch_hold_off();
    stall_report_write(release_locker_and_wait);
    CloseHandle(CreateThread(nullptr, 0, heap_locking_thread, nullptr, 0, nullptr));
    record_address("hostile_at", lf_slots_av);
    fault_as(0);
}

// --- attach_fault ------------------------------------------------------------------

volatile LONG attach_fault_pending = 0;
volatile LONG frees = 0;

DWORD WINAPI attached_thread(void*) { return 0; }

BOOL WINAPI attach_on_first_free(HANDLE heap, DWORD flags, LPVOID block) {
    if (InterlockedIncrement(&frees) == 1) {
        attach_fault_pending = 1;
        CloseHandle(CreateThread(nullptr, 0, attached_thread, nullptr, 0, nullptr));
        wait_for_hold_off();
    }
    return real_heap_free(heap, flags, block);
}

int32_t run_attach_fault(int32_t* flag, const char*) {
    watch_hold_off();
    real_heap_free = hook_launcher("HeapFree", &attach_on_first_free);
    *flag = 1;
    return 1;
}

// --- heap_churn ----------------------------------------------------------------------

DWORD WINAPI churning_thread(void*) {
    HANDLE heap = GetProcessHeap();
    for (;;) {
        HeapLock(heap);
        for (int i = 0; i < 8; ++i) HeapFree(heap, 0, HeapAlloc(heap, 0, 64 + 16 * i));
        HeapUnlock(heap);
    }
}

volatile bool churning = false;

int32_t run_heap_churn(int32_t* flag, const char*) {
    churning = true;
    CloseHandle(CreateThread(nullptr, 0, churning_thread, nullptr, 0, nullptr));
    Sleep(20);  // let it take the lock a few thousand times
    *flag = 1;
    return 1;
}

// --- guard_frame ---------------------------------------------------------------------

uint8_t* guard_page = nullptr;
const uint64_t kBelowGuardTag = 0x00007A6900000000ull;

// Two pages: the second a guard page; the last frame of the first, with
// the tag as its return address, names the guard page as its caller.
int32_t run_guard_frame(int32_t*, const char*) {
    uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    guard_page = pages + 4096;
    DWORD old = 0;
    VirtualProtect(guard_page, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
    uint64_t* below = reinterpret_cast<uint64_t*>(guard_page) - 2;
    below[0] = reinterpret_cast<uint64_t>(guard_page);
    below[1] = kBelowGuardTag;
    const uint64_t frame =
        lt_env_int("LT_GUARD_AT", 0) == 1 ? reinterpret_cast<uint64_t>(below) : reinterpret_cast<uint64_t>(guard_page);
    record_address("hostile_at", lf_slots_av);
    lf_fault_slot(frame, lf_slots_av);
    return -1;
}

// --- owner_killed --------------------------------------------------------------------

HANDLE killer_go = nullptr;
HANDLE second_go = nullptr;
HANDLE owner_thread = nullptr;

DWORD WINAPI second_thread(void*) {
    WaitForSingleObject(second_go, INFINITE);
    fault_as(2);
}

DWORD WINAPI killer_thread(void*) {
    WaitForSingleObject(killer_go, INFINITE);
    lt_record("owner_killed", "%d", TerminateThread(owner_thread, 77) ? 1 : 0);
    return 0;
}

void kill_me_before_writing() {
    SetEvent(second_go);
    wait_for_hold_off();
    SetEvent(killer_go);
    for (;;) Sleep(INFINITE);
}

DWORD WINAPI owner_to_be(void*) { fault_as(0); }

int32_t run_owner_killed(int32_t*, const char*) {
    killer_go = new_event();
    second_go = new_event();
    watch_hold_off();
    stall_report_write(kill_me_before_writing);
    CloseHandle(CreateThread(nullptr, 0, second_thread, nullptr, 0, nullptr));
    CloseHandle(CreateThread(nullptr, 0, killer_thread, nullptr, 0, nullptr));
    record_address("hostile_at", lf_slots_av);
    owner_thread = CreateThread(nullptr, 0, owner_to_be, nullptr, 0, nullptr);
    // The main thread waits in the setup routine; the run must end without it.
    WaitForSingleObject(owner_thread, 3 * kStepMs);
    lt_record("main_woke", "1");
    return 0;
}

// --- LT_LOAD_FAULT: a load-time thread during the start-up ----------------------------

HANDLE load_go = nullptr;
HANDLE main_in_setup = nullptr;
HANDLE load_owner_writing = nullptr;

DWORD WINAPI load_time_thread(void*) {
    WaitForSingleObject(load_go, INFINITE);
    fault_as(3);
}

// The module path is asked for after the streams are open and before the
// main sequence sets its status to 0.
DWORD WINAPI releasing_get_module_file_name(HMODULE module, LPSTR path, DWORD size) {
    SetEvent(load_go);
    WaitForSingleObject(load_owner_writing, kStepMs);
    return real_get_module_file_name(module, path, size);
}

void load_wait() {
    SetEvent(load_owner_writing);
    lt_record("main_went_on", "%s", WaitForSingleObject(main_in_setup, kStepMs) == WAIT_OBJECT_0 ? "1" : "timeout");
}

// --- LT_TLS_FAIL ---------------------------------------------------------------------

DWORD WINAPI failing_tls_alloc() { return TLS_OUT_OF_INDEXES; }

DWORD WINAPI faulting_get_file_type(HANDLE) { fault_as(0); }

}  // namespace

void hostile_process_attach() {
    if (lt_env_int("LT_TLS_FAIL", 0) != 0) hook_launcher("TlsAlloc", &failing_tls_alloc);
    if (lt_env_int("LT_FILETYPE_FAULT", 0) != 0) hook_launcher("GetFileType", &faulting_get_file_type);
    if (lt_env_int("LT_LOAD_FAULT", 0) != 0) {
        load_go = new_event();
        main_in_setup = new_event();
        load_owner_writing = new_event();
        real_get_module_file_name = hook_launcher("GetModuleFileNameA", &releasing_get_module_file_name);
        stall_report_write(load_wait);
        record_address("hostile_at", lf_slots_av + 8 * 3);
        CloseHandle(CreateThread(nullptr, 0, load_time_thread, nullptr, 0, nullptr));
    }
}

void hostile_thread_attach() {
    if (InterlockedExchange(&attach_fault_pending, 0) == 0) return;
    record_address("hostile_at", lf_slots_av + 8 * 1);
    fault_as(1);
}

void hostile_process_detach() {
    if (guard_page != nullptr) {
        MEMORY_BASIC_INFORMATION info;
        VirtualQuery(guard_page, &info, sizeof info);
        lt_record("guard_kept", "%d", (info.Protect & PAGE_GUARD) != 0 ? 1 : 0);
    }
    if (churning) {
        // The heap's own lock, as a heap walk takes it: small requests
        // may be served without it.
        HANDLE heap = GetProcessHeap();
        HeapLock(heap);
        HeapFree(heap, 0, HeapAlloc(heap, 0, 1 << 20));
        HeapUnlock(heap);
        lt_record("detach_heap", "1");
    }
}

const SetupMode hostile_modes[] = {
    {"status_race", run_status_race},
    {"owner_heap_lock", run_owner_heap_lock},
    {"attach_fault", run_attach_fault},
    {"heap_churn", run_heap_churn},
    {"guard_frame", run_guard_frame},
    {"owner_killed", run_owner_killed},
    {"wait_here",
     [](int32_t*, const char*) -> int32_t {
         if (main_in_setup != nullptr) SetEvent(main_in_setup);
         Sleep(kStepMs);
         return 0;
     }},
};
const size_t hostile_mode_count = sizeof hostile_modes / sizeof hostile_modes[0];
