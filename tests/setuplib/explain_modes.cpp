// Modes for the runs that ./dev explain is tried on: a library that prints
// text of its own before it ends the run one way or another, and libraries
// that make the debug runner's work hard.
//   print_then   writes the bytes of LT_PRINT_HEX (hex, two digits a byte)
//                on standard output, then by LT_THEN:
//                  return  (the default) gives back 1
//                  av      faults with an access violation (fault_at)
//                  exit    ends the process itself, ExitProcess(LT_CODE)
//                  hang    never returns
//   take_back    a vectored handler of the library's, ahead of the
//                launcher's, takes back LT_COUNT exceptions of LT_KIND
//                (raise: 0xE0000001 raised; ud2: an illegal instruction,
//                skipped), then it is removed and the library faults with
//                an access violation (fault_at; taken_back)
//   detach       removes the debugger from the process (its debug object,
//                from ProcessDebugObjectHandle), then faults with an
//                access violation (fault_at; detach_status, the removal's
//                NTSTATUS in hex, or detach=no_debugger)
//   flood        writes LT_BYTES bytes of lines of its own on standard
//                output, then faults with an access violation (fault_at)
//   nested       starts a nested launcher (this process's own program,
//                with LT_MODE=av for its library and no record) suspended,
//                then faults with an illegal instruction (fault_at); when
//                the launcher ends the run, the nested one is let go and
//                waited for first, so its report comes after ours
//                (nested_status)
//   cxx_throw    throws a C++ exception that nothing catches
#include "setuplib.h"
#include "snippets.h"
#include "support.h"

extern "C" void lt_throw_uncaught();  // cxx_throw.cpp, built with exceptions

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void print_hex(const char* text) {
    if (text == nullptr) return;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[256];
    size_t size = 0;
    DWORD wrote = 0;
    for (; hex_digit(text[0]) >= 0 && hex_digit(text[1]) >= 0; text += 2) {
        buffer[size++] = static_cast<char>(hex_digit(text[0]) * 16 + hex_digit(text[1]));
        if (size == sizeof buffer) {
            WriteFile(out, buffer, static_cast<DWORD>(size), &wrote, nullptr);
            size = 0;
        }
    }
    if (size != 0) WriteFile(out, buffer, static_cast<DWORD>(size), &wrote, nullptr);
}

[[noreturn]] void fault() {
    record_address("fault_at", lf_at_av);
    lf_do_av(0);
    for (;;) Sleep(INFINITE);
}

int32_t mode_print_then(int32_t*, const char*) {
    print_hex(lt_env("LT_PRINT_HEX"));
    if (env_is("LT_THEN", "av")) {
        fault();
    } else if (env_is("LT_THEN", "exit")) {
        ExitProcess(static_cast<UINT>(lt_env_int("LT_CODE", 0)));
    } else if (env_is("LT_THEN", "hang")) {
        for (;;) Sleep(INFINITE);
    }
    return 1;
}

// --- take_back ----------------------------------------------------------------

volatile LONG taken_back = 0;

LONG CALLBACK take_back_handler(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    CONTEXT* context = info->ContextRecord;
    if (code == 0xE0000001u) {
        InterlockedIncrement(&taken_back);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (code == STATUS_ILLEGAL_INSTRUCTION && context->Rip == reinterpret_cast<uint64_t>(lf_at_ud2)) {
        context->Rip += 2;
        InterlockedIncrement(&taken_back);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int32_t mode_take_back(int32_t*, const char*) {
    const int64_t count = lt_env_int("LT_COUNT", 1);
    const bool ud2 = env_is("LT_KIND", "ud2");
    void* handler = AddVectoredExceptionHandler(1, take_back_handler);
    for (int64_t i = 0; i < count; ++i) {
        if (ud2) lf_do_ud2(0);
        else RaiseException(0xE0000001u, 0, 0, nullptr);
    }
    RemoveVectoredExceptionHandler(handler);
    lt_record("taken_back", "%ld", static_cast<long>(taken_back));
    fault();
}

// --- detach -----------------------------------------------------------------------

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtRemoveProcessDebugFn = LONG(NTAPI*)(HANDLE, HANDLE);
const ULONG kProcessDebugObjectHandle = 30;

int32_t mode_detach(int32_t*, const char*) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = reinterpret_cast<NtQueryInformationProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
    auto remove = reinterpret_cast<NtRemoveProcessDebugFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtRemoveProcessDebug")));
    HANDLE debug_object = nullptr;
    if (query == nullptr || remove == nullptr ||
        query(GetCurrentProcess(), kProcessDebugObjectHandle, &debug_object, sizeof debug_object, nullptr) != 0 ||
        debug_object == nullptr) {
        lt_record("detach", "no_debugger");
    } else {
        lt_record("detach_status", "0x%08lx", static_cast<unsigned long>(remove(GetCurrentProcess(), debug_object)));
    }
    fault();
}

// --- flood ------------------------------------------------------------------------

int32_t mode_flood(int32_t*, const char*) {
    static char block[1 << 20];
    const char line[] = "the library's own output, line after line, none of it a report\r\n";
    const size_t line_size = sizeof line - 1;
    for (size_t at = 0; at + line_size <= sizeof block; at += line_size) memcpy(block + at, line, line_size);
    const size_t usable = sizeof block - sizeof block % line_size;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (int64_t left = lt_env_int("LT_BYTES", 0); left > 0;) {
        const DWORD size = static_cast<DWORD>(left < static_cast<int64_t>(usable) ? left : usable);
        DWORD wrote = 0;
        if (!WriteFile(out, block, size, &wrote, nullptr) || wrote == 0) break;
        left -= wrote;
    }
    fault();
}

// --- nested -----------------------------------------------------------------------

using EndFn = void(WINAPI*)(UINT);
using TerminateProcessFn = BOOL(WINAPI*)(HANDLE, UINT);
EndFn real_exit_process = nullptr;
TerminateProcessFn real_terminate_process = nullptr;
PROCESS_INFORMATION nested = {};

// Once: the nested launcher runs to its end before ours may end.
void let_nested_run() {
    static volatile LONG done = 0;
    if (InterlockedExchange(&done, 1) != 0 || nested.hProcess == nullptr) return;
    ResumeThread(nested.hThread);
    if (WaitForSingleObject(nested.hProcess, 20000) != WAIT_OBJECT_0) {
        lt_record("nested_status", "timeout");
        return;
    }
    DWORD status = 0;
    GetExitCodeProcess(nested.hProcess, &status);
    lt_record("nested_status", "%lu", static_cast<unsigned long>(status));
}

void WINAPI exit_process_hook(UINT status) {
    let_nested_run();
    real_exit_process(status);
}

BOOL WINAPI terminate_process_hook(HANDLE process, UINT status) {
    let_nested_run();
    return real_terminate_process(process, status);
}

int32_t mode_nested(int32_t*, const char*) {
    char program[MAX_PATH];
    const DWORD size = GetModuleFileNameA(nullptr, program, sizeof program);
    if (size == 0 || size >= sizeof program) {
        lt_record("nested", "no_program");
        return -1;
    }
    // The nested package's environment: its library faults, and writes no
    // record into ours. Our own lookups read the block fetched at load time.
    SetEnvironmentVariableA("LT_MODE", "av");
    SetEnvironmentVariableA("LT_RECORD", nullptr);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    char line[] = "launcher.exe nested";
    if (!CreateProcessA(program, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &nested)) {
        lt_record("nested", "not_started_%lu", static_cast<unsigned long>(GetLastError()));
        return -1;
    }
    real_exit_process = hook_launcher("ExitProcess", exit_process_hook);
    real_terminate_process = hook_launcher("TerminateProcess", terminate_process_hook);
    record_address("fault_at", lf_at_ud2);
    lf_do_ud2(0);
    return 1;
}

int32_t mode_cxx_throw(int32_t*, const char*) {
    lt_throw_uncaught();
    return 1;
}

}  // namespace

const SetupMode explain_modes[] = {
    {"print_then", mode_print_then}, {"take_back", mode_take_back}, {"detach", mode_detach},
    {"flood", mode_flood},           {"nested", mode_nested},       {"cxx_throw", mode_cxx_throw},
};
const size_t explain_mode_count = sizeof explain_modes / sizeof explain_modes[0];
