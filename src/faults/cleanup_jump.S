# Resume points for cleanup frames.
#
# resume_point_save(rcx = ResumePoint*): stores rbx, rbp, rdi, rsi, r12-r15,
#   xmm6-xmm15, the caller's stack pointer as it will be after the return,
#   and the return address; gives eax = 0. Leaf: no stack of its own.
# resume_point_jump(rcx = const ResumePoint*): loads those registers back,
#   clears the direction flag (the abandoned code may have left it set) and
#   goes on at the saved return address with eax = 1, as a second return
#   from resume_point_save. The x87 and SSE control state is left alone.
#
# ResumePoint layout (cleanup.h pins the same offsets): rbx rbp rdi rsi r12
# r13 r14 r15 rsp rip, 8 bytes each, then xmm6 to xmm15, 16 bytes each from
# offset 80, not necessarily aligned. rcx is moved `bias` bytes in first, so
# that every field is within a one-byte displacement.

    .set bias, 120
    .set rp_rbx, 0 - bias
    .set rp_rbp, 8 - bias
    .set rp_rdi, 16 - bias
    .set rp_rsi, 24 - bias
    .set rp_r12, 32 - bias
    .set rp_r13, 40 - bias
    .set rp_r14, 48 - bias
    .set rp_r15, 56 - bias
    .set rp_rsp, 64 - bias
    .set rp_rip, 72 - bias
    .set rp_xmm6, 80 - bias         # xmm7 to xmm15 follow, 16 bytes apart

    .text

    .globl resume_point_save
    .def resume_point_save; .scl 2; .type 32; .endef
    .seh_proc resume_point_save
resume_point_save:
    .seh_endprologue
    addq $bias, %rcx
    movq %rbx, rp_rbx(%rcx)
    movq %rbp, rp_rbp(%rcx)
    movq %rdi, rp_rdi(%rcx)
    movq %rsi, rp_rsi(%rcx)
    movq %r12, rp_r12(%rcx)
    movq %r13, rp_r13(%rcx)
    movq %r14, rp_r14(%rcx)
    movq %r15, rp_r15(%rcx)
    leaq 8(%rsp), %rdx          # rsp without our return address
    movq %rdx, rp_rsp(%rcx)
    movq (%rsp), %rdx
    movq %rdx, rp_rip(%rcx)
    movups %xmm6, rp_xmm6(%rcx)
    movups %xmm7, rp_xmm6+16(%rcx)
    movups %xmm8, rp_xmm6+32(%rcx)
    movups %xmm9, rp_xmm6+48(%rcx)
    movups %xmm10, rp_xmm6+64(%rcx)
    movups %xmm11, rp_xmm6+80(%rcx)
    movups %xmm12, rp_xmm6+96(%rcx)
    movups %xmm13, rp_xmm6+112(%rcx)
    movups %xmm14, rp_xmm6+128(%rcx)
    movups %xmm15, rp_xmm6+144(%rcx)
    xorl %eax, %eax
    ret
    .seh_endproc

    .globl resume_point_jump
    .def resume_point_jump; .scl 2; .type 32; .endef
    .seh_proc resume_point_jump
resume_point_jump:
    .seh_endprologue
    addq $bias, %rcx
    movq rp_rbx(%rcx), %rbx
    movq rp_rbp(%rcx), %rbp
    movq rp_rdi(%rcx), %rdi
    movq rp_rsi(%rcx), %rsi
    movq rp_r12(%rcx), %r12
    movq rp_r13(%rcx), %r13
    movq rp_r14(%rcx), %r14
    movq rp_r15(%rcx), %r15
    movups rp_xmm6(%rcx), %xmm6
    movups rp_xmm6+16(%rcx), %xmm7
    movups rp_xmm6+32(%rcx), %xmm8
    movups rp_xmm6+48(%rcx), %xmm9
    movups rp_xmm6+64(%rcx), %xmm10
    movups rp_xmm6+80(%rcx), %xmm11
    movups rp_xmm6+96(%rcx), %xmm12
    movups rp_xmm6+112(%rcx), %xmm13
    movups rp_xmm6+128(%rcx), %xmm14
    movups rp_xmm6+144(%rcx), %xmm15
    movq rp_rsp(%rcx), %rsp
    cld
    movl $1, %eax
    jmpq *rp_rip(%rcx)          # back into the registering function
    .seh_endproc
