// Runtime errors and the end of every run.
#pragma once

#include <stdint.h>

// Records the error (unless the chain of an earlier one is being read) and
// goes to the innermost cleanup frame of the thread, or ends the run.
extern "C" [[noreturn]] void runtime_error_entry(uint32_t number, uint64_t address, uint64_t frame);

// The runtime error entry with the caller's return address and frame
// (raise.S): rbp, which the launcher's code leaves alone.
extern "C" [[noreturn]] void caller_raise(uint32_t number);

// Last step of a passing cleanup frame: on to the thread's next frame, or
// the end of the run. Called directly by the function whose cleanup ran.
extern "C" [[noreturn]] void pass_on();

// Report, flush, release, ExitProcess. Every run ends here.
extern "C" [[noreturn]] void termination_sequence();
