// Called by rundll32 as "bench_entry.dll,BenchEntry argument": does nothing.
#include <windows.h>

BOOL WINAPI bench_dll_entry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) void CALLBACK BenchEntry(HWND window, HINSTANCE instance, LPSTR argument, int show) {
    (void)window;
    (void)instance;
    (void)argument;
    (void)show;
}
