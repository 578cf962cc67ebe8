# caller_raise(ecx = error number)
#
# Enters runtime_error_entry(number, A, F) with A = our return address (the
# place in the caller where it would have gone on) and F = rbp, the caller's
# frame (the launcher's C++ code never changes rbp). The jump keeps our return address on the stack, so the entry runs
# exactly as though the caller had called it. Leaf: no stack of its own.

    .text
    .globl caller_raise
    .def caller_raise; .scl 2; .type 32; .endef
    .seh_proc caller_raise
caller_raise:
    .seh_endprologue
    movq (%rsp), %rdx
    movq %rbp, %r8
    jmp runtime_error_entry
    .seh_endproc
