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
# ResumePoint layout: rbx rbp rdi rsi r12 r13 r14 r15 rsp rip, 8 bytes each,
# then xmm6 to xmm15, 16 bytes each from offset 80, not necessarily aligned.
# rcx is moved 120 bytes in first, so that every field is within a one-byte
# displacement.

    .text

    .globl resume_point_save
    .def resume_point_save; .scl 2; .type 32; .endef
    .seh_proc resume_point_save
resume_point_save:
    .seh_endprologue
    addq $120, %rcx
    movq %rbx, -120(%rcx)
    movq %rbp, -112(%rcx)
    movq %rdi, -104(%rcx)
    movq %rsi, -96(%rcx)
    movq %r12, -88(%rcx)
    movq %r13, -80(%rcx)
    movq %r14, -72(%rcx)
    movq %r15, -64(%rcx)
    leaq 8(%rsp), %rdx          # rsp without our return address
    movq %rdx, -56(%rcx)
    movq (%rsp), %rdx
    movq %rdx, -48(%rcx)
    movups %xmm6, -40(%rcx)
    movups %xmm7, -24(%rcx)
    movups %xmm8, -8(%rcx)
    movups %xmm9, 8(%rcx)
    movups %xmm10, 24(%rcx)
    movups %xmm11, 40(%rcx)
    movups %xmm12, 56(%rcx)
    movups %xmm13, 72(%rcx)
    movups %xmm14, 88(%rcx)
    movups %xmm15, 104(%rcx)
    xorl %eax, %eax
    ret
    .seh_endproc

    .globl resume_point_jump
    .def resume_point_jump; .scl 2; .type 32; .endef
    .seh_proc resume_point_jump
resume_point_jump:
    .seh_endprologue
    addq $120, %rcx
    movq -120(%rcx), %rbx
    movq -112(%rcx), %rbp
    movq -104(%rcx), %rdi
    movq -96(%rcx), %rsi
    movq -88(%rcx), %r12
    movq -80(%rcx), %r13
    movq -72(%rcx), %r14
    movq -64(%rcx), %r15
    movups -40(%rcx), %xmm6
    movups -24(%rcx), %xmm7
    movups -8(%rcx), %xmm8
    movups 8(%rcx), %xmm9
    movups 24(%rcx), %xmm10
    movups 40(%rcx), %xmm11
    movups 56(%rcx), %xmm12
    movups 72(%rcx), %xmm13
    movups 88(%rcx), %xmm14
    movups 104(%rcx), %xmm15
    movq -56(%rcx), %rsp
    cld
    movl $1, %eax
    jmpq *-48(%rcx)          # back into the registering function
    .seh_endproc
