#include "faults/cleanup.h"

#include <windows.h>

#include "launcher/launch.h"

namespace {

// A slot handed out at start-up keeps the image free of a TLS directory.
// Kept as slot + 1, so that 0, as at load, means none and the image needs
// no initialised data.
DWORD frames_slot_plus_one = 0;

bool have_slot() { return frames_slot_plus_one != 0; }
DWORD frames_slot() { return frames_slot_plus_one - 1; }

// Without a slot (a library took them all at load time) the frames live
// here, by thread. Only the main thread and the one thread that owns the
// end of the run, once it has claimed it, ever register frames, so two
// places do: the main thread's and the owner's.
CleanupFrame* spare_innermost[2];

CleanupFrame** spare_for_this_thread() { return &spare_innermost[GetCurrentThreadId() != main_thread_id ? 1 : 0]; }

}  // namespace

void cleanup_ready() {
    const DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) frames_slot_plus_one = slot + 1;
}

CleanupFrame* cleanup_innermost() {
    if (have_slot()) return static_cast<CleanupFrame*>(TlsGetValue(frames_slot()));
    return *spare_for_this_thread();
}

void cleanup_push(CleanupFrame* frame) {
    frame->outer = cleanup_innermost();
    if (have_slot()) {
        TlsSetValue(frames_slot(), frame);
        return;
    }
    *spare_for_this_thread() = frame;
}

void cleanup_remove(CleanupFrame* frame) {
    if (have_slot()) {
        TlsSetValue(frames_slot(), frame->outer);
        return;
    }
    CleanupFrame** place = spare_for_this_thread();
    if (*place == frame) *place = frame->outer;
}
