// The start-up environment: floating-point control state, memory, the
// standard streams and the argument vector.
#pragma once

#include "launcher/streams.h"

// The five standard streams, in the order they are opened.
extern TextStream input_stream;         // standard input; never read
extern TextStream output_stream;        // standard output; never written
extern TextStream error_stream;         // standard error; never written
extern TextStream report_stream;        // standard output; the error report
extern TextStream second_error_stream;  // standard error; never written

// Clears the pending x87 exception flags; reloads no control word.
void fp_reset();

// Opens the five streams on the standard handles, once, on whichever thread
// asks first; a later caller waits until they are open.
void standard_streams_open();

void startup();

// What the end of the run undoes, on the thread that ends it. First the
// four write streams are written out, in their order; then, when
// `release` says no other thread can be using them, the argument vector
// and the reserve go back to the heap, and the heap's lock is taken and
// kept: ExitProcess ends the other threads before the libraries' shutdown
// runs on this one, and a thread ended inside the heap would leave its
// lock taken for good.
void shutdown_streams();
void shutdown_memory(bool release);
