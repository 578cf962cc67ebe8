// Buffered text streams on the standard handles. Pure logic: the one call
// into the system, the write-out, goes through stream_sink_write.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/in_image.h"

enum { kStreamBufferSize = 256 };

struct TextStream {
    void* handle;      // as GetStdHandle gave it; never replaced or closed
    bool char_device;  // write out at every completed line
    uint16_t used;     // bytes waiting in the buffer
    uint8_t buffer[kStreamBufferSize];
};

// Shared by every stream: non-zero (101) once a write-out has failed, and
// from then on every stream writes nothing.
extern IN_IMAGE volatile uint16_t io_error_state;

void stream_open(TextStream* stream, void* handle, bool char_device);
void stream_write(TextStream* stream, const void* data, size_t size);
void stream_end_line(TextStream* stream);
void stream_flush(TextStream* stream);

// The platform's write: true when all `size` bytes were written.
bool stream_sink_write(void* handle, const uint8_t* data, uint32_t size);

// How many writes of the platform have begun: a sign of life of the
// thread that writes the report, for a thread that cannot watch it.
extern IN_IMAGE volatile uint32_t stream_sink_writes;
