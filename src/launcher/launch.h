// The launch sequence: the state it shares with the fault handling.
#pragma once

#include <stdint.h>

// Handed to ExitProcess: bits 0 and 1 on a normal run, else the error number.
extern "C" int32_t exit_status;

// Start-up, the one call into the setup library, and the end of the run.
// main_sequence (entry.S) opens the standard frame and calls
// run_main_sequence under it.
extern "C" [[noreturn]] void main_sequence();
extern "C" [[noreturn]] void run_main_sequence();
