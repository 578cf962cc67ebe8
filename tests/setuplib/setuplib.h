// The tests' own wn_ek719.dll. Each run's behaviour is chosen by environment
// variables that only this library reads (the launcher reads none):
//   LT_MODE    name of the mode Vq7Setup runs (default "return")
//   LT_RESULT  value the "return" mode gives back (default 0)
//   LT_FLAG    value the "return" mode writes into the status flag (unset: untouched)
//   LT_RECORD  file that the library appends "key=value" lines to
// Further LT_* variables belong to single modes or load-time hooks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

struct SetupMode {
    const char* name;
    int32_t (*run)(int32_t* flag, const char* argument);
};

// Mode tables, one per source file; the dispatcher looks through all of
// them (the list of tables is in setuplib.cpp).
extern const SetupMode basic_modes[];
extern const size_t basic_mode_count;
extern const SetupMode fault_modes[];
extern const size_t fault_mode_count;
extern const SetupMode walk_modes[];
extern const size_t walk_mode_count;
extern const SetupMode thread_modes[];
extern const size_t thread_mode_count;
extern const SetupMode hostile_modes[];
extern const size_t hostile_mode_count;
extern const SetupMode explore_modes[];
extern const size_t explore_mode_count;
extern const SetupMode end_of_run_modes[];
extern const size_t end_of_run_mode_count;
extern const SetupMode explain_modes[];
extern const size_t explain_mode_count;

// The hostile modes' parts that run from DllMain.
void hostile_process_attach();
void hostile_thread_attach();
void hostile_process_detach();

// The end-of-run modes' part in the libraries' shutdown (end_of_run.cpp).
void end_of_run_process_detach();
// A thread that faults right after the interceptor's installation
// (entry_window.cpp).
void entry_window_process_attach();

// Where Vq7Setup returns to in the launcher, for the modes that need it.
extern void* lt_setup_return;

// The explorer modes' load-time and thread-attach parts (explore_modes.cpp).
void explore_load_time();
void explore_thread_attach();

// Value of an LT_* variable, or null. Reads the environment block directly.
const char* lt_env(const char* name);
int64_t lt_env_int(const char* name, int64_t fallback);

// Appends "key=value\n" to the LT_RECORD file, written through at once, so a
// record made just before a fault survives it.
void lt_record(const char* key, const char* format, ...);

// Appends "key=<hex of the bytes>\n", two lower-case digits a byte.
void lt_record_bytes(const char* key, const void* data, size_t size);

// The one hex encoder of the library: two digits a byte, in the order of
// the bytes, upper or lower case; 2 * size characters, no terminator.
void lt_hex(char* out, const void* data, size_t size, bool upper);

// The import address table slot of `module`'s import of `function` (by
// name) from `dll` (any case), or null when the module has no such import.
void** lt_import_slot(HMODULE module, const char* dll, const char* function);

// Points `module`'s import of `function` from `dll` at `replacement`;
// gives the original address, or null when the module has no such import.
void* lt_hook_import(HMODULE module, const char* dll, const char* function, void* replacement);
