# fault_resume: where a thread goes on after the interceptor took its fault.
#
# Entered by the platform with every register as at the fault except rip:
# rsp is the faulting stack pointer with nothing pushed, rbp the faulting
# frame F. The volatile registers are free, since the faulting code never
# continues.
#
# It takes this thread's newest pending entry (fault address A, number N,
# reset flag R) using registers and static storage only, clears pending x87
# exceptions when R asks for it, then places A just below the faulting rsp,
# where a call from the faulting instruction would have put its return
# address, and enters runtime_error_entry(N, A, F) with rbp = F:
# - when that leaves rsp 8 off a 16-byte boundary, as after a call, by a
#   jump, so the entry runs exactly as though the faulting instruction had
#   called it;
# - otherwise through fault_call_entry, whose one call realigns the stack.
# Either way the unwinder finds A at the slot above the entry's frame and
# the faulting rsp above it. Nothing before the store of A can raise, and
# fault_resume owns no stack.

    .text

    .globl fault_resume
    .def fault_resume; .scl 2; .type 32; .endef
    .seh_proc fault_resume
fault_resume:
    .seh_endprologue
    cld                             # the faulting code may have left it set
    movl %gs:0x48, %r10d            # this thread's id (TEB ClientId)
    leaq pending_owner(%rip), %r8
    leaq pending_order(%rip), %rdx
    xorl %ecx, %ecx                 # slot
    movl $-1, %r11d                 # newest own slot so far
    xorl %r9d, %r9d                 # its order; orders start at 1
1:
    cmpl %r10d, (%r8,%rcx,4)
    jne 2f
    movl (%rdx,%rcx,4), %eax
    cmpl %r9d, %eax
    jbe 2f
    movl %ecx, %r11d
    movl %eax, %r9d
2:
    incl %ecx
    cmpl $16, %ecx
    jb 1b

    cmpl $-1, %r11d
    je 3f
    leaq pending_address(%rip), %rax
    movq (%rax,%r11,8), %rdx        # A
    leaq pending_number(%rip), %rax
    movzbl (%rax,%r11), %ecx        # N
    leaq pending_reset(%rip), %rax
    movzbl (%rax,%r11), %r9d        # R
    movl $0, (%r8,%r11,4)           # the slot is free again
    lock decb pending_count(%rip)
    jmp 4f
3:
    # No entry of ours: only a stray jump gets here. End it as an
    # unidentified error.
    xorl %edx, %edx
    movl $217, %ecx
    movl $1, %r9d
4:
    testl %r9d, %r9d
    jz 5f
    fnclex
    fwait
5:
    movq %rbp, %r8                  # F
    pushq %rdx                      # A, where a return address would stand
    testq $8, %rsp
    jz fault_call_entry
    jmp runtime_error_entry
    .seh_endproc

# [rsp] = A, rsp 16-byte aligned: a call from here enters aligned, and the
# unwinder, finding no stack of this function's own, reads A at [rsp].
    .def fault_call_entry; .scl 3; .type 32; .endef
    .seh_proc fault_call_entry
fault_call_entry:
    .seh_endprologue
    call runtime_error_entry
    int3
    .seh_endproc
