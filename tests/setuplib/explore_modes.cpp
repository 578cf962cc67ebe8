// Modes for the interleaving explorer (tests/explorer): two threads, A and
// B, each announced to the debugger with OutputDebugString:
//
//   "explore role=A tid=<id> resume=<hex>"   resume: where A comes back into
//                                            the launcher (0: through a fault)
//   "explore role=B tid=<id>"
//   "explore role=C tid=<id>"                a thread of B's, about to fault
//                                            in DLL_THREAD_ATTACH (the loop
//                                            follows it in B's place)
//
// The debugger keeps an announced thread suspended until it lets it go, so
// no event of our own is needed; a thread announces itself rather than rely
// on the create-thread event, which Wine may deliver late. Once released, B
// faults (an access violation, 216), first taking the lock that
// LT_EXPLORE_LOCK names:
//   none    nothing held
//   heap    the process heap's lock (HeapLock), held for ever
//   attach  B starts one more thread, which faults inside this library's
//           DLL_THREAD_ATTACH, so under the loader lock
// LT_EXPLORE_B says what B does once released instead:
//   fault   (the default) as above
//   hold    B takes the process heap's lock and keeps it for good, without
//           a fault: HeapLock with no HeapUnlock, as a library that leaves
//           an error path without unlocking
//   return  the main thread as B (explore_mirror) returns 1 with the flag
//           set, so the normal end meets A's error road
// A faults, where the mode makes it fault, with a division by zero (200).
// Each faulting thread points rbp at a frame of its own whose return
// address word is its tag, so a report names the thread that wrote it.
//
// Modes:
//   explore_normal  B started; A (the main thread) returns 1 with the flag
//                   set: the normal end gives 3
//   explore_error   B started; A (the main thread) faults
//   explore_mirror  A is a library thread that faults; B is the main thread
// With LT_EXPLORE_STARTUP=1 the library starts B from DllMain at load time
// instead (A is then the main thread from the launcher's first instruction;
// run it with the "return" mode).

#include <stdio.h>
#include <string.h>

#include "setuplib.h"

namespace {

const uint64_t kTag = 0x00007A6700000000;
uint64_t a_frame[2] = {0, kTag + 0xA};
uint64_t b_frame[2] = {0, kTag + 0xB};
uint64_t c_frame[2] = {0, kTag + 0xC};

volatile LONG attach_fault_armed = 0;

}  // namespace

// rcx: the frame rbp is to hold. Neither returns; the vectored handler that
// takes the fault runs before any unwinding, so a bare leaf serves.
extern "C" [[noreturn]] void explore_av(uint64_t* frame);
extern "C" [[noreturn]] void explore_div(uint64_t* frame);
asm(R"(
    .text
    .globl explore_av
    .def explore_av; .scl 2; .type 32; .endef
    .seh_proc explore_av
explore_av:
    .seh_endprologue
    movq %rcx, %rbp
    movl $1, 0
    ud2
    .seh_endproc

    .globl explore_div
    .def explore_div; .scl 2; .type 32; .endef
    .seh_proc explore_div
explore_div:
    .seh_endprologue
    movq %rcx, %rbp
    xorl %ecx, %ecx
    movl $1, %eax
    cltd
    idivl %ecx
    ud2
    .seh_endproc
)");

namespace {

void announce(char role, const void* resume) {
    char text[96];
    snprintf(text, sizeof text, "explore role=%c tid=%lu resume=%llx", role,
             static_cast<unsigned long>(GetCurrentThreadId()),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(resume)));
    OutputDebugStringA(text);
}

bool lock_is(const char* name) {
    const char* lock = lt_env("LT_EXPLORE_LOCK");
    return lock != nullptr && strcmp(lock, name) == 0;
}

bool b_does(const char* what) {
    const char* b = lt_env("LT_EXPLORE_B");
    return b != nullptr && strcmp(b, what) == 0;
}

DWORD WINAPI attach_victim(void*) { return 0; }

// B's part once the debugger lets it go.
[[noreturn]] void b_fault() {
    if (b_does("hold")) {
        HeapLock(GetProcessHeap());
        for (;;) Sleep(INFINITE);
    }
    if (lock_is("attach")) {
        attach_fault_armed = 1;
        HANDLE victim = CreateThread(nullptr, 0, attach_victim, nullptr, 0, nullptr);
        WaitForSingleObject(victim, INFINITE);
        ExitThread(0);  // reached only if the victim came through unharmed
    }
    if (lock_is("heap")) HeapLock(GetProcessHeap());
    explore_av(b_frame);
}

DWORD WINAPI b_thread(void*) {
    announce('B', nullptr);
    b_fault();
}

DWORD WINAPI a_thread(void*) {
    announce('A', nullptr);
    explore_div(a_frame);
}

void start(LPTHREAD_START_ROUTINE routine) { CloseHandle(CreateThread(nullptr, 0, routine, nullptr, 0, nullptr)); }

int32_t mode_normal(int32_t* flag, const char*) {
    start(b_thread);
    *flag = 1;
    announce('A', lt_setup_return);
    return 1;
}

int32_t mode_error(int32_t*, const char*) {
    start(b_thread);
    announce('A', nullptr);
    explore_div(a_frame);
}

int32_t mode_mirror(int32_t* flag, const char*) {
    start(a_thread);
    if (b_does("return")) {
        announce('B', lt_setup_return);
        *flag = 1;
        return 1;
    }
    announce('B', nullptr);
    b_fault();
}

}  // namespace

void explore_load_time() {
    const char* startup = lt_env("LT_EXPLORE_STARTUP");
    if (startup != nullptr && strcmp(startup, "1") == 0) start(b_thread);
}

void explore_thread_attach() {
    if (InterlockedExchange(&attach_fault_armed, 0) != 0) {
        announce('C', nullptr);
        explore_av(c_frame);
    }
}

const SetupMode explore_modes[] = {
    {"explore_normal", mode_normal},
    {"explore_error", mode_error},
    {"explore_mirror", mode_mirror},
};
const size_t explore_mode_count = sizeof explore_modes / sizeof explore_modes[0];
