// The launch sequence: the state it shares with the fault handling.
#pragma once

#include <stdint.h>

#include "launcher/in_image.h"

// Bits 0 and 1 of a normal run, set by the main sequence only. The run ends
// with it when the main thread's normal end is what ends the run.
extern "C" IN_IMAGE int32_t exit_status;

// The thread the system started the process on; 0 until start-up.
extern IN_IMAGE uint32_t main_thread_id;

// Start-up, the one call into the setup library, and the end of the run.
// main_sequence (entry.S) opens the standard frame and calls
// run_main_sequence under it.
extern "C" [[noreturn]] void main_sequence();
extern "C" [[noreturn]] void run_main_sequence();
