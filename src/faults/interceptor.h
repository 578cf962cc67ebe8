// The fault interceptor: a vectored handler at the head of the process's
// list that turns faults and error-severity exceptions on any thread into
// runtime errors on that thread.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "launcher/in_image.h"

// The stack-segment selector of the main thread; the entry routine stores it.
extern "C" IN_IMAGE uint32_t saved_stack_selector;

extern "C" LONG CALLBACK fault_interceptor(EXCEPTION_POINTERS* info);

// Entered in place of the faulting instruction (fault_resume.S).
extern "C" void fault_resume();
// Its address, as the loader fixed it up (fault_resume.S).
extern "C" IN_IMAGE const uint64_t fault_resume_address;

// What a thread that may own the end of the run, or has a pending fault,
// opens itself with, and what a thread held off by it asks for: enough to
// wait for its end and to resume it.
const DWORD kOwnerAccess = SYNCHRONIZE | THREAD_SUSPEND_RESUME;

// This thread's id in the low half; in the high half (32 bits, as every
// handle fits) a handle on this thread, kNoPin when none could be had. The
// handle is never closed: while it is open the thread's object stays, so
// its id is not handed to another thread, of this process or another,
// even after the thread has ended.
uint64_t this_thread_pinned();

// Handles are multiples of 4, so 1 names none: unlike 0, it keeps the
// word of a thread without a handle nonzero whatever its low half holds.
const uint32_t kNoPin = 1;

// The handle in the high half of such a word: null for kNoPin, which
// every wait fails on and no resume reaches, so a thread without a handle
// is never taken for ended, waited for or resumed.
HANDLE pin_of(uint64_t pinned);

// Takes this thread's newest pending fault: gives its address and number,
// frees its entry and clears pending x87 exceptions when the number asks
// for it. Called by fault_resume on the faulting thread.
extern "C" uint64_t fault_take_pending(uint32_t* number);
