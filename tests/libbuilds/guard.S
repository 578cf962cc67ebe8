# guarded_call(rcx = function, rdx = argument): function(argument) inside a
# frame whose unwind information names guard_handler as the handler of
# everything raised below it, as a __try/__except around the call would.
# Assembled alike by both compilers, with its unwind information written
# out, so that only the code between it and the exception decides whether
# the dispatcher finds it. guard_handler unwinds to guard_landing with the
# value to return in rax.

    .text
    .globl guarded_call
    .globl guard_landing
    .def guarded_call; .scl 2; .type 32; .endef
    .seh_proc guarded_call
guarded_call:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler guard_handler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    call *%rax
guard_landing:
    nop
    addq $40, %rsp
    ret
    .seh_endproc
