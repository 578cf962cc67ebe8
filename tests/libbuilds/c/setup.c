/* A setup library as a vendor writes it, in C: Vq7Setup reads "ACTION
   DEPTH" from its argument and walks DEPTH steps of a package outline,
   through a table of step routines, before it does ACTION at the bottom:

     fault     a store through a null pointer, in a leaf routine of store.c
     divide    a division by zero, in another leaf routine of store.c
     raise     an exception below error severity (PROBE_CODE), raised inside
               guarded_call (guard.S), whose frame handler catches it
     guarded   the store through a null pointer, inside guarded_call
     debug     OutputDebugStringA, then back
     probe     IsBadReadPtr on an address that cannot be read, then back
     foreign   the exception another compiler's C++ runtime raises for a
               throw (0xE06D7363), as a library linked with one would,
               inside guarded_call

   When the walk comes back it says so on standard output and returns 1,
   with the flag set when the guard's handler caught what was raised; any
   other word returns 0 at once.

   The shapes an optimiser makes of real code are all here: small helpers
   it inlines, values kept in callee-saved registers across calls, leaf
   routines, steps that end in a tail call, static routines and calls
   through a function pointer. */

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "setup.h"

#define PROBE_CODE 0x60000042u
#define CAUGHT 0x600D

typedef int (*step_fn)(struct job* job, int level);

intptr_t guarded_call(intptr_t (*function)(void*), void* argument);
extern char guard_landing[];

static int descend(struct job* job, int level);

static inline int is_blank(char c) { return c == ' ' || c == '\t'; }

static inline int depth_of(const char* text) {
    int depth = 0;
    while (*text >= '0' && *text <= '9' && depth < 100) depth = depth * 10 + (*text++ - '0');
    return depth;
}

/* A section opens, its entries are read, its digest is folded in after. */
int open_section(struct job* job, int level) {
    unsigned before = job->digest;
    int found = descend(job, level + 1);
    job->digest = name_digest(job->name, before + (unsigned)found);
    return found + 1;
}

/* An entry only marks the digest: the rest is the next step's. */
int read_entry(struct job* job, int level) {
    job->digest ^= (unsigned)level << 3;
    return descend(job, level + 1);
}

int read_value(struct job* job, int level) {
    unsigned seen[4] = {job->digest, (unsigned)level, 0, 0};
    int found = descend(job, level + 1);
    seen[2] = (unsigned)found;
    job->digest = name_digest(job->name, seen[0] ^ seen[1] ^ seen[2]);
    return found;
}

static const step_fn steps[] = {open_section, read_entry, read_value};

static int finish(struct job* job, int level) {
    static const char* const nowhere = (const char*)16;
    switch (job->action) {
    case ACT_FAULT:
    case ACT_GUARDED_FAULT:
        store_value(job, level, job->digest);
        return level > 0;
    case ACT_DIVIDE:
        return (int)share_of(job->digest, (unsigned)(job->depth - level));
    case ACT_RAISE:
        RaiseException(PROBE_CODE, 0, 0, NULL);
        return 1;
    case ACT_DEBUG_STRING:
        OutputDebugStringA("setup: the package's last value\n");
        return 1;
    case ACT_PROBE_POINTER:
        return IsBadReadPtr(nowhere, 4) ? 1 : 2;
    case ACT_FOREIGN_THROW: {
        ULONG_PTR details[4] = {0x19930520, (ULONG_PTR)job, 0, (ULONG_PTR)GetModuleHandleA("wn_ek719.dll")};
        RaiseException(0xE06D7363u, EXCEPTION_NONCONTINUABLE, 4, details);
        return 1;
    }
    default:
        return 0;
    }
}

static int descend(struct job* job, int level) {
    if (level >= job->depth) return finish(job, level);
    return steps[level % 3](job, level);
}

static intptr_t run_job(void* job) { return descend((struct job*)job, 0); }

/* Catches everything raised below guarded_call, as __except(1) would. */
EXCEPTION_DISPOSITION guard_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                    DISPATCHER_CONTEXT* dispatch) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    RtlUnwindEx(frame, guard_landing, record, (void*)(intptr_t)CAUGHT, context, dispatch->HistoryTable);
    return ExceptionContinueSearch;
}

static int came_back(const char* argument, int caught) {
    printf("setup: \"%s\" came back%s\n", argument, caught ? ", caught" : "");
    fflush(stdout);
    return 1;
}

static const struct {
    const char* word;
    int action;
} actions[] = {{"fault", ACT_FAULT},           {"divide", ACT_DIVIDE},      {"raise", ACT_RAISE},
               {"guarded", ACT_GUARDED_FAULT}, {"debug", ACT_DEBUG_STRING}, {"probe", ACT_PROBE_POINTER},
               {"foreign", ACT_FOREIGN_THROW}};

__declspec(dllexport) int32_t Vq7Setup(int32_t* status_flag, const char* argument) {
    unsigned slots[128];
    struct job job = {argument, 0, ACT_NONE, 0, slots};
    size_t length = 0;
    while (argument[length] && !is_blank(argument[length])) length++;
    for (size_t i = 0; i < sizeof actions / sizeof actions[0]; i++)
        if (strlen(actions[i].word) == length && memcmp(actions[i].word, argument, length) == 0)
            job.action = actions[i].action;
    if (job.action == ACT_NONE) return 0;
    job.depth = argument[length] ? depth_of(argument + length + 1) : 3;
    if (job.action == ACT_FAULT || job.action == ACT_GUARDED_FAULT) job.slots = NULL;
    job.digest = name_digest(argument, 2166136261u);
    if (job.action == ACT_RAISE || job.action == ACT_GUARDED_FAULT || job.action == ACT_FOREIGN_THROW) {
        int caught = guarded_call(run_job, &job) == CAUGHT;
        if (caught) *status_flag = 1;
        return came_back(argument, caught);
    }
    run_job(&job);
    return came_back(argument, 0);
}
