#include "cleanup.h"

#include <windows.h>

namespace {

// A slot handed out at start-up keeps the image free of a TLS directory.
// Until there is one no thread has a frame.
DWORD frames_slot = 0;
bool frames_ready = false;

}  // namespace

void cleanup_ready() {
    frames_slot = TlsAlloc();
    frames_ready = frames_slot != TLS_OUT_OF_INDEXES;
}

CleanupFrame* cleanup_innermost() {
    if (!frames_ready) return nullptr;
    return static_cast<CleanupFrame*>(TlsGetValue(frames_slot));
}

void cleanup_push(CleanupFrame* frame) {
    if (!frames_ready) return;
    frame->outer = cleanup_innermost();
    TlsSetValue(frames_slot, frame);
}

void cleanup_remove(CleanupFrame* frame) {
    if (!frames_ready) return;
    TlsSetValue(frames_slot, frame->outer);
}
