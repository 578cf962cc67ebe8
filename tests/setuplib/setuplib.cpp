// The core of the tests' setup library: the body of the entry Vq7Setup and
// its table of modes, the record file, the environment lookups, the hex
// encoder and the import-table lookup that every mode and hook uses.
#include "setuplib.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hooks.h"
#include "snippets.h"

// Floating-point state as Vq7Setup (snippets.S) found it, stored by its
// first instructions, before any other instruction of the library runs.
extern "C" {
__attribute__((used)) uint16_t entry_x87_cw = 0;
__attribute__((used)) uint16_t entry_x87_sw = 0;
__attribute__((used)) uint32_t entry_mxcsr = 0;
}

namespace {

// Returned by Vq7Setup for a mode nobody defined, so a typo in a test shows.
const int32_t kUnknownModeResult = 0x0BADC0DE;

// The environment block, fetched once and kept for the whole run.
const char* volatile environment = nullptr;

const char* environment_block() {
    const char* block = environment;
    if (block == nullptr) {
        block = GetEnvironmentStringsA();
        environment = block;
    }
    return block;
}

HANDLE volatile record_file = INVALID_HANDLE_VALUE;

HANDLE record_handle() {
    HANDLE file = record_file;
    if (file != INVALID_HANDLE_VALUE) return file;
    const char* path = lt_env("LT_RECORD");
    if (path == nullptr || *path == 0) return INVALID_HANDLE_VALUE;
    // Appends go straight to the file system: nothing is buffered in this
    // process, so a fault or ExitProcess right after a record loses nothing.
    file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    HANDLE expected = INVALID_HANDLE_VALUE;
    if (!__atomic_compare_exchange_n(&record_file, &expected, file, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        CloseHandle(file);  // another thread opened it first
        file = expected;
    }
    return file;
}

// One WriteFile per line, so lines of several threads never interleave.
void record_line(const char* key, const char* value, size_t value_size) {
    HANDLE file = record_handle();
    if (file == INVALID_HANDLE_VALUE) return;
    const size_t key_size = strlen(key);
    const size_t size = key_size + 1 + value_size + 1;
    char small[512];
    char* line = size <= sizeof small ? small : static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (line == nullptr) return;
    memcpy(line, key, key_size);
    line[key_size] = '=';
    memcpy(line + key_size + 1, value, value_size);
    line[size - 1] = '\n';
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
    if (line != small) HeapFree(GetProcessHeap(), 0, line);
}

struct ModeTable {
    const SetupMode* modes;
    size_t count;
};

// Every source file's table of modes; a mode name appears in one of them.
// clang-format off
const ModeTable kModeTables[] = {
    {basic_modes, basic_mode_count},
    {fault_modes, fault_mode_count},
    {walk_modes, walk_mode_count},
    {thread_modes, thread_mode_count},
    {hostile_modes, hostile_mode_count},
    {explore_modes, explore_mode_count},
    {end_of_run_modes, end_of_run_mode_count},
    {explain_modes, explain_mode_count},
};
// clang-format on

const SetupMode* find_mode(const char* name) {
    for (const ModeTable& table : kModeTables)
        for (size_t i = 0; i < table.count; ++i)
            if (strcmp(table.modes[i].name, name) == 0) return &table.modes[i];
    return nullptr;
}

void record_handle_kind(const char* key, const char* type_key, DWORD which) {
    HANDLE handle = GetStdHandle(which);
    lt_record(key, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    lt_record(type_key, "%lu", static_cast<unsigned long>(GetFileType(handle)));
}

}  // namespace

void* lt_setup_return = nullptr;

const char* lt_env(const char* name) {
    const char* entry = environment_block();
    if (entry == nullptr) return nullptr;
    const size_t size = strlen(name);
    // Entries are "NAME=value\0", the block ends with an empty entry.
    // Names compare without regard to case, as Windows does.
    for (; *entry != 0; entry += strlen(entry) + 1)
        if (_strnicmp(entry, name, size) == 0 && entry[size] == '=') return entry + size + 1;
    return nullptr;
}

int64_t lt_env_int(const char* name, int64_t fallback) {
    const char* text = lt_env(name);
    if (text == nullptr || *text == 0) return fallback;
    // Base 0: "-5", "256" and "0x80000000" all work; the caller cuts the
    // value to its own width.
    char* end = nullptr;
    const int64_t value =
        text[0] == '-' ? static_cast<int64_t>(strtoll(text, &end, 0)) : static_cast<int64_t>(strtoull(text, &end, 0));
    return end == text ? fallback : value;
}

void lt_record(const char* key, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int size = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (size < 0) return;
    if (static_cast<size_t>(size) < sizeof small) {
        record_line(key, small, static_cast<size_t>(size));
        return;
    }
    char* big = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(size) + 1));
    if (big == nullptr) return;
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(size) + 1, format, args);
    va_end(args);
    record_line(key, big, static_cast<size_t>(size));
    HeapFree(GetProcessHeap(), 0, big);
}

void lt_hex(char* out, const void* data, size_t size, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
}

void lt_record_bytes(const char* key, const void* data, size_t size) {
    char small[512];
    char* hex = size * 2 <= sizeof small ? small : static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size * 2 + 1));
    if (hex == nullptr) return;
    lt_hex(hex, data, size, false);
    record_line(key, hex, size * 2);
    if (hex != small) HeapFree(GetProcessHeap(), 0, hex);
}

void** lt_import_slot(HMODULE module, const char* dll, const char* function) {
    uint8_t* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); desc->Name != 0;
         ++desc) {
        if (_stricmp(reinterpret_cast<const char*>(base + desc->Name), dll) != 0) continue;
        // The names come from the lookup table; the address table beside it
        // already holds the bound addresses.
        if (desc->OriginalFirstThunk == 0) continue;
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + desc->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + desc->FirstThunk);
        for (size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
            if (IMAGE_SNAP_BY_ORDINAL64(names[i].u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0)
                return reinterpret_cast<void**>(&addresses[i].u1.Function);
        }
    }
    return nullptr;
}

void* lt_hook_import(HMODULE module, const char* dll, const char* function, void* replacement) {
    void** slot = lt_import_slot(module, dll, function);
    if (slot == nullptr) return nullptr;
    DWORD old = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_EXECUTE_READWRITE, &old);  // the page may hold code too
    void* original = *slot;
    *slot = replacement;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return original;
}

extern "C" int32_t setup_body(int32_t* flag, const char* argument) {
    // Reached by a jump from Vq7Setup: this is the return into the launcher.
    lt_setup_return = __builtin_return_address(0);
    // Copied first: the records below call into the C runtime.
    const uint16_t x87_cw = entry_x87_cw;
    const uint16_t x87_sw = entry_x87_sw;
    const uint32_t mxcsr = entry_mxcsr;

    lt_record("called", "1");
    lt_record("arg_null", "%d", argument == nullptr ? 1 : 0);
    if (argument != nullptr) lt_record_bytes("arg_hex", argument, strlen(argument));
    lt_record("flag_null", "%d", flag == nullptr ? 1 : 0);
    if (flag != nullptr) lt_record("flag_on_entry", "%ld", static_cast<long>(*flag));
    lt_record("x87_cw", "0x%04x", x87_cw);
    lt_record("x87_sw", "0x%04x", x87_sw);
    lt_record("mxcsr", "0x%08lx", static_cast<unsigned long>(mxcsr));
    record_handle_kind("stdin", "stdin_type", STD_INPUT_HANDLE);
    record_handle_kind("stdout", "stdout_type", STD_OUTPUT_HANDLE);
    record_handle_kind("stderr", "stderr_type", STD_ERROR_HANDLE);
    record_odd_fp_state();

    const char* name = lt_env("LT_MODE");
    if (name == nullptr || *name == 0) name = "return";
    lt_record("mode", "%s", name);
    const SetupMode* mode = find_mode(name);
    if (mode == nullptr) {
        lt_record("unknown_mode", "%s", name);
        return kUnknownModeResult;
    }
    const int32_t result = mode->run(flag, argument);
    lt_record("returned", "%ld", static_cast<long>(result));
    if (flag != nullptr) lt_record("flag_on_return", "%ld", static_cast<long>(*flag));
    return result;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        environment_block();
        lt_record("attach", "1");
        // What the process was really given, to check the runner's work.
        const char* command_line = GetCommandLineA();
        lt_record_bytes("cmdline_hex", command_line, strlen(command_line));
        install_hooks();
        hostile_process_attach();
        entry_window_process_attach();
        explore_load_time();
    } else if (reason == DLL_THREAD_ATTACH) {
        hostile_thread_attach();
        explore_thread_attach();
    } else if (reason == DLL_PROCESS_DETACH) {
        hostile_process_detach();
        end_of_run_process_detach();
    }
    return TRUE;
}
