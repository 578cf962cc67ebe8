# launcher_entry: the process entry point.
#
# Saves the stack selector the interceptor's guard compares with, then
# installs the fault interceptor at the head of the vectored handlers before
# anything else runs, sets the exit status to 0, and clears rbp so that
# every frame walk ends at the main sequence's frame (whose saved rbp is
# then 0). The selector comes first: a library thread that faults as soon as
# the interceptor is in place must find it saved, or the guard would pass
# its fault on. The main sequence never returns: it ends the process itself.
# The ExitProcess after it only keeps the routine well formed.
#
# On entry rsp is 8 off a 16-byte boundary; the push and the 32-byte home
# area for callees realign it.
#
# main_sequence: opens the one frame of the launcher's own that the frame
# chain passes through, in the standard form ([rbp] the caller's frame, 0
# here; [rbp+8] the return into launcher_entry), and runs the C++ part of the
# sequence under it. The C++ code is built to leave rbp alone, so every
# frame walk from the launcher's code, or from a setup routine called by it,
# comes to this frame and ends there.

    .text
    .globl launcher_entry
    .def launcher_entry; .scl 2; .type 32; .endef
    .seh_proc launcher_entry
launcher_entry:
    pushq %rbp
    .seh_pushreg %rbp
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    movw %ss, %ax
    movzwl %ax, %eax
    movl %eax, saved_stack_selector(%rip)
    movl $1, %ecx                   # first in the list
    leaq fault_interceptor(%rip), %rdx
    call *__imp_AddVectoredExceptionHandler(%rip)
    movl $0, exit_status(%rip)
    xorl %ebp, %ebp
    call main_sequence
    movl exit_status(%rip), %ecx
    call *__imp_ExitProcess(%rip)
    int3
    .seh_endproc

    .globl main_sequence
    .def main_sequence; .scl 2; .type 32; .endef
    .seh_proc main_sequence
main_sequence:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    call run_main_sequence
    int3
    .seh_endproc
