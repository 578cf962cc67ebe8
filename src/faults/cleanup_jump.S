# Resume points for cleanup frames.
#
# resume_point_save(rcx = ResumePoint*): stores rbx, rbp, rdi, rsi, r12-r15,
#   xmm6-xmm15,
#   the caller's stack pointer as it will be after the return, and the return
#   address; gives eax = 0. Leaf: no stack of its own.
# resume_point_jump(rcx = const ResumePoint*): loads those registers back,
#   clears the direction flag (the abandoned code may have left it set) and
#   goes on at the saved return address with eax = 1, as a second return
#   from resume_point_save. The x87 and SSE control state is left alone.
#
# ResumePoint layout: rbx rbp rdi rsi r12 r13 r14 r15 rsp rip, 8 bytes each,
# then xmm6 to xmm15, 16 bytes each from offset 80, not necessarily aligned.

    .text

    .globl resume_point_save
    .def resume_point_save; .scl 2; .type 32; .endef
    .seh_proc resume_point_save
resume_point_save:
    .seh_endprologue
    movq %rbx, 0(%rcx)
    movq %rbp, 8(%rcx)
    movq %rdi, 16(%rcx)
    movq %rsi, 24(%rcx)
    movq %r12, 32(%rcx)
    movq %r13, 40(%rcx)
    movq %r14, 48(%rcx)
    movq %r15, 56(%rcx)
    leaq 8(%rsp), %rdx          # rsp without our return address
    movq %rdx, 64(%rcx)
    movq (%rsp), %rdx
    movq %rdx, 72(%rcx)
    movdqu %xmm6, 80(%rcx)
    movdqu %xmm7, 96(%rcx)
    movdqu %xmm8, 112(%rcx)
    movdqu %xmm9, 128(%rcx)
    movdqu %xmm10, 144(%rcx)
    movdqu %xmm11, 160(%rcx)
    movdqu %xmm12, 176(%rcx)
    movdqu %xmm13, 192(%rcx)
    movdqu %xmm14, 208(%rcx)
    movdqu %xmm15, 224(%rcx)
    xorl %eax, %eax
    ret
    .seh_endproc

    .globl resume_point_jump
    .def resume_point_jump; .scl 2; .type 32; .endef
    .seh_proc resume_point_jump
resume_point_jump:
    .seh_endprologue
    movq 0(%rcx), %rbx
    movq 8(%rcx), %rbp
    movq 16(%rcx), %rdi
    movq 24(%rcx), %rsi
    movq 32(%rcx), %r12
    movq 40(%rcx), %r13
    movq 48(%rcx), %r14
    movq 56(%rcx), %r15
    movdqu 80(%rcx), %xmm6
    movdqu 96(%rcx), %xmm7
    movdqu 112(%rcx), %xmm8
    movdqu 128(%rcx), %xmm9
    movdqu 144(%rcx), %xmm10
    movdqu 160(%rcx), %xmm11
    movdqu 176(%rcx), %xmm12
    movdqu 192(%rcx), %xmm13
    movdqu 208(%rcx), %xmm14
    movdqu 224(%rcx), %xmm15
    movq 64(%rcx), %rsp
    cld
    movl $1, %eax
    jmpq *72(%rcx)              # back into the registering function
    .seh_endproc
