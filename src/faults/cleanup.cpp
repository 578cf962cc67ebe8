#include "faults/cleanup.h"

#include <windows.h>

namespace {

// A slot handed out at start-up keeps the image free of a TLS directory.
// Kept as slot + 1, so that 0, as at load, means none and the image needs
// no initialised data.
DWORD frames_slot_plus_one = 0;

bool have_slot() { return frames_slot_plus_one != 0; }
DWORD frames_slot() { return frames_slot_plus_one - 1; }

// Without a slot (a library took them all at load time) the frames live
// here, by thread. Only the main thread and the one thread that owns the
// end of the run ever register frames, so two places would do.
struct ThreadFrames {
    volatile DWORD thread;  // 0: free
    CleanupFrame* innermost;
};
ThreadFrames spare_frames[4];

// This thread's place, taken when `claim` is set and one is free; null
// when there is none.
ThreadFrames* spare_for_this_thread(bool claim) {
    const DWORD me = GetCurrentThreadId();
    for (ThreadFrames& place : spare_frames)
        if (place.thread == me) return &place;
    if (!claim) return nullptr;
    for (ThreadFrames& place : spare_frames)
        if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&place.thread), static_cast<LONG>(me), 0) == 0)
            return &place;
    return nullptr;
}

}  // namespace

void cleanup_ready() {
    const DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) frames_slot_plus_one = slot + 1;
}

CleanupFrame* cleanup_innermost() {
    if (have_slot()) return static_cast<CleanupFrame*>(TlsGetValue(frames_slot()));
    ThreadFrames* place = spare_for_this_thread(false);
    return place != nullptr ? place->innermost : nullptr;
}

// A place that this thread has just taken holds no frame yet, so the
// frame's outer one is the innermost found before; with no place at all,
// the frame is not registered.
void cleanup_push(CleanupFrame* frame) {
    frame->outer = cleanup_innermost();
    if (have_slot()) {
        TlsSetValue(frames_slot(), frame);
        return;
    }
    ThreadFrames* place = spare_for_this_thread(true);
    if (place != nullptr) place->innermost = frame;
}

void cleanup_remove(CleanupFrame* frame) {
    if (have_slot()) {
        TlsSetValue(frames_slot(), frame->outer);
        return;
    }
    ThreadFrames* place = spare_for_this_thread(false);
    if (place != nullptr && place->innermost == frame) place->innermost = frame->outer;
}
