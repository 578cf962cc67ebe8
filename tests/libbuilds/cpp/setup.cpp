// A setup library as a vendor writes it, in C++: Vq7Setup reads "ACTION
// DEPTH" from its argument and walks DEPTH steps of a package outline,
// through the virtual run of each step's object, before it does ACTION at
// the bottom:
//
//   fault     a store through a null pointer, in a leaf routine of store.cpp
//   divide    a division by zero, in another leaf routine of store.cpp
//   raise     an exception below error severity (kProbeCode), raised inside
//             guarded_call (guard.S), whose frame handler catches it
//   guarded   the store through a null pointer, inside guarded_call
//   debug     OutputDebugStringA, then back
//   probe     IsBadReadPtr on an address that cannot be read, then back
//   foreign   the exception another compiler's C++ runtime raises for a
//             throw (0xE06D7363), as a library linked with one would,
//             inside guarded_call
//   thrown    a C++ exception, caught in Vq7Setup
//   uncaught  a C++ exception that nothing catches
//
// (built without exceptions, the last two return 0 at once).
//
// When the walk comes back it says so on standard output and returns 1,
// with the flag set when what was raised was caught (by the guard's
// handler, or Vq7Setup's catch); any other word returns 0 at once.
//
// The shapes an optimiser makes of real code are all here: small helpers
// it inlines, values kept in callee-saved registers across calls, leaf
// routines, steps that end in a tail call, functions of internal linkage
// and calls through a function pointer (a virtual call).

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <stdexcept>

#include "setup.h"

extern "C" intptr_t guarded_call(intptr_t (*function)(void*), void* argument);
extern "C" char guard_landing[];

namespace {

const DWORD kProbeCode = 0x60000042u;
const intptr_t kCaught = 0x600D;

int descend(Job& job, int level);

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline int depth_of(const char* text) {
    int depth = 0;
    while (*text >= '0' && *text <= '9' && depth < 100) depth = depth * 10 + (*text++ - '0');
    return depth;
}

class Step {
public:
    virtual ~Step() = default;
    virtual int run(Job& job, int level) const = 0;
};

// A section opens, its entries are read, its digest is folded in after.
class OpenSection : public Step {
public:
    int run(Job& job, int level) const override {
        unsigned before = job.digest;
        int found = descend(job, level + 1);
        job.digest = name_digest(job.name, before + static_cast<unsigned>(found));
        return found + 1;
    }
};

// An entry only marks the digest: the rest is the next step's.
class ReadEntry : public Step {
public:
    int run(Job& job, int level) const override {
        job.digest ^= static_cast<unsigned>(level) << 3;
        return descend(job, level + 1);
    }
};

class ReadValue : public Step {
public:
    int run(Job& job, int level) const override {
        unsigned seen[4] = {job.digest, static_cast<unsigned>(level), 0, 0};
        int found = descend(job, level + 1);
        seen[2] = static_cast<unsigned>(found);
        job.digest = name_digest(job.name, seen[0] ^ seen[1] ^ seen[2]);
        return found;
    }
};

const OpenSection open_section;
const ReadEntry read_entry;
const ReadValue read_value;
const Step* const steps[] = {&open_section, &read_entry, &read_value};

int finish(Job& job, int level) {
    static const void* const nowhere = reinterpret_cast<const void*>(16);
    switch (job.action) {
    case Action::fault:
    case Action::guarded:
        job.store->put(level, job.digest);
        return level > 0;
    case Action::divide:
        return static_cast<int>(share_of(job.digest, static_cast<unsigned>(job.depth - level)));
    case Action::raise:
        RaiseException(kProbeCode, 0, 0, nullptr);
        return 1;
    case Action::debug:
        OutputDebugStringA("setup: the package's last value\n");
        return 1;
    case Action::probe:
        return IsBadReadPtr(nowhere, 4) ? 1 : 2;
    case Action::foreign: {
        ULONG_PTR details[4] = {0x19930520, reinterpret_cast<ULONG_PTR>(&job), 0,
                                reinterpret_cast<ULONG_PTR>(GetModuleHandleA("wn_ek719.dll"))};
        RaiseException(0xE06D7363u, EXCEPTION_NONCONTINUABLE, 4, details);
        return 1;
    }
#if __cpp_exceptions
    case Action::thrown:
    case Action::uncaught:
        throw std::runtime_error("setup: no value for " + job.name);
#endif
    default:
        return 0;
    }
}

int descend(Job& job, int level) {
    if (level >= job.depth) return finish(job, level);
    return steps[level % 3]->run(job, level);
}

intptr_t run_job(void* job) { return descend(*static_cast<Job*>(job), 0); }

int came_back(const char* argument, bool caught) {
    printf("setup: \"%s\" came back%s\n", argument, caught ? ", caught" : "");
    fflush(stdout);
    return 1;
}

struct Word {
    const char* word;
    Action action;
};
const Word actions[] = {{"fault", Action::fault},   {"raise", Action::raise},       {"guarded", Action::guarded},
                        {"debug", Action::debug},   {"probe", Action::probe},       {"foreign", Action::foreign},
                        {"thrown", Action::thrown}, {"uncaught", Action::uncaught}, {"divide", Action::divide}};

}  // namespace

// Catches everything raised below guarded_call, as __except(1) would.
extern "C" EXCEPTION_DISPOSITION guard_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                               DISPATCHER_CONTEXT* dispatch) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    RtlUnwindEx(frame, guard_landing, record, reinterpret_cast<void*>(kCaught), context, dispatch->HistoryTable);
    return ExceptionContinueSearch;
}

extern "C" __declspec(dllexport) int32_t Vq7Setup(int32_t* status_flag, const char* argument) {
    unsigned slots[128];
    size_t length = 0;
    while (argument[length] && !is_blank(argument[length])) length++;
    Job job;
    for (const Word& w : actions)
        if (strlen(w.word) == length && memcmp(w.word, argument, length) == 0) job.action = w.action;
    if (job.action == Action::none) return 0;
    job.name = argument;
    job.depth = argument[length] ? depth_of(argument + length + 1) : 3;
    Store store(job.action == Action::fault || job.action == Action::guarded ? nullptr : slots);
    job.store = &store;
    job.digest = name_digest(job.name, 2166136261u);
    if (job.action == Action::raise || job.action == Action::guarded || job.action == Action::foreign) {
        bool caught = guarded_call(run_job, &job) == kCaught;
        if (caught) *status_flag = 1;
        return came_back(argument, caught);
    }
#if __cpp_exceptions
    if (job.action == Action::thrown) {
        bool caught = false;
        try {
            run_job(&job);
        } catch (const std::exception&) {
            caught = true;
            *status_flag = 1;
        }
        return came_back(argument, caught);
    }
#endif
    run_job(&job);
    return came_back(argument, false);
}
