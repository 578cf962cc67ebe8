// A setup library with debug information whose run faults a few named
// functions deep, so that the symbolizer's tests know, from the symbols
// alone, which function and source line each report line must name.
//
// Argument 1 is "KIND DEPTH": Vq7Setup enters DEPTH functions of the chain
// run_package -> load_package -> parse_section -> read_key -> read_value
// (past 5, read_value starts the chain again, for reports of hundreds of
// frames), and the last one entered calls raise_fault, which faults by
// KIND:
//   av    a store through a null pointer (access violation)
//   div   an integer division by zero
//   ud2   an illegal instruction
//   sys   strlen of msvcrt.dll on a null pointer: the fault lies in a
//         system library, the return addresses in this one
// Anything else returns 1 without a fault.
//
// Every call and fault carries a "line:" tag that the tests look up to
// know the source line the symbolizer must give. The functions are kept
// apart (noinline) and each does work after its call, so every call stays a
// call and every frame stays on the stack.

#include <string.h>
#include <windows.h>

#define CHAIN extern "C" __attribute__((noinline))

CHAIN int run_package(int kind, int depth);

enum Kind { kNone, kAv, kDiv, kUd2, kSys };

static int* volatile null_target = nullptr;
static volatile int zero = 0;
static volatile int sink = 0;
// Counters bumped after each call of the chain returns. The counter's
// address is read from a volatile table before the call, so the function
// must keep it in a callee-saved register across the call. Built without
// standard frames, the launcher's rbp walk reads that saved register as a
// return address, which puts an address of this library's data, not its
// code, among the report's frame lines.
static volatile int visits[6];
static volatile int* volatile visit_slots[6] = {&visits[0], &visits[1], &visits[2], &visits[3], &visits[4], &visits[5]};

CHAIN int raise_fault(int kind, int depth) {
    switch (kind) {
    case kAv:
        *null_target = depth;  // line: fault av
        break;
    case kDiv:
        sink = depth / zero;  // line: fault div
        break;
    case kUd2:
        __builtin_trap();  // line: fault ud2
    case kSys: {
        typedef size_t(__cdecl * Strlen)(const char*);
        Strlen system_strlen =
            reinterpret_cast<Strlen>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("msvcrt.dll"), "strlen")));
        const char* volatile nothing = nullptr;
        sink = static_cast<int>(system_strlen(nothing));  // line: fault sys
        break;
    }
    default:
        break;
    }
    return sink + 1;
}

CHAIN int read_value(int kind, int depth) {
    volatile int* count = visit_slots[depth % 6];
    if (depth <= 5) return *count += raise_fault(kind, depth);  // line: read_value calls raise_fault
    return *count += run_package(kind, depth - 5);              // line: read_value calls run_package
}

CHAIN int read_key(int kind, int depth) {
    volatile int* count = visit_slots[depth % 6];
    if (depth <= 4) return *count += raise_fault(kind, depth);  // line: read_key calls raise_fault
    return *count += read_value(kind, depth);                   // line: read_key calls read_value
}

CHAIN int parse_section(int kind, int depth) {
    volatile int* count = visit_slots[depth % 6];
    if (depth <= 3) return *count += raise_fault(kind, depth);  // line: parse_section calls raise_fault
    return *count += read_key(kind, depth);                     // line: parse_section calls read_key
}

CHAIN int load_package(int kind, int depth) {
    volatile int* count = visit_slots[depth % 6];
    if (depth <= 2) return *count += raise_fault(kind, depth);  // line: load_package calls raise_fault
    return *count += parse_section(kind, depth);                // line: load_package calls parse_section
}

CHAIN int run_package(int kind, int depth) {
    volatile int* count = visit_slots[depth % 6];
    if (depth <= 1) return *count += raise_fault(kind, depth);  // line: run_package calls raise_fault
    return *count += load_package(kind, depth);                 // line: run_package calls load_package
}

static int kind_of(const char* word, size_t length) {
    static const struct {
        const char* name;
        int kind;
    } kinds[] = {{"av", kAv}, {"div", kDiv}, {"ud2", kUd2}, {"sys", kSys}};
    for (const auto& k : kinds)
        if (strlen(k.name) == length && memcmp(k.name, word, length) == 0) return k.kind;
    return kNone;
}

extern "C" int Vq7Setup(int* status_flag, const char* argument) {
    const char* blank = strchr(argument, ' ');
    size_t length = blank ? static_cast<size_t>(blank - argument) : strlen(argument);
    int depth = blank ? atoi(blank + 1) : 1;
    if (depth < 1) depth = 1;
    *status_flag = 0;
    return run_package(kind_of(argument, length), depth) + sink;  // line: Vq7Setup calls run_package
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
