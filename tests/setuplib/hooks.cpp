// Load-time hooks: DllMain points some of the launcher's imports at
// replacements here, so tests can make the system fail under the launcher
// or watch what it asks of the system.
//
//   always            GetStdHandle: each call recorded, "stdhandle=<which> <handle>"
//                     GetFileType: each call recorded, "filetype=<handle> <type>"
//   LT_HEAP_FAIL_FROM=N  HeapAlloc: "heap_calls=<n>" for each call; from the
//                     N-th call on (N >= 1) it returns null, "heap_fail=<n>".
//                     N <= 0 counts without failing.
//   LT_WRITE_LOG=1    WriteFile: "write=<handle> <size> <hex bytes>" per call
//   LT_WRITE_FAIL=1   WriteFile fails: FALSE, 0 written, nothing written
//   LT_WRITE_SHORT=1  WriteFile writes one byte fewer than asked and says so
//   LT_FP_ODD=1       an odd floating-point state in force at the launcher's
//                     first instruction (see the stub below)
//
// A hook whose import the launcher lacks is recorded as "hook_missing=<name>".
#include "hooks.h"

#include <string.h>

#include "setuplib.h"
#include "snippets.h"

namespace {

uintptr_t as_number(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

using GetStdHandleFn = HANDLE(WINAPI*)(DWORD);
using GetFileTypeFn = DWORD(WINAPI*)(HANDLE);
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

GetStdHandleFn real_get_std_handle = nullptr;
GetFileTypeFn real_get_file_type = nullptr;
HeapAllocFn real_heap_alloc = nullptr;
WriteFileFn real_write_file = nullptr;

int64_t heap_fail_from = 0;
volatile LONG heap_calls = 0;
bool write_log = false;
bool write_fail = false;
bool write_short = false;

HANDLE WINAPI hooked_get_std_handle(DWORD which) {
    HANDLE handle = real_get_std_handle(which);
    lt_record("stdhandle", "%ld 0x%llx", static_cast<long>(static_cast<int32_t>(which)),
              static_cast<unsigned long long>(as_number(handle)));
    return handle;
}

DWORD WINAPI hooked_get_file_type(HANDLE handle) {
    const DWORD type = real_get_file_type(handle);
    lt_record("filetype", "0x%llx %lu", static_cast<unsigned long long>(as_number(handle)),
              static_cast<unsigned long>(type));
    return type;
}

LPVOID WINAPI hooked_heap_alloc(HANDLE heap, DWORD flags, SIZE_T size) {
    const LONG call = InterlockedIncrement(&heap_calls);
    lt_record("heap_calls", "%ld", static_cast<long>(call));
    if (heap_fail_from > 0 && call >= heap_fail_from) {
        lt_record("heap_fail", "%ld", static_cast<long>(call));
        return nullptr;
    }
    return real_heap_alloc(heap, flags, size);
}

void record_write(HANDLE handle, const void* data, DWORD size) {
    char* hex = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(size) * 2 + 1));
    if (hex == nullptr) return;
    lt_hex(hex, data, size, false);
    hex[2 * static_cast<size_t>(size)] = 0;
    lt_record("write", "0x%llx %lu %s", static_cast<unsigned long long>(as_number(handle)),
              static_cast<unsigned long>(size), hex);
    HeapFree(GetProcessHeap(), 0, hex);
}

BOOL WINAPI hooked_write_file(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (write_log) record_write(handle, data, size);
    if (write_fail) {
        if (written != nullptr) *written = 0;
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    // A real short write: the last byte never reaches the handle.
    if (write_short && size > 0) return real_write_file(handle, data, size - 1, written, overlapped);
    return real_write_file(handle, data, size, written, overlapped);
}

void* hook(HMODULE module, const char* function, void* replacement) {
    void* original = lt_hook_import(module, "KERNEL32.dll", function, replacement);
    if (original == nullptr) lt_record("hook_missing", "%s", function);
    return original;
}

}  // namespace

// --- an odd floating-point state at the launcher's entry ---------------------
//
// Wine loads its default control words after the libraries' initialisation
// and before the exe's entry point, so a state set here in DllMain would not
// reach the launcher. Instead the entry point's first bytes become a jump to
// odd_fp_stub (snippets.S), which puts the original bytes back, loads the
// odd state and jumps to the entry as if nothing had happened.
//
// The odd x87 control word masks every exception (so the pending flags set
// below cannot trap before the launcher clears them), uses a 24-bit
// significand, rounds toward zero and has projective infinity: it differs
// from the launcher's word in masks, precision, rounding and infinity
// control. The odd MXCSR also masks everything, rounds toward zero, has
// flush-to-zero and denormals-are-zero on, and holds three exception flags.
extern "C" {
__attribute__((used)) uint16_t odd_x87_cw = 0x0C7F;
__attribute__((used)) uint32_t odd_mxcsr = 0xFFE5;
__attribute__((used)) double odd_zero = 0.0;
__attribute__((used)) double odd_three = 3.0;
__attribute__((used)) void* odd_entry = nullptr;
// What the stub read back after loading, i.e. the state at the entry.
__attribute__((used)) uint16_t odd_seen_cw = 0;
__attribute__((used)) uint16_t odd_seen_sw = 0;
__attribute__((used)) uint32_t odd_seen_mxcsr = 0;
}

namespace {

const size_t kJumpSize = 14;  // jmp *0(%rip) and the 8-byte target
uint8_t saved_entry_bytes[kJumpSize];
volatile bool odd_stub_ran = false;

void write_code(void* at, const void* bytes, size_t size) {
    DWORD old = 0;
    VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old);
    memcpy(at, bytes, size);
    VirtualProtect(at, size, old, &old);
    FlushInstructionCache(GetCurrentProcess(), at, size);
}

void patch_entry(HMODULE module) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    uint8_t* entry = const_cast<uint8_t*>(base) + nt->OptionalHeader.AddressOfEntryPoint;
    memcpy(saved_entry_bytes, entry, kJumpSize);
    odd_entry = entry;
    uint8_t jump[kJumpSize] = {0xFF, 0x25, 0, 0, 0, 0};
    const uintptr_t target = reinterpret_cast<uintptr_t>(&odd_fp_stub);
    memcpy(jump + 6, &target, sizeof target);
    write_code(entry, jump, kJumpSize);
}

}  // namespace

extern "C" void odd_fp_restore_entry() {
    write_code(odd_entry, saved_entry_bytes, kJumpSize);
    odd_stub_ran = true;
    lt_record("fp_odd_stub", "1");
}

void record_odd_fp_state() {
    if (!odd_stub_ran) return;
    lt_record("odd_x87_cw", "0x%04x", odd_seen_cw);
    lt_record("odd_x87_sw", "0x%04x", odd_seen_sw);
    lt_record("odd_mxcsr", "0x%08lx", static_cast<unsigned long>(odd_seen_mxcsr));
}

void install_hooks() {
    HMODULE launcher = GetModuleHandleW(nullptr);

    real_get_std_handle = reinterpret_cast<GetStdHandleFn>(
        hook(launcher, "GetStdHandle", reinterpret_cast<void*>(&hooked_get_std_handle)));
    real_get_file_type =
        reinterpret_cast<GetFileTypeFn>(hook(launcher, "GetFileType", reinterpret_cast<void*>(&hooked_get_file_type)));

    if (lt_env("LT_HEAP_FAIL_FROM") != nullptr) {
        heap_fail_from = lt_env_int("LT_HEAP_FAIL_FROM", 0);
        real_heap_alloc =
            reinterpret_cast<HeapAllocFn>(hook(launcher, "HeapAlloc", reinterpret_cast<void*>(&hooked_heap_alloc)));
    }

    write_log = lt_env_int("LT_WRITE_LOG", 0) != 0;
    write_fail = lt_env_int("LT_WRITE_FAIL", 0) != 0;
    write_short = lt_env_int("LT_WRITE_SHORT", 0) != 0;
    if (write_log || write_fail || write_short)
        real_write_file =
            reinterpret_cast<WriteFileFn>(hook(launcher, "WriteFile", reinterpret_cast<void*>(&hooked_write_file)));

    if (lt_env_int("LT_FP_ODD", 0) != 0) patch_entry(launcher);
}
