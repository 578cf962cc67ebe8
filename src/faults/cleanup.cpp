#include "cleanup.h"

#include <windows.h>

namespace {

// A slot handed out at start-up keeps the image free of a TLS directory.
// Before it exists no thread has a frame.
DWORD frames_slot = TLS_OUT_OF_INDEXES;

}  // namespace

void cleanup_ready() { frames_slot = TlsAlloc(); }

CleanupFrame* cleanup_innermost() {
    if (frames_slot == TLS_OUT_OF_INDEXES) return nullptr;
    return static_cast<CleanupFrame*>(TlsGetValue(frames_slot));
}

void cleanup_push(CleanupFrame* frame) {
    if (frames_slot == TLS_OUT_OF_INDEXES) return;
    frame->outer = cleanup_innermost();
    TlsSetValue(frames_slot, frame);
}

void cleanup_remove(CleanupFrame* frame) {
    if (frames_slot == TLS_OUT_OF_INDEXES) return;
    TlsSetValue(frames_slot, frame->outer);
}
