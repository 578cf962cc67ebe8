// Faults on threads of this library's own (test_threads.py).
//
//   LT_MODE=threads     LT_THREADS threads (1 to 8), of the kinds in LT_KINDS
//                       ("av", "idiv0", "null_call"; comma-separated, used in
//                       turn), released together; the main thread waits for
//                       them in the setup routine. Records thread<i>_kind,
//                       thread<i>_at (the fault address of thread i) and
//                       main_woke if the wait ends.
//   LT_MODE=late_fault  a fault on a library thread while the main thread
//                       ends the run normally (see run_late_fault).
//
// Each thread faults with rbp at a frame of its own, [0] no caller, [1]
// kThreadTag + its index, so the report's one frame line names the thread
// that wrote it, and its fault address (its own slot) the thread whose
// fault was taken.
#include <string.h>

#include "snippets.h"
#include "support.h"

namespace {

const uint64_t kThreadTag = 0x00007A6700000000ull;
const int kMaxThreads = 8;

struct ThreadKind {
    const char* name;
    const uint8_t* slots;  // thread i faults at slots + 8 i; null: a jump to address 0
};

const ThreadKind kThreadKinds[] = {
    {"av", lf_slots_av},
    {"idiv0", lf_slots_idiv0},
    {"null_call", nullptr},
};
static_assert(kMaxThreads <= kAvSlots && kMaxThreads <= kIdiv0Slots, "a slot of its own for every thread");

const ThreadKind* thread_kind(const char* name) {
    for (const ThreadKind& kind : kThreadKinds)
        if (strcmp(kind.name, name) == 0) return &kind;
    return nullptr;
}

struct ThreadPlan {
    const uint8_t* slot;  // the instruction it faults at
    uint64_t frame[2];    // its rbp: [0] 0, [1] its tag
    HANDLE go;
    volatile LONG* ready;
};

DWORD WINAPI faulting_thread(void* parameter) {
    ThreadPlan* plan = static_cast<ThreadPlan*>(parameter);
    InterlockedIncrement(plan->ready);
    WaitForSingleObject(plan->go, INFINITE);
    lf_fault_slot(reinterpret_cast<uint64_t>(plan->frame), plan->slot);
    return 0;
}

int32_t run_threads(int32_t*, const char* argument) {
    static ThreadPlan plans[kMaxThreads];
    static volatile LONG ready = 0;
    const int64_t count = lt_env_int("LT_THREADS", 1);
    const char* kinds = lt_env("LT_KINDS");
    if (count < 1 || count > kMaxThreads || kinds == nullptr) return -1;
    char kind_list[128];
    lstrcpynA(kind_list, kinds, sizeof kind_list);
    const char* kind_of[kMaxThreads];
    int kind_count = 0;
    for (char* p = kind_list; *p != 0 && kind_count < kMaxThreads;) {
        kind_of[kind_count++] = p;
        while (*p != 0 && *p != ',') ++p;
        if (*p == ',') *p++ = 0;
    }
    if (kind_count == 0) return -1;  // LT_KINDS empty
    record_images();
    watch_argument_release(argument);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[kMaxThreads];
    for (int i = 0; i < count; ++i) {
        const char* name = kind_of[i % kind_count];
        const ThreadKind* kind = thread_kind(name);
        if (kind == nullptr) return -1;
        ThreadPlan& plan = plans[i];
        plan.slot = kind->slots != nullptr ? kind->slots + 8 * i : nullptr;
        plan.frame[0] = 0;
        plan.frame[1] = kThreadTag + static_cast<uint64_t>(i);
        plan.go = go;
        plan.ready = &ready;
        char key[32];
        wsprintfA(key, "thread%d_kind", i);
        lt_record(key, "%s", name);
        wsprintfA(key, "thread%d_at", i);
        record_address(key, plan.slot);
        threads[i] = CreateThread(nullptr, 0, faulting_thread, &plan, 0, nullptr);
    }
    while (ready < count) Sleep(1);
    SetEvent(go);
    const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(count), threads, TRUE, 10000);
    lt_record("main_woke", "%lu", waited);
    return 1;
}

// A fault on a library thread while the main thread ends the run normally.
// The launcher gives its held memory back to the heap only inside its
// termination sequence, after the main thread owns the end of the run; the
// first HeapFree there releases the thread, and waits until the thread has
// been held off (the launcher asks for the owner's thread). Records
// thread_at and held_off (1, or timeout).

HANDLE late_go = nullptr;
HANDLE late_held = nullptr;
using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
HeapFreeFn late_real_heap_free = nullptr;
using OpenThreadFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
OpenThreadFn late_real_open_thread = nullptr;
volatile LONG late_frees = 0;
uint64_t late_frame[2] = {0, kThreadTag};

BOOL WINAPI late_heap_free(HANDLE heap, DWORD flags, LPVOID block) {
    if (InterlockedIncrement(&late_frees) == 1) {
        SetEvent(late_go);
        const DWORD waited = WaitForSingleObject(late_held, 5000);
        lt_record("held_off", "%s", waited == WAIT_OBJECT_0 ? "1" : "timeout");
    }
    return late_real_heap_free(heap, flags, block);
}

// A held-off thread asks for the owner's thread, to wait on it.
HANDLE WINAPI late_open_thread(DWORD access, BOOL inherit, DWORD id) {
    SetEvent(late_held);
    return late_real_open_thread(access, inherit, id);
}

DWORD WINAPI late_thread(void*) {
    WaitForSingleObject(late_go, INFINITE);
    lf_fault_slot(reinterpret_cast<uint64_t>(late_frame), lf_slots_av);
    return 0;
}

int32_t run_late_fault(int32_t* flag, const char*) {
    late_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    late_held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    late_real_heap_free = hook_launcher("HeapFree", &late_heap_free);
    late_real_open_thread = hook_launcher("OpenThread", &late_open_thread);
    if (late_real_heap_free == nullptr || late_real_open_thread == nullptr) {
        lt_record("late_hooks", "missing");
        return -1;
    }
    record_address("thread_at", lf_slots_av);
    CloseHandle(CreateThread(nullptr, 0, late_thread, nullptr, 0, nullptr));
    *flag = 1;
    return 1;
}

}  // namespace

const SetupMode thread_modes[] = {
    {"threads", run_threads},
    {"late_fault", run_late_fault},
};
const size_t thread_mode_count = sizeof thread_modes / sizeof thread_modes[0];
