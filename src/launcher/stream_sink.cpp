#include <windows.h>

#include "launcher/streams.h"

volatile uint32_t stream_sink_writes = 0;

bool stream_sink_write(void* handle, const uint8_t* data, uint32_t size) {
    DWORD written = 0;
    stream_sink_writes = stream_sink_writes + 1;
    return WriteFile(handle, data, size, &written, nullptr) && written == size;
}
