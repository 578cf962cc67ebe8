# The test setup library's machine code: every instruction whose address a
# test checks, or whose registers and stack no compiler may choose, sits
# here behind a global label (declared for C++ in snippets.h).
#
# Conventions of the whole file:
# - Functions follow the Windows x64 calling convention unless their comment
#   says otherwise; "leaf" means no stack of its own and no call.
# - A label lf_at_* is the exact instruction that faults or traps; a test
#   finds it in the report's first line, so none of them may move relative
#   to the setup around it.
# - Every function has unwind information: those that push or allocate
#   describe it, leaves (faulting ones included) have an empty prologue, so
#   the platform's dispatch finds the return address at rsp.
# - pushfq/popfq pairs (single step, trap_av) never fault while the flags
#   word is on the stack: the trap flag takes effect one instruction after
#   the popfq, when the stack is balanced again.

    .text

# --- the entry -----------------------------------------------------------------
#
# Vq7Setup(rcx = flag, rdx = argument): stores the x87 control and status
# words and MXCSR as the caller left them (entry_x87_cw, entry_x87_sw,
# entry_mxcsr), before any other instruction of this library runs, then
# tail-jumps to setup_body with the caller's registers and stack unchanged.
# No stack of its own, so it is never a frame of a walk.

    .globl Vq7Setup
    .def Vq7Setup; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc Vq7Setup
Vq7Setup:
    .seh_endprologue
    fnstcw entry_x87_cw(%rip)
    fnstsw entry_x87_sw(%rip)
    stmxcsr entry_mxcsr(%rip)
    jmp setup_body
    .seh_endproc

# --- an odd floating-point state at the launcher's entry ------------------------
#
# odd_fp_stub: entered by the jump that hooks.cpp writes over the launcher's
# entry point, with the entry's registers and stack. It keeps the argument
# registers for the entry (four pushes, and 40 bytes realign the stack for
# the call), calls odd_fp_restore_entry to put the entry's bytes back, then
# loads odd_x87_cw, leaves a masked zero-divide and an inexact flag pending,
# loads odd_mxcsr, reads all three words back into odd_seen_* and jumps to
# the entry (odd_entry). After the pops nothing can fault: every
# floating-point exception is masked by then.

    .globl odd_fp_stub
    .def odd_fp_stub; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc odd_fp_stub
odd_fp_stub:
    pushq %rcx
    .seh_pushreg %rcx
    pushq %rdx
    .seh_pushreg %rdx
    pushq %r8
    .seh_pushreg %r8
    pushq %r9
    .seh_pushreg %r9
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    call odd_fp_restore_entry
    addq $40, %rsp
    popq %r9
    popq %r8
    popq %rdx
    popq %rcx
    fldcw odd_x87_cw(%rip)
    fld1
    fdivl odd_zero(%rip)            # zero-divide flag, masked: no trap
    fstp %st(0)
    fld1
    fdivl odd_three(%rip)           # inexact flag
    fstp %st(0)
    ldmxcsr odd_mxcsr(%rip)
    fnstcw odd_seen_cw(%rip)
    fnstsw odd_seen_sw(%rip)
    stmxcsr odd_seen_mxcsr(%rip)
    jmp *odd_entry(%rip)
    .seh_endproc

# --- frames ------------------------------------------------------------------------
#
# lf_call_in_frame(rcx = target, rdx = outer, r8 = arg): calls target(arg)
# under a standard frame F of its own, rbp = F during the call, whose caller
# word [F] is outer and whose [F+8] is the return into our caller. So an rbp
# walk from inside target sees the return into lf_call_in_frame's caller,
# then goes on at outer. rbp is restored on return.

    .globl lf_call_in_frame
    .def lf_call_in_frame; .scl 2; .type 32; .endef
    .seh_proc lf_call_in_frame
lf_call_in_frame:
    pushq %rdx                      # [F] = outer, [F+8] = our return address
    .seh_stackalloc 8
    pushq %rbp
    .seh_pushreg %rbp
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    leaq 48(%rsp), %rbp
    movq %rcx, %rax
    movq %r8, %rcx
    call *%rax
    addq $40, %rsp
    popq %rbp
    addq $8, %rsp
    ret
    .seh_endproc

# lf_guarded_call(rcx = target, rdx = outer, r8 = arg): lf_call_in_frame
# again, but its unwind information names lf_frame_handler (faults.cpp) as
# the exception handler of everything raised inside target.

    .globl lf_guarded_call
    .def lf_guarded_call; .scl 2; .type 32; .endef
    .seh_proc lf_guarded_call
lf_guarded_call:
    pushq %rdx
    .seh_stackalloc 8
    pushq %rbp
    .seh_pushreg %rbp
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler lf_frame_handler, @except
    leaq 48(%rsp), %rbp
    movq %rcx, %rax
    movq %r8, %rcx
    call *%rax
    nop
    addq $40, %rsp
    popq %rbp
    addq $8, %rsp
    ret
    .seh_endproc

# lf_fault_rbp(rcx = frame, rdx = target): rbp = frame, then a jump to the
# faulting leaf target, so the report's walk starts at frame. Never returns.

    .globl lf_fault_rbp
    .def lf_fault_rbp; .scl 2; .type 32; .endef
    .seh_proc lf_fault_rbp
lf_fault_rbp:
    .seh_endprologue
    movq %rcx, %rbp
    jmp *%rdx
    .seh_endproc

# lf_fault_slot(rcx = frame, rdx = slot): rbp = frame, rax = 0, ecx = 0,
# then a jump to a slot of lf_slots_av or lf_slots_idiv0. Never returns.

    .globl lf_fault_slot
    .def lf_fault_slot; .scl 2; .type 32; .endef
    .seh_proc lf_fault_slot
lf_fault_slot:
    .seh_endprologue
    movq %rcx, %rbp
    xorl %eax, %eax
    xorl %ecx, %ecx
    jmp *%rdx
    .seh_endproc

# Slot tables: slot i faults at its own address, table + 8 * i, so the
# address names the thread (or the round of pile_up, faults.cpp) that faulted. Entered
# by a jump with rax = 0 and ecx = 0 (lf_fault_slot, or a handler that sets
# them): 16 slots of access violations (a write of 4 bytes at 0), 8 of
# integer divisions by zero. The int3 behind each is never reached.

    .balign 8
    .globl lf_slots_av
    .def lf_slots_av; .scl 2; .type 32; .endef
    .seh_proc lf_slots_av
lf_slots_av:
    .seh_endprologue
    .rept 16
    .balign 8
    movl $1, (%rax)
    int3
    .endr
    .seh_endproc

    .balign 8
    .globl lf_slots_idiv0
    .def lf_slots_idiv0; .scl 2; .type 32; .endef
    .seh_proc lf_slots_idiv0
lf_slots_idiv0:
    .seh_endprologue
    .rept 8
    .balign 8
    idivl %ecx
    int3
    .endr
    .seh_endproc

# --- leaves that fault -------------------------------------------------------------
#
# lf_do_<kind>(): leaves, entered by a call (usually from lf_call_in_frame),
# that fault at lf_at_<kind> with rbp as they found it. Those that could go
# on (a handler that skips the instruction) return. They change only rax,
# rcx, rdx, xmm0, xmm1 and the x87 stack.

    .macro LF_LEAF name
    .globl lf_do_\name
    .def lf_do_\name; .scl 2; .type 32; .endef
    .seh_proc lf_do_\name
lf_do_\name:
    .seh_endprologue
    .endm

    .macro LF_END
    .seh_endproc
    .endm

# A write of 4 bytes at address 0 (6 bytes of code: a handler that skips it
# adds 6 to rip).
    LF_LEAF av
    .globl lf_at_av
    xorl %eax, %eax
lf_at_av:
    movl $1, (%rax)
    ret
    LF_END

    LF_LEAF ud2
    .globl lf_at_ud2
lf_at_ud2:
    ud2
    ret
    LF_END

    LF_LEAF hlt
    .globl lf_at_hlt
lf_at_hlt:
    hlt
    ret
    LF_END

    LF_LEAF idiv0
    .globl lf_at_idiv0
    xorl %ecx, %ecx
    movl $1, %eax
    cltd
lf_at_idiv0:
    idivl %ecx
    ret
    LF_END

    LF_LEAF sse_div0
    .globl lf_at_sse_div0
    movsd lf_one(%rip), %xmm0
    xorpd %xmm1, %xmm1
lf_at_sse_div0:
    divsd %xmm1, %xmm0
    ret
    LF_END

# The x87 division only flags the exception; it is raised at the next
# waiting instruction, the fwait.
    LF_LEAF x87_div0
    .globl lf_at_x87_div0
    fld1
    fdivl lf_zero(%rip)
lf_at_x87_div0:
    fwait
    fstp %st(0)
    ret
    LF_END

# Zero divided by zero: invalid operation.
    LF_LEAF sse_nan
    .globl lf_at_sse_nan
    xorpd %xmm0, %xmm0
lf_at_sse_nan:
    divsd %xmm0, %xmm0
    ret
    LF_END

    LF_LEAF sse_sqrt
    .globl lf_at_sse_sqrt
    movsd lf_minus_one(%rip), %xmm0
lf_at_sse_sqrt:
    sqrtsd %xmm0, %xmm0
    ret
    LF_END

    LF_LEAF x87_nan
    .globl lf_at_x87_nan
    fldz
    fdivl lf_zero(%rip)
lf_at_x87_nan:
    fwait
    fstp %st(0)
    ret
    LF_END

    LF_LEAF x87_sqrt
    .globl lf_at_x87_sqrt
    fldl lf_minus_one(%rip)
    fsqrt
lf_at_x87_sqrt:
    fwait
    fstp %st(0)
    ret
    LF_END

# The largest double times two.
    LF_LEAF sse_overflow
    .globl lf_at_sse_overflow
    movsd lf_dbl_max(%rip), %xmm0
lf_at_sse_overflow:
    mulsd lf_two(%rip), %xmm0
    ret
    LF_END

# The product fits the 64-bit significand's exponent range; only the store
# as a double overflows, and the trap waits for the fwait.
    LF_LEAF x87_overflow
    .globl lf_at_x87_overflow
    fldl lf_dbl_max(%rip)
    fmull lf_two(%rip)
    fstpl lf_scratch(%rip)
lf_at_x87_overflow:
    fwait
    ret
    LF_END

# A call through a null pointer: the fetch at address 0 faults with the
# return to lf_at_null_call + 2 on the stack.
    LF_LEAF null_call
    .globl lf_at_null_call
    xorl %eax, %eax
lf_at_null_call:
    call *%rax
    ret
    LF_END

# Address 0x100 lies in the lowest pages, which are never mapped: the fault
# is at 0x100 itself.
    LF_LEAF jump_unmapped
    movl $0x100, %eax
    jmp *%rax
    LF_END

# Every level opens a page of stack and touches the word its call will
# push, one page below the previous level's, so the overflow always comes
# at lf_at_recurse. rbp is left as it was: the report's chain stays the
# caller's.
    .globl lf_do_recurse, lf_at_recurse
    .def lf_do_recurse; .scl 2; .type 32; .endef
    .seh_proc lf_do_recurse
lf_do_recurse:
    subq $4088, %rsp
    .seh_stackalloc 4088
    .seh_endprologue
lf_at_recurse:
    movq $0, -8(%rsp)
    call lf_do_recurse
    addq $4088, %rsp
    ret
    .seh_endproc

# Thirteen operand-size prefixes make this prefetch 16 bytes long, one more
# than an instruction may have: the processor refuses it every time it is
# tried. rax holds a readable address.
    LF_LEAF long_prefetch
    .globl lf_at_long_prefetch
    movq %rsp, %rax
lf_at_long_prefetch:
    .byte 0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66
    .byte 0x0f,0x18,0x08
    ret
    LF_END

# --- exceptions that go on past the launcher ---------------------------------------
#
# int3 at lf_at_breakpoint; a handler sends the thread on at
# lf_after_breakpoint.
    LF_LEAF breakpoint
    .globl lf_at_breakpoint, lf_after_breakpoint
lf_at_breakpoint:
    int3
lf_after_breakpoint:
    ret
    LF_END

# Sets the trap flag: the single step is raised with rip = lf_after_step,
# after the instruction that follows popfq.
    LF_LEAF single_step
    .globl lf_after_step
    pushfq
    orq $0x100, (%rsp)
    popfq
    nop
lf_after_step:
    ret
    LF_END

# An access violation at lf_at_trap_av with the trap flag set: the fault
# comes before the single step, so the flag is set in its context.
    LF_LEAF trap_av
    .globl lf_at_trap_av
    xorl %eax, %eax
    pushfq
    orq $0x100, (%rsp)
    popfq
lf_at_trap_av:
    movl $1, (%rax)
    ret
    LF_END

# --- masked floating-point exceptions and the state words ----------------------------
#
# lf_do_sse_underflow(rcx = out), lf_do_sse_inexact(rcx = out),
# lf_do_x87_underflow(rcx = out): an operation whose exception is masked
# under the launcher's state; the result goes to the double at out and the
# flags stay set.
    LF_LEAF sse_underflow
    movsd lf_dbl_min(%rip), %xmm0
    mulsd lf_dbl_min(%rip), %xmm0
    movsd %xmm0, (%rcx)
    ret
    LF_END

    LF_LEAF sse_inexact
    movsd lf_one(%rip), %xmm0
    divsd lf_three(%rip), %xmm0
    movsd %xmm0, (%rcx)
    ret
    LF_END

    LF_LEAF x87_underflow
    fldl lf_dbl_min(%rip)
    fmull lf_dbl_min(%rip)
    fstpl (%rcx)
    fwait
    ret
    LF_END

# lf_x87_leave_pending(): one divided by zero with the zero-divide trap
# unmasked and no waiting instruction after it: the exception stays pending
# in the status word, and one value stays on the x87 stack.
    .globl lf_x87_leave_pending
    .def lf_x87_leave_pending; .scl 2; .type 32; .endef
    .seh_proc lf_x87_leave_pending
lf_x87_leave_pending:
    .seh_endprologue
    fld1
    fdivl lf_zero(%rip)
    ret
    .seh_endproc

# lf_x87_status(), lf_x87_control(), lf_mxcsr(): the x87 status word, the
# x87 control word and MXCSR in eax, read without waiting, so a pending
# exception stays pending.
    .globl lf_x87_status
    .def lf_x87_status; .scl 2; .type 32; .endef
    .seh_proc lf_x87_status
lf_x87_status:
    .seh_endprologue
    fnstsw %ax
    ret
    .seh_endproc

    .globl lf_x87_control
    .def lf_x87_control; .scl 2; .type 32; .endef
    .seh_proc lf_x87_control
lf_x87_control:
    subq $8, %rsp
    .seh_stackalloc 8
    .seh_endprologue
    fnstcw (%rsp)
    movzwl (%rsp), %eax
    addq $8, %rsp
    ret
    .seh_endproc

    .globl lf_mxcsr
    .def lf_mxcsr; .scl 2; .type 32; .endef
    .seh_proc lf_mxcsr
lf_mxcsr:
    subq $8, %rsp
    .seh_stackalloc 8
    .seh_endprologue
    stmxcsr (%rsp)
    movl (%rsp), %eax
    addq $8, %rsp
    ret
    .seh_endproc

# --- a known chain of standard frames ----------------------------------------------
#
# lf_chain_start(rcx = outer): rbp = outer, then a call of lf_chain_a, which
# calls lf_chain_b, which calls lf_chain_c, which writes at address 0 at
# lf_at_chain. Each of a, b and c opens a standard frame, so the walk at the
# fault reads lf_ret_b, lf_ret_a, lf_ret_start, then goes on at outer.

    .globl lf_chain_start, lf_ret_start
    .def lf_chain_start; .scl 2; .type 32; .endef
    .seh_proc lf_chain_start
lf_chain_start:
    pushq %rbp
    .seh_pushreg %rbp
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    movq %rcx, %rbp
    call lf_chain_a
lf_ret_start:
    addq $32, %rsp
    popq %rbp
    ret
    .seh_endproc

    .globl lf_chain_a, lf_ret_a
    .def lf_chain_a; .scl 2; .type 32; .endef
    .seh_proc lf_chain_a
lf_chain_a:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    call lf_chain_b
lf_ret_a:
    movq %rbp, %rsp
    popq %rbp
    ret
    .seh_endproc

    .globl lf_chain_b, lf_ret_b
    .def lf_chain_b; .scl 2; .type 32; .endef
    .seh_proc lf_chain_b
lf_chain_b:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    call lf_chain_c
lf_ret_b:
    movq %rbp, %rsp
    popq %rbp
    ret
    .seh_endproc

    .globl lf_chain_c, lf_at_chain
    .def lf_chain_c; .scl 2; .type 32; .endef
    .seh_proc lf_chain_c
lf_chain_c:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    xorl %eax, %eax
lf_at_chain:
    movl $1, (%rax)
    popq %rbp
    ret
    .seh_endproc

# --- presented prefetches ------------------------------------------------------------
#
# lf_pf_<name>(): leaves of the same shape: a ud2 at lf_pf_<name>_trap, the
# prefetch instruction at trap + 2, then ret. A handler of this library
# turns the ud2 into an access violation presented at the prefetch; rax and
# r8 hold a readable address for the prefetches that do run. The names are
# the rows of LF_PREFETCH_VARIANTS in snippets.h.

    .macro LF_PREFETCH name, bytes:vararg
    .globl lf_pf_\name, lf_pf_\name\()_trap
    .def lf_pf_\name; .scl 2; .type 32; .endef
    .seh_proc lf_pf_\name
lf_pf_\name:
    .seh_endprologue
    movq %rsp, %rax
    movq %rsp, %r8
lf_pf_\name\()_trap:
    ud2
    .byte \bytes
    ret
    .seh_endproc
    .endm
    LF_PREFETCH t0,  0x0f,0x18,0x08
    LF_PREFETCH nta, 0x0f,0x18,0x00
    LF_PREFETCH w,   0x0f,0x0d,0x08
    LF_PREFETCH p66, 0x66,0x0f,0x18,0x08
    LF_PREFETCH pf3, 0xf3,0x0f,0x18,0x08
    LF_PREFETCH p12, 0x2e,0x3e,0x26,0x36,0x64,0x65,0x66,0x67,0xf2,0xf3,0x66,0x66,0x0f,0x18,0x08
    LF_PREFETCH rex, 0x41,0x0f,0x18,0x08
    LF_PREFETCH p15, 0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x0f,0x18,0x08

# --- constants -----------------------------------------------------------------------

    .section .rdata,"dr"
    .balign 8
lf_zero:      .double 0.0
lf_one:       .double 1.0
lf_two:       .double 2.0
lf_three:     .double 3.0
lf_minus_one: .double -1.0
lf_dbl_max:   .quad 0x7fefffffffffffff
lf_dbl_min:   .quad 0x0010000000000000

    .data
    .balign 8
lf_scratch:   .quad 0
