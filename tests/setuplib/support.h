// What the scenario families share: records of addresses, the search for the
// launcher's frames, the watch on the release of the argument copy, and
// hooks on the launcher's own imports.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "setuplib.h"

// "key=<16 upper-case hex digits>", the way the report writes addresses.
void record_hex(const char* key, uint64_t value);
void record_address(const char* key, const void* address);

// The LT_* variable `name` is set to exactly `value`.
bool env_is(const char* name, const char* value);

// Points the launcher's import of the kernel32 `function` at `replacement`;
// gives the original, or null when the launcher does not import it.
template <typename Fn>
Fn hook_launcher(const char* function, Fn replacement) {
    return reinterpret_cast<Fn>(
        lt_hook_import(GetModuleHandleA(nullptr), "kernel32.dll", function, reinterpret_cast<void*>(replacement)));
}

// launcher_base, launcher_size, library_base, library_size: so a test can
// tell in which image an address of the report lies.
void record_images();

// The launcher's frames above Vq7Setup (main thread, inside Vq7Setup only).
// link_launcher_frames finds the stack slot holding the return into the
// main sequence (after its call through the import of Vq7Setup) and the main
// sequence's frame above it, and makes the word below that slot point at
// that frame, as a standard prologue of Vq7Setup would have left it: a
// chain that reaches outer_frame() ends with the return into the main
// sequence, then the return into the entry routine. It records ret_main
// and ret_entry (or launcher_frames=not found). unlink_launcher_frames puts
// the word back; call it before returning from Vq7Setup.
struct LauncherFrames {
    uint64_t* return_slot;  // holds the return into the main sequence
    uint64_t main_frame;    // the main sequence's frame: [F] 0, [F+8] into the entry routine
    uint64_t saved_word;    // the word below return_slot as it was
    bool found;
};
LauncherFrames link_launcher_frames();
void unlink_launcher_frames(const LauncherFrames& frames);
// The frame to give as `outer` (0 when the frames were not found).
uint64_t outer_frame(const LauncherFrames& frames);

// Records argument_released=1 when the launcher's HeapFree gives back the
// block that holds `argument` (its memory management hands blocks back only
// at the end of the run, and the copy of argument 1 reaches the heap only
// if the cleanup released it); heap_free_hook=missing when it cannot watch.
void watch_argument_release(const char* argument);
