// Fault modes of the test setup library (test_faults.py): each one raises a
// fault or an exception of a chosen kind inside Vq7Setup and records, before
// it faults, what the test needs to check the report: the exact address of
// the faulting instruction (fault_at), the images' bases, the handlers that
// ran. The faulting instructions are the leaves of snippets.S.
//
// Most modes fault under a frame of their own (lf_call_in_frame) linked to
// the launcher's (link_launcher_frames, support.h), so the report's frame
// lines are exactly: the return into the mode, the return into the main
// sequence, the return into the entry routine.
//
// Further variables: LT_TRACE=1 (a handler ahead of the launcher's records
// what the platform presents), LT_X87_PENDING=1 (an x87 exception left
// pending before the fault), LT_CODE (the code the raise modes raise),
// LT_VARIANT, LT_REPEAT and LT_THEN (the prefetch modes).
#include <string.h>

#include "snippets.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// Faults at a known instruction.

// LT_X87_PENDING=1 leaves an x87 zero-divide pending before the fault, so
// the state seen at the library's unload shows whether the launcher cleared
// it.
void maybe_leave_x87_pending() {
    if (env_is("LT_X87_PENDING", "1")) lf_x87_leave_pending();
}

// LT_TRACE=1: a handler ahead of the launcher's records the first few
// exceptions as the platform presents them (code, rip, access type, target).
volatile LONG traced = 0;

LONG CALLBACK trace_handler(EXCEPTION_POINTERS* info) {
    if (InterlockedIncrement(&traced) <= 4) {
        const EXCEPTION_RECORD* record = info->ExceptionRecord;
        char line[80];
        wsprintfA(line, "%08lX %08lX%08lX %lu %08lX%08lX", record->ExceptionCode,
                  static_cast<DWORD>(info->ContextRecord->Rip >> 32), static_cast<DWORD>(info->ContextRecord->Rip),
                  static_cast<DWORD>(record->NumberParameters >= 1 ? record->ExceptionInformation[0] : 0),
                  static_cast<DWORD>(record->NumberParameters >= 2 ? record->ExceptionInformation[1] >> 32 : 0),
                  static_cast<DWORD>(record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0));
        lt_record("seen", "%s", line);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The plain faults inside the setup routine: `run` faults at `at`.
int32_t run_leaf(void (*run)(uintptr_t), const uint8_t* at, const char* argument) {
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    record_address("fault_at", at);
    if (env_is("LT_TRACE", "1")) AddVectoredExceptionHandler(1, trace_handler);
    maybe_leave_x87_pending();
    lf_call_in_frame(run, outer_frame(frames), 0);
    unlink_launcher_frames(frames);
    return 1;
}

// A mode row for a leaf of snippets.S that faults at `at`.
// clang-format off
#define LEAF_MODE(kind, at) \
    {#kind, [](int32_t*, const char* argument) -> int32_t { return run_leaf(lf_do_##kind, at, argument); }}
// clang-format on

// Masked exceptions: the call goes on; the result and the flags they left.
int32_t fp_continue(void (*run)(uintptr_t)) {
    double result = -1.0;
    run(reinterpret_cast<uintptr_t>(&result));
    uint64_t bits;
    memcpy(&bits, &result, 8);
    record_hex("result", bits);
    record_hex("fp_mxcsr", lf_mxcsr());
    record_hex("fp_x87_status", lf_x87_status());
    return 1;
}

// ---------------------------------------------------------------------------
// Software exceptions. LT_CODE: the code, in hex.

uint32_t env_code() { return static_cast<uint32_t>(lt_env_int("LT_CODE", 0xE0000001)); }

void raise_code(uintptr_t code) { RaiseException(static_cast<DWORD>(code), 0, 0, nullptr); }

// lstrlenA guards its own reads: the exception must reach the launcher first.
void service_fault(uintptr_t) { lt_record("service_result", "%d", lstrlenA(reinterpret_cast<const char*>(16))); }

void guarded_av(uintptr_t) {
    record_address("fault_at", lf_at_av);
    lf_do_av(0);
}

int32_t run_guarded(void (*target)(uintptr_t), uintptr_t arg, const char* argument) {
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    lf_guarded_call(target, outer_frame(frames), arg);
    unlink_launcher_frames(frames);
    return 1;
}

}  // namespace

// The handler that stands ready to catch everything raised inside
// lf_guarded_call. For errors the launcher must end the run before it is
// asked; below error severity it is asked and continues.
extern "C" EXCEPTION_DISPOSITION lf_frame_handler(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    record_hex("frame_handler_code", record->ExceptionCode);
    if (context->Rip == reinterpret_cast<DWORD64>(lf_at_av)) context->Rip += 6;  // past movl $1, (%rax)
    return ExceptionContinueExecution;
}

namespace {

// ---------------------------------------------------------------------------
// Codes below error severity: a handler of this library behind the
// launcher's takes them and the call goes on.

uint8_t* guard_page = nullptr;
volatile LONG behind_calls = 0;

LONG CALLBACK behind_handler(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    InterlockedIncrement(&behind_calls);
    switch (record->ExceptionCode) {
    case STATUS_BREAKPOINT:
        record_hex("behind_code", record->ExceptionCode);
        record_hex("behind_address", reinterpret_cast<uint64_t>(record->ExceptionAddress));
        context->Rip = reinterpret_cast<DWORD64>(lf_after_breakpoint);
        return EXCEPTION_CONTINUE_EXECUTION;
    case STATUS_SINGLE_STEP:
        record_hex("behind_code", record->ExceptionCode);
        record_hex("behind_rip", context->Rip);
        context->EFlags &= ~0x100u;
        return EXCEPTION_CONTINUE_EXECUTION;
    case STATUS_GUARD_PAGE_VIOLATION:
        record_hex("behind_code", record->ExceptionCode);
        record_hex("behind_target", record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0);
        return EXCEPTION_CONTINUE_EXECUTION;  // the guard is gone: the write goes through
    default:
        return EXCEPTION_CONTINUE_SEARCH;
    }
}

void touch_guard_page(uintptr_t) { guard_page[8] = 1; }

// What each mode runs under its frame, with the handler in place.
void breakpoint_in_frame(uint64_t outer) {
    record_address("fault_at", lf_at_breakpoint);
    lf_call_in_frame(lf_do_breakpoint, outer, 0);
}

void single_step_in_frame(uint64_t outer) {
    record_address("step_after", lf_after_step);
    lf_call_in_frame(lf_do_single_step, outer, 0);
}

void guard_page_in_frame(uint64_t outer) {
    guard_page =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE | PAGE_GUARD));
    record_address("guard_target", guard_page + 8);
    lf_call_in_frame(touch_guard_page, outer, 0);
    record_hex("guard_written", guard_page[8]);
}

int32_t run_passed_on(void (*in_frame)(uint64_t outer)) {
    record_images();
    const LauncherFrames frames = link_launcher_frames();
    void* handler = AddVectoredExceptionHandler(0, behind_handler);
    in_frame(outer_frame(frames));
    RemoveVectoredExceptionHandler(handler);
    unlink_launcher_frames(frames);
    lt_record("behind_calls", "%ld", behind_calls);
    return 1;
}

// ---------------------------------------------------------------------------
// Prefetch: a handler of this library ahead of the launcher's turns its own
// ud2 into an access violation (a read) at the prefetch just behind it.

struct PrefetchVariant {
    const char* name;
    void (*run)();
    const uint8_t* trap;
    const uint8_t* presented_at;  // null: the prefetch at trap + 2
};

// "unreadable" presents the access violation at an address in the lowest
// pages, which are never mapped: no instruction there can be read.
#define LF_VARIANT_ROW(v) {#v, lf_pf_##v, lf_pf_##v##_trap, nullptr},
// clang-format off
const PrefetchVariant kPrefetchVariants[] = {
    LF_PREFETCH_VARIANTS(LF_VARIANT_ROW)
    {"unreadable", lf_pf_t0, lf_pf_t0_trap, reinterpret_cast<const uint8_t*>(0x100)},
};
// clang-format on
#undef LF_VARIANT_ROW

const uint8_t* presented_at(const PrefetchVariant& v) { return v.presented_at ? v.presented_at : v.trap + 2; }

const PrefetchVariant* current_variant = nullptr;
volatile LONG presented = 0;

LONG CALLBACK ahead_handler(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    if (current_variant == nullptr || record->ExceptionCode != STATUS_ILLEGAL_INSTRUCTION ||
        context->Rip != reinterpret_cast<DWORD64>(current_variant->trap))
        return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&presented);
    context->Rip = reinterpret_cast<DWORD64>(presented_at(*current_variant));
    record->ExceptionCode = STATUS_ACCESS_VIOLATION;
    record->ExceptionAddress = reinterpret_cast<void*>(context->Rip);
    record->NumberParameters = 2;
    record->ExceptionInformation[0] = 0;  // a read
    record->ExceptionInformation[1] = 0;
    return EXCEPTION_CONTINUE_SEARCH;
}

int32_t run_prefetch(int32_t*, const char* argument) {
    const char* name = lt_env("LT_VARIANT");
    for (const PrefetchVariant& v : kPrefetchVariants) {
        if (name != nullptr && strcmp(name, v.name) == 0) current_variant = &v;
    }
    if (current_variant == nullptr) {
        lt_record("unknown_variant", "%s", name ? name : "");
        return -1;
    }
    record_images();
    watch_argument_release(argument);
    record_address("fault_at", presented_at(*current_variant));
    void* handler = AddVectoredExceptionHandler(1, ahead_handler);
    const int64_t repeat = lt_env_int("LT_REPEAT", 1);
    for (int64_t i = 0; i < repeat; ++i) current_variant->run();
    RemoveVectoredExceptionHandler(handler);
    lt_record("presented", "%ld", presented);
    // Then a real fault: it must still find a free table and its own entry.
    if (env_is("LT_THEN", "av")) {
        record_address("then_at", lf_at_av);
        lf_do_av(0);
    }
    return 1;
}

// A fetch from a readable page that is not executable, holding prefetch bytes.
int32_t run_exec_prefetch(int32_t*, const char* argument) {
    uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    const uint8_t bytes[] = {0x0F, 0x18, 0x08, 0xC3};
    memcpy(page, bytes, sizeof bytes);
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    record_address("fault_at", page);
    lf_call_in_frame(reinterpret_cast<void (*)(uintptr_t)>(page), outer_frame(frames), 0);
    unlink_launcher_frames(frames);
    return 1;
}

// ---------------------------------------------------------------------------
// A 17th fault while 16 are pending. The launcher asks for the thread's id
// twice a fault: when its interceptor claims an entry, and when its
// resumption routine, on the faulting thread, goes to take it. A hook on
// that import sends the thread, at the second call, to fault again before
// it took anything, round k at access-violation slot k - 1, under the frame
// of the first fault. Each round adds a pending entry; the launcher must
// pass the 17th access violation (at slot 15) on, so a handler behind the
// launcher's sees it; that handler lets the resumption routine go on from
// the hook, and the routine must take the newest entry, the 16th (slot 14).

using ThreadIdFn = DWORD(WINAPI*)();
ThreadIdFn real_thread_id = nullptr;
DWORD pile_thread = 0;
void* claim_site = nullptr;  // where the interceptor asks: its first call
volatile LONG pile_entries = 0;
volatile bool piling = false;
volatile bool pile_came_back = false;
DWORD64 pile_frame = 0;  // rbp at the first fault
CONTEXT pile_back;

LONG CALLBACK pile_first(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == STATUS_ACCESS_VIOLATION && pile_frame == 0)
        pile_frame = info->ContextRecord->Rbp;
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG CALLBACK pile_handler(EXCEPTION_POINTERS* info) {
    CONTEXT* context = info->ContextRecord;
    if (info->ExceptionRecord->ExceptionCode != STATUS_ACCESS_VIOLATION || !pile_came_back)
        return EXCEPTION_CONTINUE_SEARCH;
    lt_record("passed_on_pending", "%ld", pile_entries);
    record_hex("passed_on_at", context->Rip);
    *context = pile_back;
    return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI piling_thread_id() {
    void* site = __builtin_return_address(0);
    if (!piling || real_thread_id() != pile_thread) return real_thread_id();
    if (claim_site == nullptr) claim_site = site;
    if (site == claim_site) {
        InterlockedIncrement(&pile_entries);
        return real_thread_id();
    }
    if (pile_entries < 16) lf_fault_slot(pile_frame, lf_slots_av + 8 * (pile_entries - 1));
    piling = false;
    RtlCaptureContext(&pile_back);
    if (!pile_came_back) {
        pile_came_back = true;
        lf_fault_slot(pile_frame, lf_slots_av + 8 * 15);
    }
    return real_thread_id();
}

int32_t run_pile_up(int32_t*, const char* argument) {
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    record_address("first_at", lf_at_av);
    record_address("newest_at", lf_slots_av + 8 * 14);
    record_address("seventeenth_at", lf_slots_av + 8 * 15);
    AddVectoredExceptionHandler(1, pile_first);
    AddVectoredExceptionHandler(0, pile_handler);
    real_thread_id = hook_launcher("GetCurrentThreadId", &piling_thread_id);
    if (real_thread_id == nullptr) return -1;
    pile_thread = GetCurrentThreadId();
    piling = true;
    lf_call_in_frame(lf_do_av, outer_frame(frames), 0);
    unlink_launcher_frames(frames);
    return 1;
}

// ---------------------------------------------------------------------------
// A thread whose stack selector differs from the main thread's: a handler
// ahead of the launcher's changes SegSs in the context, the launcher must
// leave the exception alone, a handler behind it takes it.

uint16_t real_ss = 0;

LONG CALLBACK ss_ahead(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == STATUS_ACCESS_VIOLATION &&
        info->ContextRecord->Rip == reinterpret_cast<DWORD64>(lf_at_av)) {
        real_ss = info->ContextRecord->SegSs;
        info->ContextRecord->SegSs = static_cast<WORD>(real_ss + 0x10);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG CALLBACK ss_behind(EXCEPTION_POINTERS* info) {
    CONTEXT* context = info->ContextRecord;
    if (info->ExceptionRecord->ExceptionCode != STATUS_ACCESS_VIOLATION ||
        context->Rip != reinterpret_cast<DWORD64>(lf_at_av))
        return EXCEPTION_CONTINUE_SEARCH;
    record_hex("behind_code", info->ExceptionRecord->ExceptionCode);
    record_hex("behind_ss", context->SegSs);
    context->SegSs = real_ss;
    context->Rip += 6;  // past movl $1, (%rax)
    return EXCEPTION_CONTINUE_EXECUTION;
}

int32_t run_foreign_ss(int32_t*, const char*) {
    void* ahead = AddVectoredExceptionHandler(1, ss_ahead);
    void* behind = AddVectoredExceptionHandler(0, ss_behind);
    lf_do_av(0);
    RemoveVectoredExceptionHandler(ahead);
    RemoveVectoredExceptionHandler(behind);
    record_hex("main_ss", real_ss);
    return 1;
}

}  // namespace

const SetupMode fault_modes[] = {
    LEAF_MODE(av, lf_at_av),
    LEAF_MODE(ud2, lf_at_ud2),
    LEAF_MODE(hlt, lf_at_hlt),
    LEAF_MODE(idiv0, lf_at_idiv0),
    LEAF_MODE(sse_div0, lf_at_sse_div0),
    LEAF_MODE(x87_div0, lf_at_x87_div0),
    LEAF_MODE(sse_nan, lf_at_sse_nan),
    LEAF_MODE(sse_sqrt, lf_at_sse_sqrt),
    LEAF_MODE(x87_nan, lf_at_x87_nan),
    LEAF_MODE(x87_sqrt, lf_at_x87_sqrt),
    LEAF_MODE(sse_overflow, lf_at_sse_overflow),
    LEAF_MODE(x87_overflow, lf_at_x87_overflow),
    LEAF_MODE(null_call, lf_at_null_call),
    LEAF_MODE(jump_unmapped, reinterpret_cast<const uint8_t*>(0x100)),
    {"stack_overflow",
     [](int32_t*, const char* argument) -> int32_t { return run_leaf(lf_do_recurse, lf_at_recurse, argument); }},
    LEAF_MODE(long_prefetch, lf_at_long_prefetch),
    LEAF_MODE(trap_av, lf_at_trap_av),
    {"sse_underflow", [](int32_t*, const char*) -> int32_t { return fp_continue(lf_do_sse_underflow); }},
    {"sse_inexact", [](int32_t*, const char*) -> int32_t { return fp_continue(lf_do_sse_inexact); }},
    {"x87_underflow", [](int32_t*, const char*) -> int32_t { return fp_continue(lf_do_x87_underflow); }},
    {"raise",
     [](int32_t*, const char* argument) -> int32_t {
         record_images();
         watch_argument_release(argument);
         maybe_leave_x87_pending();
         raise_code(env_code());
         return 1;
     }},
    {"guarded_raise",
     [](int32_t*, const char* argument) -> int32_t { return run_guarded(raise_code, env_code(), argument); }},
    {"guarded_av", [](int32_t*, const char* argument) -> int32_t { return run_guarded(guarded_av, 0, argument); }},
    {"service_av", [](int32_t*, const char* argument) -> int32_t { return run_guarded(service_fault, 0, argument); }},
    {"breakpoint", [](int32_t*, const char*) -> int32_t { return run_passed_on(breakpoint_in_frame); }},
    {"single_step", [](int32_t*, const char*) -> int32_t { return run_passed_on(single_step_in_frame); }},
    {"guard_page", [](int32_t*, const char*) -> int32_t { return run_passed_on(guard_page_in_frame); }},
    {"prefetch", run_prefetch},
    {"exec_prefetch", run_exec_prefetch},
    {"pile_up", run_pile_up},
    {"foreign_ss", run_foreign_ss},
};
const size_t fault_mode_count = sizeof fault_modes / sizeof fault_modes[0];
