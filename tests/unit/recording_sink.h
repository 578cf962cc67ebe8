// The platform write of the streams, replaced for the host by a sink that
// records every call and can be told to fail or to take only part of a write.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct SinkCall {
    void* handle;
    std::string bytes;  // what was handed over
};

struct RecordingSink {
    std::vector<SinkCall> calls;
    std::string received;  // what actually reached the handle, in order
    // Number (from 1) of the call that goes wrong; 0: none does.
    size_t fail_at_call = 0;
    // Bytes the failing call still takes before it stops: 0 is a failed
    // write, anything else a short one.
    size_t short_by_taking = 0;

    std::vector<size_t> call_sizes() const {
        std::vector<size_t> sizes;
        for (const SinkCall& call : calls) sizes.push_back(call.bytes.size());
        return sizes;
    }
};

extern RecordingSink sink;

// Sets io_error_state back to 0 and gives a fresh sink.
void reset_streams_for_test();
