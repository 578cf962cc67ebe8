// The start-up environment: floating-point control state, memory, the
// standard streams and the argument vector.
#pragma once

#include "launcher/in_image.h"
#include "launcher/streams.h"

// The five standard streams, in the order they are opened.
extern IN_IMAGE TextStream input_stream;         // standard input; never read
extern IN_IMAGE TextStream output_stream;        // standard output; never written
extern IN_IMAGE TextStream error_stream;         // standard error; never written
extern IN_IMAGE TextStream report_stream;        // standard output; the error report
extern IN_IMAGE TextStream second_error_stream;  // standard error; never written

// Clears the pending x87 exception flags; reloads no control word.
void fp_reset();

// Opens the five streams on the standard handles, once, on whichever thread
// asks first; a later caller waits until they are open.
void standard_streams_open();

void startup();

// What the end of the run undoes, on the thread that ends it: the four
// write streams written out, in their order; the argument vector and the
// reserve given back to the heap.
void shutdown_streams();
void shutdown_memory();
