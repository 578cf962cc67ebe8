// Cleanup frames: per-thread resume points around stretches of code. A
// runtime error goes to the innermost frame of its thread by a direct jump
// that restores that function's stack and frame pointers; no exception is
// raised and nothing is unwound.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Callee-saved state of the function at its resume point (cleanup_jump.S).
struct ResumePoint {
    uint64_t rbx, rbp, rdi, rsi, r12, r13, r14, r15, rsp, rip;
    uint64_t xmm6_to_15[20];
};

// cleanup_jump.S names these offsets itself; they must agree.
static_assert(offsetof(ResumePoint, rbx) == 0 && offsetof(ResumePoint, rbp) == 8 && offsetof(ResumePoint, rdi) == 16 &&
                  offsetof(ResumePoint, rsi) == 24 && offsetof(ResumePoint, r12) == 32 &&
                  offsetof(ResumePoint, r15) == 56 && offsetof(ResumePoint, rsp) == 64 &&
                  offsetof(ResumePoint, rip) == 72 && offsetof(ResumePoint, xmm6_to_15) == 80 &&
                  sizeof(ResumePoint) == 240,
              "ResumePoint layout of cleanup_jump.S");

struct CleanupFrame {
    ResumePoint resume;
    CleanupFrame* outer;
};

// Stores the resume point and gives 0; gives 1 again when a runtime error
// jumps back to it. The caller then removes its frame before anything else.
extern "C" int resume_point_save(ResumePoint* point) __attribute__((returns_twice));
extern "C" [[noreturn]] void resume_point_jump(const ResumePoint* point);

// Makes the per-thread stacks ready; every thread's starts empty.
void cleanup_ready();

void cleanup_push(CleanupFrame* frame);

// Removes `frame`, which is the thread's innermost.
void cleanup_remove(CleanupFrame* frame);

// The thread's innermost frame, or null.
CleanupFrame* cleanup_innermost();
