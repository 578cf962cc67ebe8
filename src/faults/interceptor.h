// The fault interceptor: a vectored handler at the head of the process's
// list that turns faults and error-severity exceptions on any thread into
// runtime errors on that thread.
#pragma once

#include <stdint.h>
#include <windows.h>

// The stack-segment selector of the main thread; the entry routine stores it.
extern "C" uint32_t saved_stack_selector;

extern "C" LONG CALLBACK fault_interceptor(EXCEPTION_POINTERS* info);

// Entered in place of the faulting instruction (fault_resume.S).
extern "C" void fault_resume();
