// A wn_ek719.dll without Vq7Setup: the loader must refuse the launcher.
#include <windows.h>

extern "C" __declspec(dllexport) int Vq7Other() { return 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
