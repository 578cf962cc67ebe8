// Modes that return normally.
#include <string.h>

#include "setuplib.h"

namespace {

// LT_FLAG (when set) into the flag, LT_RESULT out; both cut to 32 bits, so
// "0x80000000" and "-1" mean what they say.
int32_t mode_return(int32_t* flag, const char*) {
    if (lt_env("LT_FLAG") != nullptr) *flag = static_cast<int32_t>(lt_env_int("LT_FLAG", 0));
    return static_cast<int32_t>(lt_env_int("LT_RESULT", 0));
}

// (1 + 2^-60) - 1 kept in x87 registers: 2^-60 with a 64-bit significand,
// 0 with a 53-bit (or 24-bit) one, since 1 + 2^-60 then rounds to 1.
int32_t mode_x87precision(int32_t*, const char*) {
    const double one = 1.0;
    const double tiny = 0x1p-60;
    double difference = -1.0;
    asm volatile(
        "fldl %1\n\t"
        "faddl %2\n\t"
        "fsubl %1\n\t"
        "fstpl %0"
        : "=m"(difference)
        : "m"(one), "m"(tiny));
    uint64_t bits = 0;
    memcpy(&bits, &difference, sizeof bits);
    lt_record("x87_difference_bits", "%016llx", static_cast<unsigned long long>(bits));
    return static_cast<int32_t>(lt_env_int("LT_RESULT", 0));
}

// A debug string is raised as an exception (DBG_PRINTEXCEPTION_C); a
// handler of ours counts how many reach the process's handlers, which a
// debugger must not change. Returns 1.
volatile LONG debug_strings_seen = 0;

LONG CALLBACK count_debug_strings(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == 0x40010006u) InterlockedIncrement(&debug_strings_seen);
    return EXCEPTION_CONTINUE_SEARCH;
}

int32_t mode_debug_string(int32_t*, const char*) {
    void* handler = AddVectoredExceptionHandler(1, count_debug_strings);
    OutputDebugStringA("setup library: a debug string\n");
    RemoveVectoredExceptionHandler(handler);
    lt_record("debug_strings_seen", "%ld", debug_strings_seen);
    return 1;
}

}  // namespace

const SetupMode basic_modes[] = {
    {"return", mode_return},
    {"x87precision", mode_x87precision},
    {"debug_string", mode_debug_string},
};
const size_t basic_mode_count = sizeof basic_modes / sizeof basic_modes[0];
