// runner.exe: starts a program with an exact command line and chosen
// standard handles, waits for it with a time limit and reports one line:
//
//   exit=<code, unsigned> timeout=<0|1> peb_cmdline=<0|1> stdin_left=<hex> stdin_pos=<n> readers_done=<0|1>
//
// (stdin_left only for a stdin pipe, stdin_pos only for a stdin file), or
// "runner_error=<what>" when it could not do its part.
//
// Options:
//   --exe PATH              the program (lpApplicationName)
//   --cmdline-hex HEX       the command line's bytes (lpCommandLine)
//   --cmdline-file PATH     the same bytes from a file, for a line whose hex
//                           would not fit on our own
//   --peb-cmdline           give the child exactly those bytes even where
//                           CreateProcessA would not (an empty line): start it
//                           suspended and rewrite its process parameters
//   --stdout HOW, --stderr HOW
//                           file:PATH  a file, created empty
//                           pipe:PATH  a pipe read to its end; the bytes go to PATH
//                           slowpipe:PATH  the same through a 512-byte pipe
//                                      read 128 bytes at a time, 20 ms apart
//                           null       the NUL device
//                           none       no handle (null)
//                           invalid    INVALID_HANDLE_VALUE
//                           inherit    the runner's own (the default)
//   --stdin HOW             pipe-data:HEX  a pipe holding these bytes, its
//                                          write end kept open until the child ends
//                           pipe-open      an empty pipe, kept open
//                           file:PATH, null, none, invalid, inherit
//   --detached              DETACHED_PROCESS
//   --timeout-ms N          kill the child after N ms (default 10000)
//   --result PATH           write the report line there instead of stdout
//
// The standard handles are passed only when one of them is not "inherit";
// with all three inherited (and --detached) the child gets none at all.
#include <windows.h>
#include <winternl.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct Stream {
    enum Kind { Inherit, None, Invalid, Null, File, Pipe, SlowPipe, PipeData, PipeOpen };
    Kind kind = Inherit;
    std::string path;         // File, Pipe, SlowPipe
    std::string data;         // PipeData
    HANDLE child = nullptr;   // what the child gets
    HANDLE ours = nullptr;    // the runner's end of a pipe
    HANDLE thread = nullptr;  // reader (output pipe) or writer (input pipe)
    std::string captured;     // read from an output pipe
};

struct Options {
    std::string exe;
    std::string cmdline;
    bool have_cmdline = false;
    bool peb_cmdline = false;
    bool detached = false;
    DWORD timeout_ms = 10000;
    std::string result_path;
    Stream in, out, err;
};

std::string result_path;

[[noreturn]] void fail(const char* what, DWORD error = 0) {
    char line[256];
    snprintf(line, sizeof line, "runner_error=%s(%lu)\n", what, static_cast<unsigned long>(error));
    FILE* file = result_path.empty() ? nullptr : fopen(result_path.c_str(), "wb");
    fputs(line, file != nullptr ? file : stdout);
    if (file != nullptr) fclose(file);
    exit(2);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string from_hex(const char* text) {
    std::string bytes;
    const size_t size = strlen(text);
    if (size % 2 != 0) fail("odd_hex");
    for (size_t i = 0; i < size; i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) fail("bad_hex");
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::string to_hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(kDigits[c >> 4]);
        text.push_back(kDigits[c & 15]);
    }
    return text;
}

std::string read_whole(const char* path) {
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot_read_cmdline_file");
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

bool starts_with(const char* text, const char* prefix, const char** rest) {
    const size_t size = strlen(prefix);
    if (strncmp(text, prefix, size) != 0) return false;
    *rest = text + size;
    return true;
}

Stream parse_stream(const char* how, bool input) {
    Stream stream;
    const char* rest = nullptr;
    if (strcmp(how, "inherit") == 0) stream.kind = Stream::Inherit;
    else if (strcmp(how, "none") == 0) stream.kind = Stream::None;
    else if (strcmp(how, "invalid") == 0) stream.kind = Stream::Invalid;
    else if (strcmp(how, "null") == 0) stream.kind = Stream::Null;
    else if (starts_with(how, "file:", &rest)) {
        stream.kind = Stream::File;
        stream.path = rest;
    } else if (!input && starts_with(how, "pipe:", &rest)) {
        stream.kind = Stream::Pipe;
        stream.path = rest;
    } else if (!input && starts_with(how, "slowpipe:", &rest)) {
        stream.kind = Stream::SlowPipe;
        stream.path = rest;
    } else if (input && starts_with(how, "pipe-data:", &rest)) {
        stream.kind = Stream::PipeData;
        stream.data = from_hex(rest);
    } else if (input && strcmp(how, "pipe-open") == 0) stream.kind = Stream::PipeOpen;
    else fail("bad_stream_spec");
    return stream;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing_value");
            return argv[++i];
        };
        if (strcmp(arg, "--exe") == 0) options.exe = value();
        else if (strcmp(arg, "--cmdline-hex") == 0) {
            options.cmdline = from_hex(value());
            options.have_cmdline = true;
        } else if (strcmp(arg, "--cmdline-file") == 0) {
            options.cmdline = read_whole(value());
            options.have_cmdline = true;
        } else if (strcmp(arg, "--peb-cmdline") == 0) options.peb_cmdline = true;
        else if (strcmp(arg, "--stdout") == 0) options.out = parse_stream(value(), false);
        else if (strcmp(arg, "--stderr") == 0) options.err = parse_stream(value(), false);
        else if (strcmp(arg, "--stdin") == 0) options.in = parse_stream(value(), true);
        else if (strcmp(arg, "--detached") == 0) options.detached = true;
        else if (strcmp(arg, "--timeout-ms") == 0)
            options.timeout_ms = static_cast<DWORD>(strtoul(value(), nullptr, 10));
        else if (strcmp(arg, "--result") == 0) options.result_path = value();
        else fail("unknown_option");
    }
    if (options.exe.empty() || !options.have_cmdline) fail("need_exe_and_cmdline");
    return options;
}

DWORD WINAPI read_to_end(void* parameter) {
    Stream* stream = static_cast<Stream*>(parameter);
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(stream->ours, buffer, sizeof buffer, &got, nullptr)) break;  // broken pipe: the end
        stream->captured.append(buffer, got);
    }
    return 0;
}

// A reader that keeps the writer waiting: the pipe holds 512 bytes, and
// it takes them out a little at a time.
DWORD WINAPI read_slowly(void* parameter) {
    Stream* stream = static_cast<Stream*>(parameter);
    char buffer[128];
    for (;;) {
        Sleep(20);
        DWORD got = 0;
        if (!ReadFile(stream->ours, buffer, sizeof buffer, &got, nullptr)) break;
        stream->captured.append(buffer, got);
    }
    return 0;
}

DWORD WINAPI write_all(void* parameter) {
    Stream* stream = static_cast<Stream*>(parameter);
    size_t done = 0;
    while (done < stream->data.size()) {
        DWORD wrote = 0;
        if (!WriteFile(stream->ours, stream->data.data() + done, static_cast<DWORD>(stream->data.size() - done), &wrote,
                       nullptr))
            break;
        done += wrote;
    }
    return 0;
}

// Opens what the child will get; pipes also get the runner's end.
void prepare(Stream* stream, DWORD which, bool input) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    switch (stream->kind) {
    case Stream::Inherit: {
        HANDLE own = GetStdHandle(which);
        stream->child = own;
        // Passed explicitly, so it has to be inheritable.
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &stream->child, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            stream->child = own;
        break;
    }
    case Stream::None:
        stream->child = nullptr;
        break;
    case Stream::Invalid:
        stream->child = INVALID_HANDLE_VALUE;
        break;
    case Stream::Null:
        stream->child = CreateFileA("NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
        if (stream->child == INVALID_HANDLE_VALUE) fail("open_nul", GetLastError());
        break;
    case Stream::File:
        stream->child =
            CreateFileA(stream->path.c_str(), input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inheritable, input ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (stream->child == INVALID_HANDLE_VALUE) fail("open_file", GetLastError());
        break;
    case Stream::Pipe:
        if (!CreatePipe(&stream->ours, &stream->child, &inheritable, 0)) fail("create_pipe", GetLastError());
        SetHandleInformation(stream->ours, HANDLE_FLAG_INHERIT, 0);
        stream->thread = CreateThread(nullptr, 0, read_to_end, stream, 0, nullptr);
        break;
    case Stream::SlowPipe:
        if (!CreatePipe(&stream->ours, &stream->child, &inheritable, 512)) fail("create_pipe", GetLastError());
        SetHandleInformation(stream->ours, HANDLE_FLAG_INHERIT, 0);
        stream->thread = CreateThread(nullptr, 0, read_slowly, stream, 0, nullptr);
        break;
    case Stream::PipeData:
    case Stream::PipeOpen:
        // Room for all the data, so the writer never waits on the child.
        if (!CreatePipe(&stream->child, &stream->ours, &inheritable, static_cast<DWORD>(stream->data.size() + 4096)))
            fail("create_pipe", GetLastError());
        SetHandleInformation(stream->ours, HANDLE_FLAG_INHERIT, 0);
        stream->thread = CreateThread(nullptr, 0, write_all, stream, 0, nullptr);
        break;
    }
}

// The child's RTL_USER_PROCESS_PARAMETERS on x86-64: Flags at 0x08, the
// CommandLine UNICODE_STRING at 0x70; the PEB holds their address at 0x20.
const size_t kPebProcessParameters = 0x20;
const size_t kParamsFlags = 0x08;
const size_t kParamsCommandLine = 0x70;
const uint32_t kParamsNormalized = 1;

struct RemoteUnicodeString {
    USHORT length;
    USHORT maximum_length;
    uint32_t padding;
    uint64_t buffer;
};

// The value of --exe as the wide command line gives it: the ANSI argv loses
// every letter beyond its code page. Our tokens split on blanks, double
// quotes grouping, as every caller of ours writes them.
std::wstring wide_exe() {
    const wchar_t* at = GetCommandLineW();
    const auto token = [&at]() {
        while (*at == L' ' || *at == L'\t') ++at;
        std::wstring text;
        bool quoted = false;
        for (; *at != 0 && (quoted || (*at != L' ' && *at != L'\t')); ++at) {
            if (*at == L'"') quoted = !quoted;
            else text.push_back(*at);
        }
        return text;
    };
    token();  // our own program
    while (*at != 0) {
        if (token() == L"--exe") return token();
    }
    fail("no_wide_exe");
}

std::wstring widened(const std::string& bytes) {
    std::wstring wide;
    if (bytes.empty()) return wide;
    const int count = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    wide.resize(static_cast<size_t>(count));
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], count);
    return wide;
}

// Before the child's first instruction: the system libraries build the
// strings that GetCommandLineA/W return from this field when they start.
void set_command_line(HANDLE process, const std::string& bytes) {
    using QueryFn = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) fail("no_query");
    PROCESS_BASIC_INFORMATION info = {};
    ULONG size = 0;
    if (query(process, ProcessBasicInformation, &info, sizeof info, &size) != 0) fail("query_process");

    const uint8_t* peb = reinterpret_cast<const uint8_t*>(info.PebBaseAddress);
    uint64_t params = 0;
    uint32_t flags = 0;
    if (!ReadProcessMemory(process, peb + kPebProcessParameters, &params, sizeof params, nullptr) ||
        !ReadProcessMemory(process, reinterpret_cast<void*>(params + kParamsFlags), &flags, sizeof flags, nullptr))
        fail("read_params", GetLastError());

    const std::wstring wide = widened(bytes);
    const size_t buffer_size = (wide.size() + 1) * sizeof(wchar_t);
    void* remote = VirtualAllocEx(process, nullptr, buffer_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (remote == nullptr) fail("alloc_remote", GetLastError());
    if (!WriteProcessMemory(process, remote, wide.c_str(), buffer_size, nullptr)) fail("write_remote", GetLastError());

    RemoteUnicodeString line = {};
    line.length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    line.maximum_length = static_cast<USHORT>(buffer_size);
    line.buffer = reinterpret_cast<uint64_t>(remote);
    // Not yet normalised: the pointers are offsets from the block.
    if ((flags & kParamsNormalized) == 0) line.buffer -= params;
    if (!WriteProcessMemory(process, reinterpret_cast<void*>(params + kParamsCommandLine), &line, sizeof line, nullptr))
        fail("write_params", GetLastError());
}

void close_handle(HANDLE* handle) {
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
}

bool write_file(const std::string& path, const std::string& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    result_path = options.result_path;

    prepare(&options.in, STD_INPUT_HANDLE, true);
    prepare(&options.out, STD_OUTPUT_HANDLE, false);
    prepare(&options.err, STD_ERROR_HANDLE, false);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (options.in.kind != Stream::Inherit || options.out.kind != Stream::Inherit ||
        options.err.kind != Stream::Inherit) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = options.in.child;
        startup.hStdOutput = options.out.child;
        startup.hStdError = options.err.child;
    }

    // The bytes as CreateProcessA would pass them (through the ANSI code
    // page), beside a program path that may hold any letter. CreateProcessW
    // may write into the command line: a private copy.
    const std::wstring exe = wide_exe();
    std::wstring line = options.peb_cmdline ? L"\"" + exe + L"\"" : widened(options.cmdline);
    line.push_back(L'\0');

    DWORD flags = CREATE_SUSPENDED;
    if (options.detached) flags |= DETACHED_PROCESS;
    PROCESS_INFORMATION process = {};
    // Under heavy parallel load Wine now and then fails to bring a new
    // process up (ERROR_INTERNAL_ERROR) before any of its code runs: the
    // caller's one retry of a launch Wine lost takes that, and counts it.
    if (!CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process))
        fail("create_process", GetLastError());
    if (options.peb_cmdline) set_command_line(process.hProcess, options.cmdline);
    ResumeThread(process.hThread);

    // The write ends of the output pipes belong to the child now: its end
    // is the readers' end of file.
    for (Stream* stream : {&options.out, &options.err}) {
        if (stream->kind == Stream::Pipe || stream->kind == Stream::SlowPipe || stream->kind == Stream::File ||
            stream->kind == Stream::Null)
            close_handle(&stream->child);
    }

    int timed_out = 0;
    if (WaitForSingleObject(process.hProcess, options.timeout_ms) == WAIT_TIMEOUT) {
        timed_out = 1;
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, 5000);
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);

    int readers_done = 1;
    for (Stream* stream : {&options.out, &options.err}) {
        if (stream->kind != Stream::Pipe && stream->kind != Stream::SlowPipe) continue;
        if (WaitForSingleObject(stream->thread, 5000) != WAIT_OBJECT_0) readers_done = 0;
        else if (!write_file(stream->path, stream->captured)) fail("write_capture", GetLastError());
    }

    std::string extra;
    if (options.in.kind == Stream::PipeData || options.in.kind == Stream::PipeOpen) {
        // Whatever the child left in the pipe; the writer may still be busy
        // if the data was larger than the pipe, so read while it writes.
        std::string left;
        const DWORD start = GetTickCount();
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(options.in.child, nullptr, 0, nullptr, &available, nullptr)) break;
            if (available > 0) {
                std::string chunk(available, '\0');
                DWORD got = 0;
                if (!ReadFile(options.in.child, &chunk[0], available, &got, nullptr)) break;
                left.append(chunk, 0, got);
                continue;
            }
            if (WaitForSingleObject(options.in.thread, 0) == WAIT_OBJECT_0) break;
            if (GetTickCount() - start > 5000) {
                readers_done = 0;
                break;
            }
            Sleep(1);
        }
        extra += " stdin_left=" + to_hex(left);
    } else if (options.in.kind == Stream::File) {
        LARGE_INTEGER zero = {}, position = {};
        SetFilePointerEx(options.in.child, zero, &position, FILE_CURRENT);
        extra += " stdin_pos=" + std::to_string(position.QuadPart);
    }

    char head[160];
    snprintf(head, sizeof head, "exit=%lu timeout=%d peb_cmdline=%d readers_done=%d",
             static_cast<unsigned long>(exit_code), timed_out, options.peb_cmdline ? 1 : 0, readers_done);
    const std::string report = head + extra + "\n";
    if (result_path.empty()) {
        fputs(report.c_str(), stdout);
        fflush(stdout);
    } else if (!write_file(result_path, report)) {
        fail("write_result", GetLastError());
    }
    return 0;
}
