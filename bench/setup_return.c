// The bench's wn_ek719.dll: Vq7Setup returns 0 at once and leaves the flag
// alone, so a timed run measures the launcher and nothing of the library.
#include <stdint.h>
#include <windows.h>

BOOL WINAPI bench_dll_entry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) int32_t Vq7Setup(int32_t* status_flag, const char* argument) {
    (void)status_flag;
    (void)argument;
    return 0;
}
