#include "recording_sink.h"

#include "launcher/streams.h"

RecordingSink sink;

bool stream_sink_write(void* handle, const uint8_t* data, uint32_t size) {
    SinkCall call{handle, std::string(reinterpret_cast<const char*>(data), size)};
    sink.calls.push_back(call);
    if (sink.calls.size() == sink.fail_at_call) {
        const size_t taken = sink.short_by_taking < size ? sink.short_by_taking : size;
        sink.received.append(call.bytes, 0, taken);
        return false;
    }
    sink.received += call.bytes;
    return true;
}

void reset_streams_for_test() {
    io_error_state = 0;
    sink = RecordingSink{};
}
