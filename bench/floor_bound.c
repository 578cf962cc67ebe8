// A reference point, not a contender: the floor with the setup library
// bound through its import table, so the loader maps wn_ek719.dll and runs
// its initialisation, but nothing calls it. The difference between this
// and the floor is what binding the library costs any caller.
#include <stdint.h>
#include <windows.h>

__declspec(dllimport) int32_t Vq7Setup(int32_t* status_flag, const char* argument);

// Taking the entry's address keeps the import without a call.
void* volatile bound_entry;

void floor_bound_entry(void) {
    bound_entry = (void*)&Vq7Setup;
    ExitProcess(0);
}
