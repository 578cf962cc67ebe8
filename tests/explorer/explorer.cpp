// explorer.exe: runs the launcher under a debug loop and stops its threads
// at chosen instructions, so that a race can be tried at every point rather
// than hoped for.
//
// The test library's explore modes announce two threads with
// OutputDebugString ("explore role=A|B tid=<id> resume=<hex>"); the loop
// keeps each announced thread suspended until both are in. Then:
//
//   --record PATH      A runs alone (B stays suspended until the process
//                      ends) and is single-stepped through every instruction
//                      of launcher.exe's image; calls out of the image run
//                      free, with a breakpoint on the return and on every
//                      function start (for re-entry through a handler).
//                      PATH gets one line per instruction: "<rva> <m>",
//                      m its occurrence so far, and " out <address>" on an
//                      instruction after which A left the image for that
//                      address; then "iat <rva> <value>" for each slot of
//                      the import address table as the run had it.
//   --stop-a RVA:M     A runs free until its M-th execution of RVA, and is
//                      suspended there; then B is released.
//   --record-b PATH    after that, B is stepped and recorded as A above.
//   --stop-b RVA:M     after that, B runs free until its M-th execution of
//                      RVA (counted from its release) and is suspended; A
//                      goes on, and B --grace-ms later.
//   without --stop-b   A goes on --grace-ms after B's release.
//   --kill-a           where A would go on, it is ended instead, with
//                      TerminateThread, and every handle of ours to it is
//                      closed, as a library thread that ends another and
//                      closes its handle would leave it: nothing of ours
//                      keeps the ended thread's object (and its id) alive.
//   --freeze-a         where A would go on, it stays suspended: the loop
//                      never resumes it (only the launcher may).
//
// A third thread may announce itself while B runs ("explore role=C"): a
// thread B started, which faults in a routine of the library (its
// DLL_THREAD_ATTACH). From then on the loop follows it as B: it is recorded
// or stopped in B's place, since B itself waits outside the launcher.
//
// Once everything runs free, the process has --limit-ms to end; then it is
// killed and the run counts as hung. --start entry: A is the main thread
// from the image's entry point and does not announce itself (B still does).
//
// Breakpoints are the loop's own int3 bytes; the launcher's exceptions, its
// own int3 included, are passed on unhandled, the loop's steps and
// breakpoints continued. Standard output goes to --stdout (a file), standard
// input is the NUL device. --result gets one line:
//   exit=<code> hang=<0|1> a_stopped=<0|1> b_stopped=<0|1> free_ms=<n>
//   entries=<n> truncated=<0|1> a_killed=<0|1> announced=<0..2>
// (entries: of the trace recorded; --max-entries N ends a recording there,
// and truncated=1 says so; announced: how many of A and B came in, by their
// announcement or, for A with --start entry, at the entry point: none when
// the process ended before any of the library's or the launcher's code ran).
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, DWORD error = GetLastError());

std::string result_path;

void write_text(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) fail("open_output");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

void fail(const char* what, DWORD error) {
    char line[160];
    snprintf(line, sizeof line, "explorer_error=%s(%lu)\n", what, static_cast<unsigned long>(error));
    if (!result_path.empty()) write_text(result_path, line);
    fputs(line, stderr);
    exit(2);
}

std::string from_hex(const char* text) {
    std::string bytes;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        bytes.push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

struct Point {
    uint64_t rva = 0;
    unsigned long occurrence = 0;  // 0: none chosen
};

Point parse_point(const char* text) {
    Point point;
    char* end = nullptr;
    point.rva = strtoull(text, &end, 16);
    if (end == nullptr || *end != ':') fail("bad_point", 0);
    point.occurrence = strtoul(end + 1, nullptr, 10);
    if (point.occurrence == 0) fail("bad_point", 0);
    return point;
}

struct Options {
    std::string exe, cmdline, stdout_path;
    bool start_at_entry = false;
    bool kill_a = false;
    bool freeze_a = false;
    std::string record_a, record_b;
    Point stop_a, stop_b;
    DWORD grace_ms = 200;
    DWORD limit_ms = 5000;
    size_t max_entries = 20000;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing_value", 0);
            return argv[++i];
        };
        if (strcmp(arg, "--exe") == 0) options.exe = value();
        else if (strcmp(arg, "--cmdline-hex") == 0) options.cmdline = from_hex(value());
        else if (strcmp(arg, "--stdout") == 0) options.stdout_path = value();
        else if (strcmp(arg, "--result") == 0) result_path = value();
        else if (strcmp(arg, "--start") == 0) options.start_at_entry = strcmp(value(), "entry") == 0;
        else if (strcmp(arg, "--record") == 0) options.record_a = value();
        else if (strcmp(arg, "--record-b") == 0) options.record_b = value();
        else if (strcmp(arg, "--stop-a") == 0) options.stop_a = parse_point(value());
        else if (strcmp(arg, "--stop-b") == 0) options.stop_b = parse_point(value());
        else if (strcmp(arg, "--grace-ms") == 0) options.grace_ms = strtoul(value(), nullptr, 10);
        else if (strcmp(arg, "--limit-ms") == 0) options.limit_ms = strtoul(value(), nullptr, 10);
        else if (strcmp(arg, "--max-entries") == 0) options.max_entries = strtoul(value(), nullptr, 10);
        else if (strcmp(arg, "--kill-a") == 0) options.kill_a = true;
        else if (strcmp(arg, "--freeze-a") == 0) options.freeze_a = true;

        else fail("unknown_option", 0);
    }
    if (options.exe.empty() || options.stdout_path.empty()) fail("need_exe_and_stdout", 0);
    if (options.record_a.empty() && options.stop_a.occurrence == 0) fail("need_record_or_stop", 0);
    return options;
}

const uint8_t kInt3 = 0xCC;
const DWORD kTrapFlag = 0x100;

// One thread the loop follows: A or B.
struct Follower {
    DWORD tid = 0;
    HANDLE handle = nullptr;
    bool announced = false;
    bool suspended = false;
    uint64_t resume = 0;     // where it comes back into the image (A)
    bool at_entry = false;   // stopped at the entry point, not yet run
    bool recording = false;  // stepped through the image
    Point stop;              // free until this point
    unsigned long stop_hits = 0;
    std::vector<std::pair<uint64_t, unsigned long>> trace;
    std::map<uint64_t, unsigned long> seen;
    std::vector<uint64_t> out;  // where it went when it left the image after that one, or 0
};

class Explorer {
public:
    explicit Explorer(const Options& options) : options_(options) {}
    int run();

private:
    enum Phase { Waiting, RunningA, RunningB, GraceA, Free, Done };

    bool read(uint64_t address, void* data, size_t size) {
        SIZE_T got = 0;
        return ReadProcessMemory(process_, reinterpret_cast<void*>(address), data, size, &got) && got == size;
    }
    void write_byte(uint64_t address, uint8_t byte) {
        SIZE_T put = 0;
        if (!WriteProcessMemory(process_, reinterpret_cast<void*>(address), &byte, 1, &put) || put != 1)
            fail("write_breakpoint");
        FlushInstructionCache(process_, reinterpret_cast<void*>(address), 1);
    }
    bool in_image(uint64_t address) const { return address >= base_ && address < base_ + image_size_; }

    void arm(uint64_t address) {
        if (armed_.count(address) != 0) return;
        uint8_t original = 0;
        if (!read(address, &original, 1)) fail("read_breakpoint");
        armed_[address] = original;
        write_byte(address, kInt3);
    }
    void disarm(uint64_t address) {
        auto it = armed_.find(address);
        if (it == armed_.end()) return;
        write_byte(address, it->second);
        armed_.erase(it);
    }
    void disarm_all() {
        while (!armed_.empty()) disarm(armed_.begin()->first);
        wanted_.clear();
        pending_.clear();
    }

    CONTEXT context_of(HANDLE thread) {
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        if (!GetThreadContext(thread, &context)) fail("get_context");
        return context;
    }
    void set_context(HANDLE thread, const CONTEXT& context) {
        if (!SetThreadContext(thread, &context)) fail("set_context");
    }

    // The next instruction of `thread` runs with the trap flag; a breakpoint
    // of ours at it is lifted for that one step and put back after.
    void step(HANDLE thread, DWORD tid, CONTEXT* context) {
        const uint64_t rip = context->Rip;
        if (armed_.count(rip) != 0) {
            disarm(rip);
            pending_[tid].push_back(rip);
        }
        context->EFlags |= kTrapFlag;
        stepping_.insert(tid);
        set_context(thread, *context);
    }
    void rearm(DWORD tid) {
        auto it = pending_.find(tid);
        if (it == pending_.end()) return;
        for (uint64_t address : it->second)
            if (wanted_.count(address) != 0) arm(address);
        pending_.erase(it);
    }

    void read_image();
    void read_iat();
    void handle_announcement(const DEBUG_EVENT& event);
    void begin();
    void begin_recording(Follower* who);
    void release_b();
    // A thread the loop holds is suspended kHoldDepth times: a held-off
    // thread of the launcher resumes the owner once a poll (50 ms), and a
    // thread held here models one that is not running at all, which no
    // resume brings back within the longest hold (about 6 s). A frozen A
    // (--freeze-a) is suspended once, as a library would.
    static const int kHoldDepth = 128;
    void resume(Follower* who) {
        if (who->suspended && who->handle != nullptr) {
            DWORD previous;
            do previous = ResumeThread(who->handle);
            while (previous != static_cast<DWORD>(-1) && previous > 1);
            who->suspended = false;
        }
    }
    void suspend(Follower* who, int depth = kHoldDepth) {
        if (!who->suspended) {
            for (int i = 0; i < depth; ++i) SuspendThread(who->handle);
            who->suspended = true;
        }
    }
    void go_free();
    void a_goes_on();
    void kill_a();
    DWORD handle_exception(const DEBUG_EVENT& event);
    void arrive(Follower* who, HANDLE thread, CONTEXT* context);
    void on_timeout();
    void save_trace(const Follower& who, const std::string& path);

    Follower* follower(DWORD tid) {
        if (a_.tid == tid && a_.announced) return &a_;
        if (b_.tid == tid && b_.announced) return &b_;
        return nullptr;
    }
    HANDLE thread_handle(DWORD tid) {
        auto it = threads_.find(tid);
        if (it != threads_.end()) return it->second;
        HANDLE handle = OpenThread(THREAD_ALL_ACCESS, FALSE, tid);
        if (handle == nullptr) fail("open_thread");
        threads_[tid] = handle;
        return handle;
    }

    const Options& options_;
    HANDLE process_ = nullptr;
    HANDLE main_thread_ = nullptr;  // CreateProcess's own handle to it
    DWORD main_tid_ = 0;
    uint64_t base_ = 0, image_size_ = 0, entry_ = 0;
    std::vector<uint64_t> function_starts_;
    uint64_t iat_rva_ = 0, iat_size_ = 0;
    std::vector<uint64_t> iat_;
    std::map<uint64_t, uint8_t> armed_;  // address -> original byte
    std::set<uint64_t> wanted_;          // to be armed whenever no step lifts them
    std::map<DWORD, std::vector<uint64_t>> pending_;
    std::set<DWORD> stepping_;
    std::map<DWORD, HANDLE> threads_;
    Follower a_, b_;
    Phase phase_ = Waiting;
    DWORD phase_start_ = 0;
    DWORD free_start_ = 0;
    bool seen_loader_breakpoint_ = false;
    size_t b_last_size_ = 0;
    DWORD b_last_change_ = 0;
    bool a_stopped_ = false, b_stopped_ = false, hung_ = false, truncated_ = false, a_killed_ = false;
    DWORD exit_code_ = 0;
};

void Explorer::read_image() {
    IMAGE_DOS_HEADER dos = {};
    IMAGE_NT_HEADERS64 nt = {};
    if (!read(base_, &dos, sizeof dos) || !read(base_ + static_cast<uint64_t>(dos.e_lfanew), &nt, sizeof nt))
        fail("read_headers");
    image_size_ = nt.OptionalHeader.SizeOfImage;
    entry_ = base_ + nt.OptionalHeader.AddressOfEntryPoint;
    const IMAGE_DATA_DIRECTORY& table = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    std::vector<RUNTIME_FUNCTION> functions(table.Size / sizeof(RUNTIME_FUNCTION));
    if (!functions.empty() &&
        !read(base_ + table.VirtualAddress, functions.data(), functions.size() * sizeof(RUNTIME_FUNCTION)))
        fail("read_function_table");
    for (const RUNTIME_FUNCTION& function : functions) function_starts_.push_back(base_ + function.BeginAddress);
    const IMAGE_DATA_DIRECTORY& iat = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT];
    iat_rva_ = iat.VirtualAddress;
    iat_size_ = iat.Size;
}

void Explorer::read_iat() {
    iat_.assign(iat_size_ / 8, 0);
    if (!iat_.empty() && !read(base_ + iat_rva_, iat_.data(), iat_.size() * 8)) iat_.clear();
}

void Explorer::handle_announcement(const DEBUG_EVENT& event) {
    const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
    char text[128] = {};
    const size_t size = info.nDebugStringLength < sizeof text ? info.nDebugStringLength : sizeof text - 1;
    if (info.fUnicode || !read(reinterpret_cast<uint64_t>(info.lpDebugStringData), text, size)) return;
    char role = 0;
    unsigned long tid = 0;
    unsigned long long resume_at = 0;
    if (sscanf(text, "explore role=%c tid=%lu resume=%llx", &role, &tid, &resume_at) != 3) return;
    if (role == 'C') {
        // B's thread takes over B's part while B is running; at any other
        // time it is only one more thread of the library.
        if (phase_ != RunningB) return;
        b_.tid = static_cast<DWORD>(tid);
        b_.handle = thread_handle(b_.tid);
        b_.suspended = false;
        return;
    }
    if (phase_ != Waiting) return;
    Follower* who = role == 'A' ? &a_ : role == 'B' ? &b_ : nullptr;
    if (who == nullptr || who->announced || (role == 'A' && options_.start_at_entry)) fail("bad_announcement", 0);
    who->tid = static_cast<DWORD>(tid);
    who->handle = thread_handle(who->tid);
    who->resume = resume_at;
    who->announced = true;
    suspend(who);
    if (a_.announced && b_.announced) begin();
}

// Both threads are in and suspended: A goes first.
void Explorer::begin() {
    read_iat();
    phase_ = RunningA;
    phase_start_ = GetTickCount();
    if (!options_.record_a.empty()) {
        begin_recording(&a_);
    } else {
        wanted_.insert(base_ + options_.stop_a.rva);
        arm(base_ + options_.stop_a.rva);
    }
    if (a_.at_entry) {
        // Stopped on the entry breakpoint (already lifted, rip set back):
        // the entry itself is its first instruction.
        a_.at_entry = false;
        CONTEXT context = context_of(a_.handle);
        arrive(&a_, a_.handle, &context);
    }
    if (!a_stopped_) resume(&a_);
}

void Explorer::begin_recording(Follower* who) {
    who->recording = true;
    for (uint64_t start : function_starts_) {
        wanted_.insert(start);
        arm(start);
    }
    if (who->resume != 0 && in_image(who->resume)) {
        wanted_.insert(who->resume);
        arm(who->resume);
    }
}

void Explorer::release_b() {
    disarm_all();
    phase_ = RunningB;
    phase_start_ = GetTickCount();
    if (!options_.record_b.empty()) {
        begin_recording(&b_);
    } else if (options_.stop_b.occurrence != 0) {
        b_.stop = options_.stop_b;
        wanted_.insert(base_ + b_.stop.rva);
        arm(base_ + b_.stop.rva);
    }
    resume(&b_);
}

void Explorer::go_free() {
    disarm_all();
    a_.recording = b_.recording = false;
    if (!(options_.freeze_a && a_stopped_)) resume(&a_);
    resume(&b_);
    phase_ = Free;
    free_start_ = GetTickCount();
}

// Where A would go on: with --kill-a it is ended instead, and B runs free
// at once (there is no A left to run ahead of it).
void Explorer::a_goes_on() {
    if (options_.kill_a && a_stopped_) {
        kill_a();
        go_free();
        return;
    }
    disarm_all();
    if (!options_.freeze_a) resume(&a_);
    phase_ = GraceA;
    phase_start_ = GetTickCount();
}

void Explorer::kill_a() {
    if (!TerminateThread(a_.handle, 0xDEAD)) fail("terminate_thread");
    a_killed_ = true;
    // Every handle of ours goes, so that only a handle the launcher took
    // itself can keep the ended thread's object alive.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->first == a_.tid) {
            CloseHandle(it->second);
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    if (a_.tid == main_tid_ && main_thread_ != nullptr) {
        CloseHandle(main_thread_);
        main_thread_ = nullptr;
    }
    a_.handle = nullptr;
    a_.suspended = false;
}

// `who` is about to run the in-image instruction at context->Rip.
void Explorer::arrive(Follower* who, HANDLE thread, CONTEXT* context) {
    const uint64_t rip = context->Rip;
    if (who->recording) {
        const unsigned long occurrence = ++who->seen[rip];
        who->trace.emplace_back(rip - base_, occurrence);
        who->out.push_back(0);
        if (who->trace.size() >= options_.max_entries) {
            // Long enough: a thread that waits by polling would go on for
            // as long as it is stepped. What follows runs free.
            truncated_ = true;
            set_context(thread, *context);
            if (who == &b_) {
                go_free();
            } else {
                who->recording = false;
                disarm_all();
            }
            return;
        }
        step(thread, who == &a_ ? a_.tid : b_.tid, context);
        return;
    }
    const Point& stop = who == &a_ ? options_.stop_a : who->stop;
    if (stop.occurrence != 0 && rip == base_ + stop.rva && ++who->stop_hits == stop.occurrence) {
        set_context(thread, *context);
        suspend(who, who == &a_ && options_.freeze_a ? 1 : kHoldDepth);
        if (who == &a_) {
            a_stopped_ = true;
            release_b();
        } else {
            b_stopped_ = true;
            a_goes_on();
        }
        return;
    }
    step(thread, who == &a_ ? a_.tid : b_.tid, context);
}

DWORD Explorer::handle_exception(const DEBUG_EVENT& event) {
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    const DWORD tid = event.dwThreadId;
    const uint64_t address = reinterpret_cast<uint64_t>(record.ExceptionAddress);
    Follower* who = follower(tid);

    if (record.ExceptionCode == EXCEPTION_BREAKPOINT) {
        if (armed_.count(address) == 0) {
            if (!seen_loader_breakpoint_) {
                seen_loader_breakpoint_ = true;
                return DBG_CONTINUE;
            }
            return DBG_EXCEPTION_NOT_HANDLED;  // not ours: the launcher's to see
        }
        HANDLE thread = thread_handle(tid);
        CONTEXT context = context_of(thread);
        context.Rip = address;
        if (address == entry_ && options_.start_at_entry && tid == main_tid_ && !a_.announced) {
            disarm(address);
            wanted_.erase(address);
            set_context(thread, context);
            a_.tid = tid;
            a_.handle = thread;
            a_.announced = true;
            a_.at_entry = true;
            suspend(&a_);
            if (b_.announced) begin();
            return DBG_CONTINUE;
        }
        if (who != nullptr) {
            arrive(who, thread, &context);
        } else {
            step(thread, tid, &context);  // someone else's pass through our breakpoint
        }
        return DBG_CONTINUE;
    }

    if (record.ExceptionCode == EXCEPTION_SINGLE_STEP) {
        const bool ours = stepping_.erase(tid) != 0 || (who != nullptr && who->recording);
        if (!ours) return DBG_EXCEPTION_NOT_HANDLED;
        rearm(tid);
        HANDLE thread = thread_handle(tid);
        CONTEXT context = context_of(thread);
        if (who == nullptr || !who->recording) return DBG_CONTINUE;  // a step past a breakpoint
        if (in_image(context.Rip)) {
            arrive(who, thread, &context);
        } else {
            // Out of the image: free until it comes back, by the return
            // address of a call or through a function start.
            if (!who->out.empty()) who->out.back() = context.Rip;
            uint64_t return_address = 0;
            if (read(context.Rsp, &return_address, sizeof return_address) && in_image(return_address)) {
                wanted_.insert(return_address);
                arm(return_address);
            }
        }
        return DBG_CONTINUE;
    }

    // Anything else is the launcher's (or the library's) to handle. A step
    // cut short by the fault leaves its breakpoint lifted: put it back.
    if (stepping_.erase(tid) != 0) rearm(tid);
    return DBG_EXCEPTION_NOT_HANDLED;
}

void Explorer::on_timeout() {
    const DWORD now = GetTickCount();
    const DWORD in_phase = now - phase_start_;
    switch (phase_) {
    case Waiting:
    case RunningA:
        // A never announced, or never came to its point: let it all run.
        if (in_phase > (options_.record_a.empty() ? 10000u : 600000u)) go_free();
        break;
    case RunningB:
        if (!options_.record_b.empty()) {
            // B is done once it stops coming back into the image: held off,
            // blocked, or out for good.
            if (b_.trace.size() != b_last_size_) {
                b_last_size_ = b_.trace.size();
                b_last_change_ = now;
            } else if ((now - b_last_change_ > 500u && in_phase > 500u) || in_phase > 60000u) {
                go_free();
            }
        } else if (options_.stop_b.occurrence == 0 ? in_phase > options_.grace_ms : in_phase > 3000u) {
            if (options_.kill_a && a_stopped_) kill_a();
            go_free();
        }
        break;
    case GraceA:
        if (in_phase > options_.grace_ms) go_free();
        break;
    case Free:
        if (now - free_start_ > options_.limit_ms && !hung_) {
            hung_ = true;
            TerminateProcess(process_, 0xDEAD);
        }
        break;
    case Done:
        break;
    }
}

void Explorer::save_trace(const Follower& who, const std::string& path) {
    std::string text;
    char line[64];
    for (size_t i = 0; i < who.trace.size(); ++i) {
        snprintf(line, sizeof line, "%llx %lu", static_cast<unsigned long long>(who.trace[i].first),
                 who.trace[i].second);
        text += line;
        if (who.out[i] != 0) {
            snprintf(line, sizeof line, " out %llx", static_cast<unsigned long long>(who.out[i]));
            text += line;
        }
        text += "\n";
    }
    // The import address table as the run had it, to name those targets.
    for (size_t i = 0; i < iat_.size(); ++i) {
        snprintf(line, sizeof line, "iat %llx %llx\n", static_cast<unsigned long long>(iat_rva_ + 8 * i),
                 static_cast<unsigned long long>(iat_[i]));
        text += line;
    }
    write_text(path, text);
}

int Explorer::run() {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE out = CreateFileA(options_.stdout_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE null_in =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE || null_in == INVALID_HANDLE_VALUE) fail("open_streams");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out;
    startup.hStdError = out;

    std::string line = options_.cmdline;
    line.push_back('\0');
    PROCESS_INFORMATION info = {};
    // Wine under load now and then fails to bring a process up
    // (ERROR_INTERNAL_ERROR): explore.py's one retry takes that.
    if (!CreateProcessA(options_.exe.c_str(), &line[0], nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                        nullptr, &startup, &info))
        fail("create_process");
    CloseHandle(out);
    CloseHandle(null_in);
    process_ = info.hProcess;
    main_thread_ = info.hThread;
    main_tid_ = info.dwThreadId;
    phase_start_ = GetTickCount();

    for (;;) {
        DEBUG_EVENT event = {};
        if (!WaitForDebugEvent(&event, 10)) {
            on_timeout();
            continue;
        }
        DWORD continuation = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            base_ = reinterpret_cast<uint64_t>(event.u.CreateProcessInfo.lpBaseOfImage);
            threads_[event.dwThreadId] = event.u.CreateProcessInfo.hThread;
            if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
            read_image();
            if (options_.start_at_entry) {
                wanted_.insert(entry_);
                arm(entry_);
            }
            break;
        case CREATE_THREAD_DEBUG_EVENT:
            threads_[event.dwThreadId] = event.u.CreateThread.hThread;
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
            break;
        case OUTPUT_DEBUG_STRING_EVENT:
            handle_announcement(event);
            break;
        case EXCEPTION_DEBUG_EVENT:
            continuation = handle_exception(event);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            exit_code_ = event.u.ExitProcess.dwExitCode;
            phase_ = Done;
            break;
        default:
            break;
        }
        if (phase_ == Done) {
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            break;
        }
        if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation)) fail("continue");
        // A held thread faulting on its own, after the stop: let the rest go.
        if (phase_ == Free && hung_) continue;
    }
    WaitForSingleObject(process_, 5000);

    if (!options_.record_a.empty()) save_trace(a_, options_.record_a);
    if (!options_.record_b.empty()) save_trace(b_, options_.record_b);
    const DWORD free_ms = free_start_ != 0 ? GetTickCount() - free_start_ : 0;
    char text[200];
    snprintf(text, sizeof text,
             "exit=%lu hang=%d a_stopped=%d b_stopped=%d free_ms=%lu entries=%lu truncated=%d a_killed=%d "
             "announced=%d\n",
             static_cast<unsigned long>(exit_code_), hung_ ? 1 : 0, a_stopped_ ? 1 : 0, b_stopped_ ? 1 : 0,
             static_cast<unsigned long>(free_ms),
             static_cast<unsigned long>(!options_.record_b.empty() ? b_.trace.size() : a_.trace.size()),
             truncated_ ? 1 : 0, a_killed_ ? 1 : 0, (a_.announced ? 1 : 0) + (b_.announced ? 1 : 0));
    if (result_path.empty()) fputs(text, stdout);
    else write_text(result_path, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    Explorer explorer(options);
    return explorer.run();
}
