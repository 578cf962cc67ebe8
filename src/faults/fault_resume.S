# fault_resume: where a thread goes on after the interceptor took its fault.
#
# Entered by the platform with every register as at the fault except rip:
# rsp is the faulting stack pointer S with nothing pushed, rbp the faulting
# frame F. The volatile registers are free, since the faulting code never
# continues, and so is everything below S.
#
# fault_resume leaves the slot at S - 8 for the fault address A, where a
# call from the faulting instruction would have put its return address, and
# goes on in fault_resume_body as though it had been called from there. Its
# first instruction changes no register that the platform set: a handler
# that stops the thread right after it (a single step) may send it back
# with the registers of a later fault.
#
# fault_resume_body opens a frame on rbx, aligns the stack and calls
# fault_take_pending, which takes this thread's newest pending entry (A and
# the number N) and applies the floating-point reset where N asks for it.
# Then it stores A at S - 8 and enters runtime_error_entry(N, A, F) with
# rsp = S - 8 and rbp = F:
# - when S - 8 is 8 off a 16-byte boundary, as after a call, by a jump, so
#   the entry runs exactly as though the faulting instruction had called it;
# - otherwise through fault_call_entry, whose one call realigns the stack.
# Either way the unwinder finds A at the slot above the entry's frame and
# the faulting rsp above it.

    .text

    .globl fault_resume
    .def fault_resume; .scl 2; .type 32; .endef
    .seh_proc fault_resume
fault_resume:
    .seh_endprologue
    cld                             # the faulting code may have left it set
    subq $8, %rsp                   # S - 8: the slot for A
    jmp fault_resume_body
    .seh_endproc

    .set taken_number, 32           # fault_take_pending's out-parameter, above the home area

    .def fault_resume_body; .scl 3; .type 32; .endef
    .seh_proc fault_resume_body
fault_resume_body:
    pushq %rbx
    .seh_pushreg %rbx
    movq %rsp, %rbx                 # S - 16
    .seh_setframe %rbx, 0
    .seh_endprologue
    andq $-16, %rsp
    subq $48, %rsp
    leaq taken_number(%rsp), %rcx
    call fault_take_pending
    movl taken_number(%rsp), %ecx   # N
    movq %rax, %rdx                 # A
    movq %rdx, 8(%rbx)              # A at S - 8
    movq %rbp, %r8                  # F
    leaq 8(%rbx), %rsp              # rsp = S - 8, [rsp] = A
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

# The interceptor sends a thread here through this absolute address, the
# one the image holds. Its fixup is what gives the image a base relocation
# table on either linker: Windows loads an image without one at its header
# base, dynamic base or not.
    .section .rdata,"dr"
    .p2align 3
    .globl fault_resume_address
fault_resume_address:
    .quad fault_resume
