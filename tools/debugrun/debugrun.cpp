// debugrun.exe: runs the launcher under a debug loop and writes a log of
// what only a debugger sees: every module's base and size as loaded, and the
// true call stack of the thread whose exception the launcher turned into its
// runtime error.
//
//   debugrun.exe --log PATH --exe PATH [--time-limit-ms N] -- COMMAND LINE
//   debugrun.exe --log PATH --exe PATH [--time-limit-ms N] --cmdline-hex HEX
//   debugrun.exe --log PATH --exe PATH [--time-limit-ms N] --cmdline-file PATH
//
// COMMAND LINE is everything after "--" and one blank, byte for byte: it is
// the launcher's whole command line, its program token included. A program
// that starts us through wine64 cannot give us such a line (wine64 quotes
// its arguments again, with backslash escapes), so the same bytes can come
// as HEX, two hex digits a byte, which nothing on the way changes, or as the
// bytes of a file, for a line whose hex would not fit the line that starts
// us (a launcher's line may be 32,766 bytes, ours is no longer). --exe names
// the program to start; it is never looked for from the command line's first
// token, where an unquoted path with a blank in it would name another
// program. Our own tokens are split on blanks, double quotes grouping, with
// no escape character.
//
// The launcher gets our standard handles and console, and every exception is
// passed on to it unhandled, first-chance ones included, so it handles each
// one exactly as it would without us; we exit with its exit status. Only the
// loader's breakpoint, which exists only because a debugger is attached, is
// ours to continue.
//
// With --time-limit-ms, a program still running after N ms is ended
// (TerminateProcess, status 253): the log then says so in a comment,
// "# cut N" (N in 0x hex), which readers that know only the records below
// pass over, and names no exception.
//
// The program may remove the debugger from itself. Its process is waited on
// as well as its debug events: one that ended without telling us is logged
// with the comment "# detached" (when it no longer had a debugger) or
// "# no exit event", then its exit status, read from its handle.
//
// The log, one record a line, fields separated by single blanks, numbers in
// 0x hex; "#" lines and empty lines are comments. This is the one statement
// of its format; the readers (the symbolizer's runner_log.cpp and
// debug_log.py) refer to it.
//   module BASE SIZE NAME PATH   as each load event arrives; PATH is the rest
//                                of the line and may hold blanks
//   # codeview BASE {GUID} AGE PDB
//                                after a module record, where that module has
//                                a CodeView record; PDB is the rest of the
//                                line (a comment: older readers pass over it)
//   exception CODE ADDRESS THREAD
//   frame N ADDRESS              innermost first; frame 0 is the fault address
//   exit STATUS                  all 32 bits of the program's exit status
//   # unhandled CODE ADDRESS THREAD
//   # unhandled-frame N ADDRESS
//                                an exception that no handler of the
//                                process took (its second chance), which
//                                then ended it, and that thread's stack
//   # taken back N               how many candidates (below) the process
//                                took back and ran on after
// The exception and its frames are written once the program has ended,
// since only its exit status confirms which exception was the error. The
// first comment, "# debugrun: COMMAND LINE", shows the command line with
// every byte outside 0x20 to 0x7E as \xNN, so that no byte of it can start
// a record.
//
// Which exception is the launcher's error: the first one that the launcher's
// interceptor would turn into a runtime error by its own rules (the same
// classification and prefetch test, compiled from its sources), confirmed at
// the end by the exit status naming that error's number (or 217, which a
// fault at address 0 becomes). A debugger sees an exception before any
// handler of the process does, so a vectored handler of the library's own
// may still take one that looked like an error. A thread that raises again
// has run on after an earlier candidate of its own, which the process so
// took back, when it is at or above that candidate's stack pointer, or below
// it with anything but the fault address in the slot under it: the launcher
// never lets a thread it took run on, and while it reports, below the
// fault's stack pointer, it keeps the fault address in that slot (see
// Candidates). Taken-back candidates are counted and let go, however many
// come; the others are logged as comments.
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "faults/exception_codes.h"

namespace {

// Enough for any real stack; a walk that goes on beyond it is looping.
const int kMaxFrames = 4096;
// How often a run without debug events looks whether its process ended
// without telling us (a library that removed the debugger).
const DWORD kProcessPollMs = 200;
const DWORD kRunnerFailure = 254;
// The status of a program that the time limit ended.
const DWORD kCutStatus = 253;
// How long a program that was ended may take to be gone.
const DWORD kEndAfterCutMs = 10000;

HANDLE log_file = INVALID_HANDLE_VALUE;

[[noreturn]] void fail(const char* what, DWORD error = 0) {
    char line[256];
    if (error != 0) snprintf(line, sizeof line, "debugrun: %s (error %lu)\n", what, static_cast<unsigned long>(error));
    else snprintf(line, sizeof line, "debugrun: %s\n", what);
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(strlen(line)), &wrote, nullptr);
    ExitProcess(kRunnerFailure);
}

[[noreturn]] void usage() {
    fail(
        "usage: debugrun.exe --log PATH --exe PATH [--time-limit-ms N] -- COMMAND LINE | --cmdline-hex HEX |"
        " --cmdline-file PATH");
}

// Written through at once: the log must hold every module loaded so far even
// when we are killed.
void log_line(const std::string& text) {
    std::string line = text + "\n";
    DWORD wrote = 0;
    if (!WriteFile(log_file, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) || wrote != line.size())
        fail("cannot write the log", GetLastError());
}

std::string hex(uint64_t value, int digits = 0) {
    char text[32];
    snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], size, nullptr, nullptr);
    return text;
}

// A command line in a comment of the log: a line end or other control byte
// in it would start a record of its own, so each such byte, and each byte
// above 0x7E, is written as \xNN.
std::string printable(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            text.push_back(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text;
}

// --- our command line ------------------------------------------------------------

struct Options {
    // Paths as the wide command line gives them: the ANSI one loses every
    // letter beyond its code page.
    std::wstring log;
    std::wstring exe;
    std::string command_line;  // the launcher's, verbatim
    DWORD time_limit_ms = 0;   // 0: none
};

template <typename Char>
bool is_blank(Char c) {
    return c == ' ' || c == '\t';
}

// The next token of our own part of the line, and where it ended. The wide
// line and the ANSI one split alike: blanks and quotes are ASCII in both.
template <typename Char>
std::basic_string<Char> next_token(const Char** at) {
    const Char* p = *at;
    while (is_blank(*p)) ++p;
    std::basic_string<Char> token;
    bool quoted = false;
    for (; *p != 0 && (quoted || !is_blank(*p)); ++p) {
        if (*p == '"') quoted = !quoted;
        else token.push_back(*p);
    }
    *at = p;
    return token;
}

// The values of our path options on the wide line: (option, value) in order,
// up to a "--".
std::vector<std::pair<std::wstring, std::wstring>> wide_options(const wchar_t* line) {
    std::vector<std::pair<std::wstring, std::wstring>> options;
    const wchar_t* at = line;
    next_token(&at);
    for (;;) {
        while (is_blank(*at)) ++at;
        if (*at == 0) break;
        const std::wstring option = next_token(&at);
        if (option == L"--") break;
        while (is_blank(*at)) ++at;
        options.emplace_back(option, next_token(&at));
    }
    return options;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: an even number of hex digits and no NUL byte, or a usage error.
std::string from_hex(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0) usage();
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0 || (high | low) == 0) usage();
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// The bytes of a file, by the same rules as the hex: at least one, no NUL.
std::string from_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot read the command line's file", GetLastError());
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    // Far beyond any line the system takes, so a wrong file is not read whole.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0 && bytes.size() <= 1u << 20)
        bytes.append(buffer, got);
    CloseHandle(file);
    if (bytes.empty() || bytes.find('\0') != std::string::npos) usage();
    return bytes;
}

DWORD milliseconds(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) usage();
    const DWORD value = static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10));
    if (value == 0) usage();
    return value;
}

Options parse_command_line(const char* line, const wchar_t* wide_line) {
    Options options;
    const auto wide = wide_options(wide_line);
    size_t index = 0;
    // The wide value of the option just read, the index-th of the line.
    const auto wide_value = [&]() {
        if (index == 0 || index > wide.size()) usage();
        return wide[index - 1].second;
    };
    bool have_line = false;
    const char* at = line;
    next_token(&at);  // our own program name
    for (;;) {
        while (is_blank(*at)) ++at;
        if (*at == 0) break;
        const std::string option = next_token(&at);
        if (option == "--") {
            if (have_line) usage();
            // Exactly one separator: whatever follows, blanks included, is theirs.
            if (*at != 0) ++at;
            options.command_line = at;
            have_line = true;
            break;
        }
        if (option != "--log" && option != "--exe" && option != "--cmdline-hex" && option != "--cmdline-file" &&
            option != "--time-limit-ms")
            usage();
        while (is_blank(*at)) ++at;
        if (*at == 0) usage();
        const std::string value = next_token(&at);
        ++index;
        if (option == "--log") options.log = wide_value();
        else if (option == "--exe") options.exe = wide_value();
        else if (option == "--time-limit-ms") options.time_limit_ms = milliseconds(value);
        else if (have_line) usage();
        else {
            options.command_line = option == "--cmdline-hex" ? from_hex(value) : from_file(wide_value());
            have_line = true;
        }
    }
    if (options.log.empty() || options.exe.empty() || options.command_line.empty()) usage();
    return options;
}

// --- modules --------------------------------------------------------------------

struct Module {
    uint64_t base;
    uint64_t size;
};

uint32_t read_u32(HANDLE process, uint64_t address, bool* ok) {
    uint32_t value = 0;
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(address), &value, sizeof value, &got) ||
        got != sizeof value)
        *ok = false;
    return value;
}

// SizeOfImage from the header as it stands in the debuggee's memory.
uint64_t image_size(HANDLE process, uint64_t base) {
    bool ok = true;
    const uint32_t pe = read_u32(process, base + 0x3C, &ok);
    const uint32_t size = read_u32(process, base + pe + 24 + 56, &ok);
    return ok ? size : 0;
}

// The module's CodeView identity, as debuggers and symbol servers match it:
// "{GUID} 0xAGE NAME" from the RSDS record its debug directory names, read
// in the debuggee's memory; empty when it has none. Every field is checked
// against the image's size: the headers are the debuggee's to write.
std::string codeview_identity(HANDLE process, uint64_t base, uint64_t size) {
    bool ok = true;
    const uint32_t pe = read_u32(process, base + 0x3C, &ok);
    const uint64_t optional = base + pe + 24;
    if (!ok || pe > size || (read_u32(process, optional, &ok) & 0xFFFF) != 0x20B) return std::string();
    const uint32_t directories = read_u32(process, optional + 108, &ok);
    const uint32_t rva = read_u32(process, optional + 112 + 8 * 6, &ok);
    const uint32_t bytes = read_u32(process, optional + 112 + 8 * 6 + 4, &ok);
    if (!ok || directories <= 6 || rva == 0 || rva >= size || bytes > size - rva) return std::string();
    for (uint32_t at = 0; at + 28 <= bytes && at < 28 * 16; at += 28) {
        const uint32_t type = read_u32(process, base + rva + at + 12, &ok);
        const uint32_t record_size = read_u32(process, base + rva + at + 16, &ok);
        const uint32_t record_rva = read_u32(process, base + rva + at + 20, &ok);
        if (!ok || type != 2 || record_size < 25 || record_size > 24 + 260 || record_rva == 0 || record_rva >= size ||
            record_size > size - record_rva)
            continue;
        unsigned char record[24 + 260] = {};
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, reinterpret_cast<const void*>(base + record_rva), record, record_size, &got) ||
            got != record_size || memcmp(record, "RSDS", 4) != 0)
            continue;
        uint32_t data1 = 0, age = 0;
        uint16_t data2 = 0, data3 = 0;
        memcpy(&data1, record + 4, 4);
        memcpy(&data2, record + 8, 2);
        memcpy(&data3, record + 10, 2);
        memcpy(&age, record + 20, 4);
        char guid[40];
        snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                 record[12], record[13], record[14], record[15], record[16], record[17], record[18], record[19]);
        const char* name = reinterpret_cast<const char*>(record + 24);
        return std::string(guid) + " " + hex(age) + " " + printable(std::string(name, strnlen(name, record_size - 24)));
    }
    return std::string();
}

std::wstring path_of(HANDLE file, HANDLE process, uint64_t base) {
    std::wstring path;
    if (file != nullptr && file != INVALID_HANDLE_VALUE) {
        wchar_t buffer[MAX_PATH * 4];
        const DWORD size = GetFinalPathNameByHandleW(file, buffer, sizeof buffer / sizeof buffer[0],
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size > 0 && size < sizeof buffer / sizeof buffer[0]) path.assign(buffer, size);
    }
    if (path.empty()) {
        wchar_t buffer[MAX_PATH * 4];
        const DWORD size =
            GetModuleFileNameExW(process, reinterpret_cast<HMODULE>(base), buffer, sizeof buffer / sizeof buffer[0]);
        if (size > 0) path.assign(buffer, size);
    }
    if (path.compare(0, 4, L"\\\\?\\") == 0) path.erase(0, 4);
    return path;
}

std::wstring file_name(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

struct LoadedModule {
    std::wstring path;
    uint64_t base;
    uint64_t size;
};

struct Debuggee {
    HANDLE process = nullptr;
    std::map<DWORD, HANDLE> threads;
    Module ntdll = {0, 0};
    // dbghelp is started at the first exception that needs a walk: most runs
    // have none, and starting it costs more than the whole run under Wine.
    std::vector<LoadedModule> modules;
    bool symbols_started = false;
    bool symbols_ready = false;
    bool loader_breakpoint_seen = false;

    bool in_ntdll(uint64_t address) const { return address >= ntdll.base && address - ntdll.base < ntdll.size; }
};

// The unwinder finds each module's function table through dbghelp's list.
void add_to_unwinder(Debuggee* debuggee, HANDLE file, const LoadedModule& module) {
    SymLoadModuleExW(debuggee->process, file, module.path.empty() ? nullptr : module.path.c_str(), nullptr, module.base,
                     static_cast<DWORD>(module.size), nullptr, 0);
}

bool start_unwinder(Debuggee* debuggee) {
    if (debuggee->symbols_started) return debuggee->symbols_ready;
    debuggee->symbols_started = true;
    // Deferred: a module's tables are read only when the walk reaches it.
    SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
    debuggee->symbols_ready = SymInitialize(debuggee->process, nullptr, FALSE) != FALSE;
    if (!debuggee->symbols_ready) {
        log_line("# no unwinder: SymInitialize failed, " + hex(GetLastError()));
        return false;
    }
    for (const LoadedModule& module : debuggee->modules) add_to_unwinder(debuggee, nullptr, module);
    return true;
}

void loaded(Debuggee* debuggee, HANDLE file, uint64_t base) {
    const uint64_t size = image_size(debuggee->process, base);
    const std::wstring path = path_of(file, debuggee->process, base);
    std::wstring name = file_name(path);
    if (name.empty()) name = L"?";
    log_line("module " + hex(base, 16) + " " + hex(size) + " " + utf8(name) + " " + utf8(path));
    const std::string identity = codeview_identity(debuggee->process, base, size);
    if (!identity.empty()) log_line("# codeview " + hex(base, 16) + " " + identity);
    if (lstrcmpiW(name.c_str(), L"ntdll.dll") == 0) debuggee->ntdll = {base, size};
    debuggee->modules.push_back({path, base, size});
    if (debuggee->symbols_ready) add_to_unwinder(debuggee, file, debuggee->modules.back());
}

// --- the launcher's error ------------------------------------------------------------

struct Candidate {
    uint32_t code;
    uint64_t address;
    DWORD thread;
    uint8_t number;
    uint64_t rsp;
    uint64_t order;  // 0 and up, as the events came
    std::vector<uint64_t> frames;
};

// The interceptor's own test, on the debuggee's bytes.
bool forgiven_as_prefetch(HANDLE process, const EXCEPTION_RECORD& record) {
    return ::forgiven_as_prefetch(
        record.ExceptionCode, record.NumberParameters, record.ExceptionInformation, [&](uint8_t* bytes) {
            SIZE_T got = 0;
            return ReadProcessMemory(process, record.ExceptionAddress, bytes, 16, &got) && got == 16;
        });
}

// The walk reads the same stack and unwind data over and over, and each
// read of another process is a trip through the Wine server: pages are read
// once per walk and kept. Nothing changes under us, since every thread of
// the debuggee stands still while we handle its event.
class PageCache {
public:
    static const uint64_t kPage = 4096;

    explicit PageCache(HANDLE process) : process_(process) {}

    bool read(uint64_t address, void* buffer, size_t size, size_t* got) {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        *got = 0;
        while (*got < size) {
            const uint64_t at = address + *got;
            const std::vector<uint8_t>& page = fetch(at - at % kPage);
            if (page.empty()) break;
            const size_t offset = static_cast<size_t>(at % kPage);
            const size_t take = std::min(size - *got, static_cast<size_t>(kPage) - offset);
            memcpy(out + *got, page.data() + offset, take);
            *got += take;
        }
        return *got == size;
    }

private:
    // Empty for a page that cannot be read.
    const std::vector<uint8_t>& fetch(uint64_t page) {
        const auto found = pages_.find(page);
        if (found != pages_.end()) return found->second;
        std::vector<uint8_t>& bytes = pages_[page];
        bytes.resize(kPage);
        SIZE_T got = 0;
        if (!ReadProcessMemory(process_, reinterpret_cast<const void*>(page), bytes.data(), kPage, &got) ||
            got != kPage)
            bytes.clear();
        return bytes;
    }

    HANDLE process_;
    std::map<uint64_t, std::vector<uint8_t>> pages_;
};

// The walker's reads go through the cache of the walk under way.
PageCache* walk_cache = nullptr;

struct CacheInUse {
    explicit CacheInUse(PageCache* cache) { walk_cache = cache; }
    ~CacheInUse() { walk_cache = nullptr; }
    CacheInUse(const CacheInUse&) = delete;
    CacheInUse& operator=(const CacheInUse&) = delete;
};

BOOL CALLBACK read_debuggee(HANDLE, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read) {
    size_t got = 0;
    const bool ok = walk_cache->read(address, buffer, size, &got);
    if (read != nullptr) *read = static_cast<DWORD>(got);
    return ok ? TRUE : FALSE;
}

// A frame in no module (code in allocated memory, or a jump to nowhere) has
// no unwind data: by the x86-64 rule for such leaves, its return address is
// the word at rsp.
bool leaf_step(PageCache* cache, CONTEXT* context) {
    uint64_t return_address = 0;
    size_t got = 0;
    if (!cache->read(context->Rsp, &return_address, sizeof return_address, &got)) return false;
    context->Rip = return_address;
    context->Rsp += 8;
    return true;
}

void start_frame(STACKFRAME64* frame, const CONTEXT& context) {
    *frame = STACKFRAME64{};
    frame->AddrPC.Offset = context.Rip;
    frame->AddrPC.Mode = AddrModeFlat;
    frame->AddrStack.Offset = context.Rsp;
    frame->AddrStack.Mode = AddrModeFlat;
    frame->AddrFrame.Offset = context.Rbp;
    frame->AddrFrame.Mode = AddrModeFlat;
}

// The thread's stack as the unwinder sees it, from its context at the fault:
// each module's unwind data, read from the debuggee, through dbghelp. Frame
// 0 is the fault address itself.
std::vector<uint64_t> walk(Debuggee* debuggee, HANDLE thread) {
    std::vector<uint64_t> frames;
    alignas(16) CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(thread, &context)) return frames;
    PageCache cache(debuggee->process);
    const CacheInUse in_use(&cache);
    // A fault in no module (a call through a null pointer, a jump into
    // data): that frame by the leaf rule, the rest by the unwinder.
    if (SymGetModuleBase64(debuggee->process, context.Rip) == 0) {
        frames.push_back(context.Rip);
        if (!leaf_step(&cache, &context)) return frames;
    }
    STACKFRAME64 frame;
    start_frame(&frame, context);
    while (frames.size() < static_cast<size_t>(kMaxFrames)) {
        const uint64_t last_sp = frame.AddrStack.Offset;
        if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, debuggee->process, thread, &frame, &context, read_debuggee,
                         SymFunctionTableAccess64, SymGetModuleBase64, nullptr))
            break;
        const uint64_t pc = frame.AddrPC.Offset;
        if (pc == 0) break;
        // No progress: the unwinder is going round.
        if (!frames.empty() && pc == frames.back() && frame.AddrStack.Offset == last_sp) break;
        frames.push_back(pc);
    }
    return frames;
}

// The exit status confirms a candidate: its own number, or 217 for a fault
// at address 0, which the launcher's cleanup turns into that error.
bool confirmed_by(const Candidate& candidate, DWORD exit_status) {
    return candidate.number == exit_status || (candidate.address == 0 && exit_status == 217);
}

void log_candidate(const Candidate& candidate) {
    log_line("exception " + hex(candidate.code, 8) + " " + hex(candidate.address, 16) + " " + hex(candidate.thread));
    for (size_t i = 0; i < candidate.frames.size(); ++i)
        log_line("frame " + std::to_string(i) + " " + hex(candidate.frames[i], 16));
}

void log_not_the_error(const Candidate& candidate) {
    log_line("# not the launcher's error: exception " + hex(candidate.code, 8) + " at " + hex(candidate.address, 16) +
             " on thread " + hex(candidate.thread));
}

// The candidates that may still be the launcher's error. A thread's own are
// kept in the order they came, each one nested below the one before it;
// those of threads that ended (whose ids may come back on other threads)
// are kept apart, the earliest of each kind only, since only the earliest
// that the exit status confirms is ever chosen.
class Candidates {
    static bool slot_holds_address(HANDLE process, const Candidate& candidate) {
        uint64_t slot = 0;
        SIZE_T got = 0;
        return !ReadProcessMemory(process, reinterpret_cast<const void*>(candidate.rsp - 8), &slot, sizeof slot,
                                  &got) ||
               got != sizeof slot || slot == candidate.address;
    }

public:
    // The thread raised again at `rsp`: each candidate of its own that it
    // ran on after was taken back. It ran on after one whose stack pointer
    // it is at or above; and below one, unless the launcher took that one:
    // the launcher goes on from a fault at its stack pointer S with the
    // fault address in the slot at S - 8, where it stays while the launcher
    // reports (the slot left as the fault found it would hold its address
    // only as a return address, which a raised exception's is: such a one
    // is kept).
    void thread_went_on(HANDLE process, DWORD thread, uint64_t rsp) {
        const auto found = open_.find(thread);
        if (found == open_.end()) return;
        std::vector<Candidate>& list = found->second;
        while (!list.empty() && (list.back().rsp <= rsp || !slot_holds_address(process, list.back()))) {
            list.pop_back();
            ++taken_back_;
        }
    }

    void add(const Candidate& candidate) { open_[candidate.thread].push_back(candidate); }

    void thread_ended(DWORD thread) {
        const auto found = open_.find(thread);
        if (found == open_.end()) return;
        for (const Candidate& candidate : found->second) {
            Candidate*& kept = ended_[{candidate.number, candidate.address == 0}];
            if (kept == nullptr) {
                ended_list_.push_back(candidate);
                kept = &ended_list_.back();
            } else if (candidate.order < kept->order) {
                log_not_the_error(*kept);
                *kept = candidate;
            } else {
                log_not_the_error(candidate);
            }
        }
        open_.erase(found);
    }

    // Every candidate still kept, in the order they came.
    std::vector<const Candidate*> all() const {
        std::vector<const Candidate*> list;
        for (const auto& thread : open_)
            for (const Candidate& candidate : thread.second) list.push_back(&candidate);
        for (const auto& kept : ended_) list.push_back(kept.second);
        std::sort(list.begin(), list.end(), [](const Candidate* a, const Candidate* b) { return a->order < b->order; });
        return list;
    }

    uint64_t taken_back() const { return taken_back_; }

private:
    std::map<DWORD, std::vector<Candidate>> open_;
    // A deque keeps the addresses that ended_ holds.
    std::deque<Candidate> ended_list_;
    std::map<std::pair<uint8_t, bool>, Candidate*> ended_;
    uint64_t taken_back_ = 0;
};

uint64_t stack_pointer(HANDLE thread) {
    alignas(16) CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread, &context) ? context.Rsp : 0;
}

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Whether the process still has a debugger (ours): its debug object, as the
// system gives it to us.
bool still_debugged(HANDLE process) {
    static const auto query = reinterpret_cast<NtQueryInformationProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    const ULONG kProcessDebugObjectHandle = 30;
    HANDLE object = nullptr;
    if (query == nullptr || query(process, kProcessDebugObjectHandle, &object, sizeof object, nullptr) != 0 ||
        object == nullptr)
        return false;
    CloseHandle(object);
    return true;
}

}  // namespace

int main() {
    const Options options = parse_command_line(GetCommandLineA(), GetCommandLineW());

    // Not inheritable: the launcher must hold exactly the handles it would
    // hold without us.
    log_file = CreateFileW(options.log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log_file == INVALID_HANDLE_VALUE) fail("cannot create the log", GetLastError());

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    // The launcher's bytes as CreateProcessA would pass them (through the
    // ANSI code page), but beside a program path that may hold any letter.
    // CreateProcessW may write into the line: a private copy.
    const std::string& bytes = options.command_line;
    const int size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring line(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &line[0], size);
    line.push_back(L'\0');
    PROCESS_INFORMATION process = {};
    if (size == 0 || !CreateProcessW(options.exe.c_str(), &line[0], nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
                                     nullptr, nullptr, &startup, &process))
        fail("cannot start the program", GetLastError());
    log_line("# debugrun: " + printable(options.command_line));

    Debuggee debuggee;
    Candidates candidates;
    uint64_t order = 0;
    Candidate unhandled = {};
    bool have_unhandled = false;
    DWORD exit_status = 0;
    bool running = true;
    // Set once the process was seen ended with no exit event come yet.
    bool ended_quietly = false;
    // The time limit: the program is ended when it passes, then given a
    // while to be gone.
    const ULONGLONG started = GetTickCount64();
    ULONGLONG deadline = options.time_limit_ms != 0 ? started + options.time_limit_ms : 0;
    bool cut = false;
    while (running) {
        DWORD wait = kProcessPollMs;
        if (deadline != 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                if (cut) fail("the program did not end after it was cut");
                log_line("# cut " + hex(options.time_limit_ms));
                TerminateProcess(process.hProcess, kCutStatus);
                cut = true;
                deadline = now + kEndAfterCutMs;
                continue;
            }
            wait = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, wait));
        }
        DEBUG_EVENT event = {};
        if (!WaitForDebugEvent(&event, wait)) {
            const DWORD error = GetLastError();
            if (error != ERROR_SEM_TIMEOUT) fail("lost the debuggee", error);
            if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) continue;
            // Ended, and no event came within a wait: a last one may still be
            // on its way, so one more wait before we take it as gone.
            if (!ended_quietly) {
                ended_quietly = true;
                continue;
            }
            log_line(still_debugged(process.hProcess) ? "# no exit event" : "# detached");
            GetExitCodeProcess(process.hProcess, &exit_status);
            break;
        }
        DWORD reply = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT: {
            const CREATE_PROCESS_DEBUG_INFO& info = event.u.CreateProcessInfo;
            debuggee.process = info.hProcess;
            debuggee.threads[event.dwThreadId] = info.hThread;
            loaded(&debuggee, info.hFile, reinterpret_cast<uint64_t>(info.lpBaseOfImage));
            if (info.hFile != nullptr) CloseHandle(info.hFile);
            break;
        }
        case LOAD_DLL_DEBUG_EVENT: {
            const LOAD_DLL_DEBUG_INFO& info = event.u.LoadDll;
            loaded(&debuggee, info.hFile, reinterpret_cast<uint64_t>(info.lpBaseOfDll));
            if (info.hFile != nullptr) CloseHandle(info.hFile);
            break;
        }
        case CREATE_THREAD_DEBUG_EVENT:
            debuggee.threads[event.dwThreadId] = event.u.CreateThread.hThread;
            break;
        case EXIT_THREAD_DEBUG_EVENT:
            debuggee.threads.erase(event.dwThreadId);
            candidates.thread_ended(event.dwThreadId);
            break;
        case EXCEPTION_DEBUG_EVENT: {
            const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
            const uint64_t address = reinterpret_cast<uint64_t>(record.ExceptionAddress);
            reply = DBG_EXCEPTION_NOT_HANDLED;
            if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !debuggee.loader_breakpoint_seen &&
                event.u.Exception.dwFirstChance && debuggee.in_ntdll(address)) {
                // The loader stops once for the debugger before any code of
                // the program runs; nobody else would see that breakpoint.
                debuggee.loader_breakpoint_seen = true;
                reply = DBG_CONTINUE;
                break;
            }
            const auto thread = debuggee.threads.find(event.dwThreadId);
            // The unwinder is started only for a stack that is kept.
            const auto walkable = [&] { return thread != debuggee.threads.end() && start_unwinder(&debuggee); };
            if (!event.u.Exception.dwFirstChance) {
                // No handler took it: the process ends with it now.
                if (!have_unhandled) {
                    unhandled = {record.ExceptionCode, address, event.dwThreadId, 0, 0, order++, {}};
                    if (walkable()) unhandled.frames = walk(&debuggee, thread->second);
                    have_unhandled = true;
                }
                break;
            }
            const uint64_t rsp = thread != debuggee.threads.end() ? stack_pointer(thread->second) : 0;
            if (rsp != 0) candidates.thread_went_on(debuggee.process, event.dwThreadId, rsp);
            const FaultClass fault = classify_exception(record.ExceptionCode);
            if (fault.number == 0 || forgiven_as_prefetch(debuggee.process, record)) break;
            Candidate candidate = {record.ExceptionCode, address, event.dwThreadId, fault.number, rsp, order++, {}};
            if (walkable()) candidate.frames = walk(&debuggee, thread->second);
            candidates.add(candidate);
            break;
        }
        case OUTPUT_DEBUG_STRING_EVENT: {
            // A debug string is an exception too: on to the process's own
            // handlers, as when no debugger listens. Its thread ran on.
            reply = DBG_EXCEPTION_NOT_HANDLED;
            const auto thread = debuggee.threads.find(event.dwThreadId);
            const uint64_t rsp = thread != debuggee.threads.end() ? stack_pointer(thread->second) : 0;
            if (rsp != 0) candidates.thread_went_on(debuggee.process, event.dwThreadId, rsp);
            break;
        }
        case EXIT_PROCESS_DEBUG_EVENT:
            exit_status = event.u.ExitProcess.dwExitCode;
            running = false;
            break;
        default:
            break;
        }
        if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, reply)) fail("cannot continue", GetLastError());
    }

    // A run that was cut has no error of the launcher's: its status is ours.
    bool chosen = false;
    for (const Candidate* candidate : candidates.all()) {
        if (!chosen && !cut && confirmed_by(*candidate, exit_status)) {
            log_candidate(*candidate);
            chosen = true;
        } else {
            log_not_the_error(*candidate);
        }
    }
    if (candidates.taken_back() != 0) log_line("# taken back " + std::to_string(candidates.taken_back()));
    if (have_unhandled) {
        log_line("# unhandled " + hex(unhandled.code, 8) + " " + hex(unhandled.address, 16) + " " +
                 hex(unhandled.thread));
        for (size_t i = 0; i < unhandled.frames.size(); ++i)
            log_line("# unhandled-frame " + std::to_string(i) + " " + hex(unhandled.frames[i], 16));
    }
    log_line("exit " + hex(exit_status, 8));
    if (debuggee.symbols_ready) SymCleanup(debuggee.process);
    CloseHandle(log_file);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ExitProcess(exit_status);
}
