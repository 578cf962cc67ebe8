// The machine code of snippets.S, and the data it reads and writes. The
// register and stack contract of each snippet is written beside it there.
#pragma once

#include <stdint.h>

extern "C" {

// --- the entry (setuplib.cpp) ---
// The floating-point words as Vq7Setup found them, stored by its first
// instructions; then it jumps to setup_body.
extern uint16_t entry_x87_cw;
extern uint16_t entry_x87_sw;
extern uint32_t entry_mxcsr;
int32_t setup_body(int32_t* flag, const char* argument);

// --- the odd state at the launcher's entry (hooks.cpp) ---
// odd_fp_stub calls odd_fp_restore_entry, loads odd_x87_cw and odd_mxcsr
// (with pending flags made from odd_zero and odd_three), reads the words
// back into odd_seen_* and jumps to odd_entry.
extern uint16_t odd_x87_cw;
extern uint32_t odd_mxcsr;
extern double odd_zero;
extern double odd_three;
extern void* odd_entry;
extern uint16_t odd_seen_cw;
extern uint16_t odd_seen_sw;
extern uint32_t odd_seen_mxcsr;
void odd_fp_stub();
void odd_fp_restore_entry();

// --- frames ---
// Calls target(arg) under a standard frame F with [F] = outer and [F+8] the
// return into the caller; rbp = F during the call.
void lf_call_in_frame(void (*target)(uintptr_t), uint64_t outer, uintptr_t arg);
// The same, with lf_frame_handler (faults.cpp) as the handler of the frame.
void lf_guarded_call(void (*target)(uintptr_t), uint64_t outer, uintptr_t arg);
// rbp = frame and a jump to the faulting leaf target; never comes back.
void lf_fault_rbp(uint64_t frame, void (*target)(uintptr_t));
// rbp = frame, rax = 0, ecx = 0, a jump to slot; never comes back.
void lf_fault_slot(uint64_t frame, const uint8_t* slot);

// Slot i of each table faults at lf_slots_* + 8 * i: 16 access violations,
// 8 integer divisions by zero.
extern const uint8_t lf_slots_av[], lf_slots_idiv0[];
const int kAvSlots = 16;
const int kIdiv0Slots = 8;

// --- leaves that fault at their lf_at_* label ---
void lf_do_av(uintptr_t);
void lf_do_ud2(uintptr_t);
void lf_do_hlt(uintptr_t);
void lf_do_idiv0(uintptr_t);
void lf_do_sse_div0(uintptr_t);
void lf_do_x87_div0(uintptr_t);
void lf_do_sse_nan(uintptr_t);
void lf_do_sse_sqrt(uintptr_t);
void lf_do_x87_nan(uintptr_t);
void lf_do_x87_sqrt(uintptr_t);
void lf_do_sse_overflow(uintptr_t);
void lf_do_x87_overflow(uintptr_t);
void lf_do_null_call(uintptr_t);
void lf_do_jump_unmapped(uintptr_t);  // faults at 0x100
void lf_do_recurse(uintptr_t);
void lf_do_long_prefetch(uintptr_t);
void lf_do_trap_av(uintptr_t);  // with the trap flag set
extern const uint8_t lf_at_av[], lf_at_ud2[], lf_at_hlt[], lf_at_idiv0[], lf_at_sse_div0[], lf_at_x87_div0[],
    lf_at_sse_nan[], lf_at_sse_sqrt[], lf_at_x87_nan[], lf_at_x87_sqrt[], lf_at_sse_overflow[], lf_at_x87_overflow[],
    lf_at_null_call[], lf_at_recurse[], lf_at_long_prefetch[], lf_at_trap_av[];

// --- exceptions that go on past the launcher ---
void lf_do_breakpoint(uintptr_t);   // int3 at lf_at_breakpoint
void lf_do_single_step(uintptr_t);  // a single step at lf_after_step
extern const uint8_t lf_at_breakpoint[], lf_after_breakpoint[], lf_after_step[];

// --- masked floating-point exceptions and the state words ---
void lf_do_sse_underflow(uintptr_t out);
void lf_do_sse_inexact(uintptr_t out);
void lf_do_x87_underflow(uintptr_t out);
void lf_x87_leave_pending();
uint16_t lf_x87_status();
uint16_t lf_x87_control();
uint32_t lf_mxcsr();

// --- a known chain of standard frames ---
// rbp = outer, then lf_chain_a, lf_chain_b, lf_chain_c, which faults at
// lf_at_chain; lf_ret_* are the return addresses.
void lf_chain_start(uint64_t outer);
extern const uint8_t lf_at_chain[], lf_ret_start[], lf_ret_a[], lf_ret_b[];

// --- presented prefetches ---
// Each a ud2 at lf_pf_<v>_trap with the prefetch at trap + 2.
#define LF_PREFETCH_VARIANTS(X) X(t0) X(nta) X(w) X(p66) X(pf3) X(p12) X(rex) X(p15)
#define LF_DECLARE(v) \
    void lf_pf_##v(); \
    extern const uint8_t lf_pf_##v##_trap[];
LF_PREFETCH_VARIANTS(LF_DECLARE)
#undef LF_DECLARE
}
