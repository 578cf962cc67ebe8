// The floor: the cheapest console process this toolchain can make. No C
// runtime, one import, nothing done but the end of the process.
#include <windows.h>

void floor_entry(void) { ExitProcess(0); }
