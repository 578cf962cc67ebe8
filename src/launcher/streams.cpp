#include "launcher/streams.h"

volatile uint16_t io_error_state = 0;

namespace {

// One write of the whole buffer; what was not written is dropped, never retried.
void write_out(TextStream* stream) {
    if (stream->used == 0) return;
    if (!stream_sink_write(stream->handle, stream->buffer, stream->used)) io_error_state = 101;
    stream->used = 0;
}

// A full buffer is written out only when another byte comes: a piece that
// fills it exactly stays there until the next write-out.
void append(TextStream* stream, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (stream->used == kStreamBufferSize) {
            write_out(stream);
            if (io_error_state != 0) return;  // nothing more reaches the handle
        }
        stream->buffer[stream->used++] = bytes[i];
    }
}

const uint8_t kLineEnd[2] = {13, 10};

}  // namespace

void stream_open(TextStream* stream, void* handle, bool char_device) {
    stream->handle = handle;
    stream->char_device = char_device;
    stream->used = 0;
}

void stream_write(TextStream* stream, const void* data, size_t size) {
    if (io_error_state != 0) return;
    append(stream, static_cast<const uint8_t*>(data), size);
}

void stream_end_line(TextStream* stream) {
    if (io_error_state != 0) return;
    append(stream, kLineEnd, sizeof kLineEnd);
    if (stream->char_device) write_out(stream);
}

void stream_flush(TextStream* stream) {
    if (io_error_state != 0) return;
    write_out(stream);
}
