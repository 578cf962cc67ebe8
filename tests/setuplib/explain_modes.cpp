// Modes for the runs that ./dev explain is tried on: a library that prints
// text of its own before it ends the run one way or another.
//   print_then  writes the bytes of LT_PRINT_HEX (hex, two digits a byte)
//               on standard output, then by LT_THEN:
//                 return  (the default) gives back 1
//                 av      faults with an access violation (fault_at)
//                 exit    ends the process itself, ExitProcess(LT_CODE)
//                 hang    never returns
#include "setuplib.h"
#include "snippets.h"
#include "support.h"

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

int32_t mode_print_then(int32_t*, const char*) {
    print_hex(lt_env("LT_PRINT_HEX"));
    if (env_is("LT_THEN", "av")) {
        record_address("fault_at", lf_at_av);
        lf_do_av(0);
    } else if (env_is("LT_THEN", "exit")) {
        ExitProcess(static_cast<UINT>(lt_env_int("LT_CODE", 0)));
    } else if (env_is("LT_THEN", "hang")) {
        for (;;) Sleep(INFINITE);
    }
    return 1;
}

}  // namespace

const SetupMode explain_modes[] = {
    {"print_then", mode_print_then},
};
const size_t explain_mode_count = sizeof explain_modes / sizeof explain_modes[0];
