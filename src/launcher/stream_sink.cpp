#include <windows.h>

#include "launcher/streams.h"

bool stream_sink_write(void* handle, const uint8_t* data, uint32_t size) {
    DWORD written = 0;
    return WriteFile(handle, data, size, &written, nullptr) && written == size;
}
