// Fault modes of the test setup library: each one raises a fault or an
// exception of a chosen kind inside Vq7Setup (or on a thread of its own) and
// records, before it faults, what the test needs to check the report: the
// exact address of the faulting instruction, the frames it set up, the
// handlers that ran.
//
// The faulting instructions are written in assembly, each behind a global
// label, so the address the report must name is known exactly and no
// compiler can move, merge or drop them.
//
// Frames. The launcher's C++ leaves rbp alone, but this library's code may
// not; so the modes do not rely on rbp as they find it. They rebuild the
// link from their own frames to the launcher's: the stack slot holding the
// return into the launcher (after its call through the import of Vq7Setup)
// is found above the current stack pointer, and the word below it is made
// to point at the main sequence's frame, exactly as a standard prologue of
// Vq7Setup would have left it. A chain that reaches that slot therefore
// ends with the return into the main sequence and then the return into the
// entry routine. The word is put back when a mode returns.

#include <stdint.h>
#include <string.h>
#include <windows.h>

#include "setuplib.h"

// ---------------------------------------------------------------------------
// Assembly: the faulting instructions and the frame helpers.

extern "C" {
// lf_call_in_frame(target, outer, arg): calls target(arg) under a standard
// frame F of its own whose caller word [F] is `outer` and whose [F+8] is
// the return into the caller; rbp = F during the call.
void lf_call_in_frame(void (*target)(uintptr_t), uint64_t outer, uintptr_t arg);
// lf_fault_rbp(frame, target): sets rbp = frame and jumps to the leaf
// `target`, which faults; never comes back.
void lf_fault_rbp(uint64_t frame, void (*target)(uintptr_t));

// Leaves: each faults at its lf_at_* label (the continuing ones return).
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
void lf_do_jump_unmapped(uintptr_t);
void lf_do_recurse(uintptr_t);
void lf_do_breakpoint(uintptr_t);
void lf_do_single_step(uintptr_t);
void lf_do_long_prefetch(uintptr_t);
void lf_do_pile_up(uintptr_t);
void lf_do_sse_underflow(uintptr_t out);
void lf_do_sse_inexact(uintptr_t out);
void lf_do_x87_underflow(uintptr_t out);
void lf_x87_leave_pending();
uint16_t lf_x87_status();
uint16_t lf_x87_control();
uint32_t lf_mxcsr();

extern const uint8_t lf_at_av[], lf_at_ud2[], lf_at_hlt[], lf_at_idiv0[], lf_at_sse_div0[],
    lf_at_x87_div0[], lf_at_sse_nan[], lf_at_sse_sqrt[], lf_at_x87_nan[], lf_at_x87_sqrt[],
    lf_at_sse_overflow[], lf_at_x87_overflow[], lf_at_null_call[], lf_at_recurse[], lf_after_breakpoint[],
    lf_at_breakpoint[], lf_after_step[], lf_at_long_prefetch[], lf_at_pile[];

// Slot tables: slot i of each table faults at its own address,
// lf_slots_* + 8 * i, so the address names the thread (or the round of
// pile_up) that faulted. rax and ecx are set by lf_fault_slot. 16 slots of
// access violations, 8 of divisions.
extern const uint8_t lf_slots_av[], lf_slots_idiv0[];
// lf_fault_slot(frame, slot): rbp = frame, rax = 0, ecx = 0, jump to slot.
void lf_fault_slot(uint64_t frame, const uint8_t* slot);

// A known chain of standard frames: lf_chain_start(outer) sets rbp = outer
// and calls lf_chain_a, which calls lf_chain_b, which calls lf_chain_c,
// which faults at lf_at_chain. lf_ret_* are the return addresses.
void lf_chain_start(uint64_t outer);
extern const uint8_t lf_at_chain[], lf_ret_start[], lf_ret_a[], lf_ret_b[];

// lf_guarded_call(target, outer, arg): lf_call_in_frame inside a function
// whose unwind information names lf_frame_handler as its exception handler.
void lf_guarded_call(void (*target)(uintptr_t), uint64_t outer, uintptr_t arg);

// Prefetch instructions, each just behind a ud2 that a handler of this
// library turns into an access violation at the prefetch (lf_pf_*_trap + 2).
#define LF_PREFETCH_VARIANTS(X) X(t0) X(nta) X(w) X(p66) X(pf3) X(p12) X(rex) X(p15)
#define LF_DECLARE(v) void lf_pf_##v(); extern const uint8_t lf_pf_##v##_trap[];
LF_PREFETCH_VARIANTS(LF_DECLARE)
#undef LF_DECLARE
}

asm(R"(
    .text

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

    .globl lf_fault_rbp
lf_fault_rbp:
    movq %rcx, %rbp
    jmp *%rdx

    .globl lf_fault_slot
lf_fault_slot:
    movq %rcx, %rbp
    xorl %eax, %eax
    xorl %ecx, %ecx
    jmp *%rdx

    .globl lf_do_av, lf_at_av
lf_do_av:
    xorl %eax, %eax
lf_at_av:
    movl $1, (%rax)
    ret

    .globl lf_do_ud2, lf_at_ud2
lf_do_ud2:
lf_at_ud2:
    ud2
    ret

    .globl lf_do_hlt, lf_at_hlt
lf_do_hlt:
lf_at_hlt:
    hlt
    ret

    .globl lf_do_idiv0, lf_at_idiv0
lf_do_idiv0:
    xorl %ecx, %ecx
    movl $1, %eax
    cltd
lf_at_idiv0:
    idivl %ecx
    ret

    .globl lf_do_sse_div0, lf_at_sse_div0
lf_do_sse_div0:
    movsd lf_one(%rip), %xmm0
    xorpd %xmm1, %xmm1
lf_at_sse_div0:
    divsd %xmm1, %xmm0
    ret

    .globl lf_do_x87_div0, lf_at_x87_div0
lf_do_x87_div0:
    fld1
    fdivl lf_zero(%rip)             # pending until the next waiting instruction
lf_at_x87_div0:
    fwait
    fstp %st(0)
    ret

    .globl lf_do_sse_nan, lf_at_sse_nan
lf_do_sse_nan:
    xorpd %xmm0, %xmm0
lf_at_sse_nan:
    divsd %xmm0, %xmm0
    ret

    .globl lf_do_sse_sqrt, lf_at_sse_sqrt
lf_do_sse_sqrt:
    movsd lf_minus_one(%rip), %xmm0
lf_at_sse_sqrt:
    sqrtsd %xmm0, %xmm0
    ret

    .globl lf_do_x87_nan, lf_at_x87_nan
lf_do_x87_nan:
    fldz
    fdivl lf_zero(%rip)
lf_at_x87_nan:
    fwait
    fstp %st(0)
    ret

    .globl lf_do_x87_sqrt, lf_at_x87_sqrt
lf_do_x87_sqrt:
    fldl lf_minus_one(%rip)
    fsqrt
lf_at_x87_sqrt:
    fwait
    fstp %st(0)
    ret

    .globl lf_do_sse_overflow, lf_at_sse_overflow
lf_do_sse_overflow:
    movsd lf_dbl_max(%rip), %xmm0
lf_at_sse_overflow:
    mulsd lf_two(%rip), %xmm0
    ret

    # The product fits the 64-bit significand's exponent range; only the
    # store as a double overflows, and the trap waits for the fwait.
    .globl lf_do_x87_overflow, lf_at_x87_overflow
lf_do_x87_overflow:
    fldl lf_dbl_max(%rip)
    fmull lf_two(%rip)
    fstpl lf_scratch(%rip)
lf_at_x87_overflow:
    fwait
    ret

    .globl lf_do_sse_underflow
lf_do_sse_underflow:
    movsd lf_dbl_min(%rip), %xmm0
    mulsd lf_dbl_min(%rip), %xmm0
    movsd %xmm0, (%rcx)
    ret

    .globl lf_do_sse_inexact
lf_do_sse_inexact:
    movsd lf_one(%rip), %xmm0
    divsd lf_three(%rip), %xmm0
    movsd %xmm0, (%rcx)
    ret

    .globl lf_do_x87_underflow
lf_do_x87_underflow:
    fldl lf_dbl_min(%rip)
    fmull lf_dbl_min(%rip)
    fstpl (%rcx)
    fwait
    ret

    # 1/0 with the zero-divide trap unmasked, and no waiting instruction
    # after it: the exception stays pending in the status word.
    .globl lf_x87_leave_pending
lf_x87_leave_pending:
    fld1
    fdivl lf_zero(%rip)
    ret

    .globl lf_x87_status, lf_x87_control, lf_mxcsr
lf_x87_status:
    fnstsw %ax
    ret
lf_x87_control:
    subq $8, %rsp
    fnstcw (%rsp)
    movzwl (%rsp), %eax
    addq $8, %rsp
    ret
lf_mxcsr:
    subq $8, %rsp
    stmxcsr (%rsp)
    movl (%rsp), %eax
    addq $8, %rsp
    ret

    # Address 0x100 lies in the lowest pages, which are never mapped.
    .globl lf_do_jump_unmapped
lf_do_jump_unmapped:
    movl $0x100, %eax
    jmp *%rax

    .globl lf_do_null_call, lf_at_null_call
lf_do_null_call:
    xorl %eax, %eax
lf_at_null_call:
    call *%rax
    ret

    # Every level touches the word its call will push, one page below the
    # previous level's, so the overflow always comes at lf_at_recurse.
    # rbp is left as it was: the report's chain stays the caller's.
    .globl lf_do_recurse, lf_at_recurse
lf_do_recurse:
    subq $4088, %rsp
lf_at_recurse:
    movq $0, -8(%rsp)
    call lf_do_recurse
    addq $4088, %rsp
    ret

    .globl lf_do_breakpoint, lf_at_breakpoint, lf_after_breakpoint
lf_do_breakpoint:
lf_at_breakpoint:
    int3
lf_after_breakpoint:
    ret

    # The trap flag takes effect after the instruction that follows popf.
    .globl lf_do_single_step, lf_after_step
lf_do_single_step:
    pushfq
    orq $0x100, (%rsp)
    popfq
    nop
lf_after_step:
    ret

    # Thirteen operand-size prefixes make this prefetch 16 bytes long, one
    # more than an instruction may have: the processor refuses it every
    # time it is tried.
    .globl lf_do_long_prefetch, lf_at_long_prefetch
lf_do_long_prefetch:
    movq %rsp, %rax
lf_at_long_prefetch:
    .byte 0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66
    .byte 0x0f,0x18,0x08
    ret

    # The access violation runs with the trap flag set: each time the
    # launcher sends the thread to its resumption routine, a single step
    # stops it there, before it took its entry, and a handler of this library
    # sends it back here (see pile_up).
    .globl lf_do_pile_up, lf_at_pile
lf_do_pile_up:
    xorl %eax, %eax
    pushfq
    orq $0x100, (%rsp)
    popfq
lf_at_pile:
    movl $1, (%rax)
    ret

    .balign 8
    .globl lf_slots_av
lf_slots_av:
    .rept 16
    .balign 8
    movl $1, (%rax)
    int3
    .endr

    .balign 8
    .globl lf_slots_idiv0
lf_slots_idiv0:
    .rept 8
    .balign 8
    idivl %ecx
    int3
    .endr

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

    # lf_call_in_frame again, under a handler of its own.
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

    # Presented prefetches: ud2, then the prefetch at trap + 2, then ret.
    # rax holds a readable address for the prefetches that do run.
    .macro LF_PREFETCH name, bytes:vararg
    .globl lf_pf_\name, lf_pf_\name\()_trap
lf_pf_\name:
    movq %rsp, %rax
    movq %rsp, %r8
lf_pf_\name\()_trap:
    ud2
    .byte \bytes
    ret
    .endm
    LF_PREFETCH t0,  0x0f,0x18,0x08
    LF_PREFETCH nta, 0x0f,0x18,0x00
    LF_PREFETCH w,   0x0f,0x0d,0x08
    LF_PREFETCH p66, 0x66,0x0f,0x18,0x08
    LF_PREFETCH pf3, 0xf3,0x0f,0x18,0x08
    LF_PREFETCH p12, 0x2e,0x3e,0x26,0x36,0x64,0x65,0x66,0x67,0xf2,0xf3,0x66,0x66,0x0f,0x18,0x08
    LF_PREFETCH rex, 0x41,0x0f,0x18,0x08
    LF_PREFETCH p15, 0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x66,0x0f,0x18,0x08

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
    .text
)");

namespace {

// ---------------------------------------------------------------------------
// Recording.

void hex16(uint64_t value, char* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 15; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    out[16] = 0;
}

void record_hex(const char* key, uint64_t value) {
    char text[17];
    hex16(value, text);
    lt_record(key, "%s", text);
}

void record_address(const char* key, const void* address) {
    record_hex(key, reinterpret_cast<uint64_t>(address));
}

bool env_is(const char* name, const char* value) {
    const char* v = lt_env(name);
    return v != nullptr && strcmp(v, value) == 0;
}

// ---------------------------------------------------------------------------
// The launcher's image and its frames.

struct LauncherFrames {
    uint64_t* return_slot;  // holds the return into the main sequence
    uint64_t main_frame;    // the main sequence's frame: [F] 0, [F+8] into the entry routine
    uint64_t saved_word;    // the word below return_slot as it was
    bool found;
};

IMAGE_NT_HEADERS64* nt_headers(uint8_t* base) {
    return reinterpret_cast<IMAGE_NT_HEADERS64*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

// The import slot through which the launcher calls Vq7Setup.
uint64_t* vq7_import_slot(uint8_t* base) {
    const IMAGE_DATA_DIRECTORY dir = nt_headers(base)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
        if (lstrcmpiA(reinterpret_cast<char*>(base + d->Name), "wn_ek719.dll") != 0) continue;
        auto names = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + d->OriginalFirstThunk);
        auto slots = reinterpret_cast<uint64_t*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (names->u1.Ordinal & IMAGE_ORDINAL_FLAG64) continue;
            auto by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<char*>(by_name->Name), "Vq7Setup") == 0) return slots;
        }
    }
    return nullptr;
}

int32_t read_i32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Return into the main sequence: just after `call *slot(%rip)` (FF 15).
uint64_t find_return_into_main(uint8_t* base) {
    const uint64_t* slot = vq7_import_slot(base);
    if (slot == nullptr) return 0;
    IMAGE_NT_HEADERS64* nt = nt_headers(base);
    IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (unsigned s = 0; s < nt->FileHeader.NumberOfSections; ++s, ++section) {
        if (!(section->Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
        uint8_t* p = base + section->VirtualAddress;
        uint8_t* end = p + section->Misc.VirtualSize;
        for (; p + 6 <= end; ++p) {
            if (p[0] == 0xFF && p[1] == 0x15 && p + 6 + read_i32(p + 2) == reinterpret_cast<const uint8_t*>(slot))
                return reinterpret_cast<uint64_t>(p + 6);
        }
    }
    return 0;
}

// Return into the entry routine: just after its call of the function that
// opens the standard frame (push rbp; mov rsp, rbp).
uint64_t find_return_into_entry(uint8_t* base) {
    uint8_t* p = base + nt_headers(base)->OptionalHeader.AddressOfEntryPoint;
    for (int i = 0; i < 128; ++i, ++p) {
        if (p[0] != 0xE8) continue;
        const uint8_t* target = p + 5 + read_i32(p + 1);
        if (target[0] == 0x55 && target[1] == 0x48 && target[2] == 0x89 && target[3] == 0xE5)
            return reinterpret_cast<uint64_t>(p + 5);
    }
    return 0;
}

// The top of this thread's stack (NT_TIB.StackBase).
uint64_t stack_base() {
    uint64_t base;
    asm("movq %%gs:8, %0" : "=r"(base));
    return base;
}

uint64_t* find_word_above(uint64_t* from, uint64_t value) {
    uint64_t* top = reinterpret_cast<uint64_t*>(stack_base());
    for (uint64_t* p = from; p < top; ++p) {
        if (*p == value) return p;
    }
    return nullptr;
}

void record_images() {
    uint8_t* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
    record_address("launcher_base", base);
    record_hex("launcher_size", nt_headers(base)->OptionalHeader.SizeOfImage);
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&record_images), &self);
    record_address("library_base", self);
    record_hex("library_size", nt_headers(reinterpret_cast<uint8_t*>(self))->OptionalHeader.SizeOfImage);
}

// Links the word below the return slot to the main sequence's frame (main
// thread, inside Vq7Setup only). The caller puts the word back with
// unlink_launcher_frames when it returns.
__attribute__((noinline)) LauncherFrames link_launcher_frames() {
    LauncherFrames frames{};
    uint8_t* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
    const uint64_t into_main = find_return_into_main(base);
    const uint64_t into_entry = find_return_into_entry(base);
    record_hex("ret_main", into_main);
    record_hex("ret_entry", into_entry);
    uint64_t here;
    asm volatile("movq %%rsp, %0" : "=r"(here));
    uint64_t* slot = into_main ? find_word_above(reinterpret_cast<uint64_t*>(here), into_main) : nullptr;
    uint64_t* entry_slot = (slot && into_entry) ? find_word_above(slot + 1, into_entry) : nullptr;
    if (slot == nullptr || entry_slot == nullptr || entry_slot[-1] != 0) {
        lt_record("launcher_frames", "not found");
        return frames;
    }
    frames.return_slot = slot;
    frames.main_frame = reinterpret_cast<uint64_t>(entry_slot - 1);
    frames.saved_word = slot[-1];
    frames.found = true;
    slot[-1] = frames.main_frame;
    return frames;
}

void unlink_launcher_frames(const LauncherFrames& frames) {
    if (frames.found) frames.return_slot[-1] = frames.saved_word;
}

uint64_t outer_frame(const LauncherFrames& frames) {
    return frames.found ? reinterpret_cast<uint64_t>(frames.return_slot - 1) : 0;
}

// ---------------------------------------------------------------------------
// Release of the argument copy: seen at the launcher's HeapFree (its
// memory management hands blocks back to the heap only at the end of the
// run, and the copy reaches the heap only if the cleanup released it).

using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
HeapFreeFn real_heap_free = nullptr;
const char* watched_argument = nullptr;

BOOL WINAPI watching_heap_free(HANDLE heap, DWORD flags, LPVOID block) {
    const uint8_t* start = static_cast<const uint8_t*>(block);
    const SIZE_T size = HeapSize(heap, 0, block);
    const uint8_t* argument = reinterpret_cast<const uint8_t*>(watched_argument);
    if (size != static_cast<SIZE_T>(-1) && argument >= start && argument < start + size)
        lt_record("argument_released", "1");
    return real_heap_free(heap, flags, block);
}

void watch_argument_release(const char* argument) {
    watched_argument = argument;
    void* original = lt_hook_import(GetModuleHandleA(nullptr), "kernel32.dll", "HeapFree",
                                    reinterpret_cast<void*>(&watching_heap_free));
    if (original == nullptr) {
        lt_record("heap_free_hook", "missing");
        return;
    }
    real_heap_free = reinterpret_cast<HeapFreeFn>(original);
}

// ---------------------------------------------------------------------------
// The plain faults inside the setup routine.

struct LeafFault {
    const char* kind;
    void (*run)(uintptr_t);
    const uint8_t* at;  // the faulting instruction
};

const LeafFault kLeafFaults[] = {
    {"av", lf_do_av, lf_at_av},
    {"ud2", lf_do_ud2, lf_at_ud2},
    {"hlt", lf_do_hlt, lf_at_hlt},
    {"idiv0", lf_do_idiv0, lf_at_idiv0},
    {"sse_div0", lf_do_sse_div0, lf_at_sse_div0},
    {"x87_div0", lf_do_x87_div0, lf_at_x87_div0},
    {"sse_nan", lf_do_sse_nan, lf_at_sse_nan},
    {"sse_sqrt", lf_do_sse_sqrt, lf_at_sse_sqrt},
    {"x87_nan", lf_do_x87_nan, lf_at_x87_nan},
    {"x87_sqrt", lf_do_x87_sqrt, lf_at_x87_sqrt},
    {"sse_overflow", lf_do_sse_overflow, lf_at_sse_overflow},
    {"x87_overflow", lf_do_x87_overflow, lf_at_x87_overflow},
    {"null_call", lf_do_null_call, lf_at_null_call},
    {"jump_unmapped", lf_do_jump_unmapped, reinterpret_cast<const uint8_t*>(0x100)},
    {"stack_overflow", lf_do_recurse, lf_at_recurse},
    {"long_prefetch", lf_do_long_prefetch, lf_at_long_prefetch},
};

const LeafFault* leaf_fault(const char* kind) {
    for (const LeafFault& f : kLeafFaults) {
        if (kind != nullptr && strcmp(kind, f.kind) == 0) return &f;
    }
    return nullptr;
}

// LT_X87_PENDING=1 leaves an x87 zero-divide pending before the fault, so
// the state seen at the library's unload shows whether the launcher cleared
// it.
void maybe_leave_x87_pending() {
    if (env_is("LT_X87_PENDING", "1")) lf_x87_leave_pending();
}

// LT_TRACE=1: a handler ahead of the launcher's records the first few
// exceptions as the platform presents them (code, rip, access type, target).
volatile LONG traced = 0;

LONG CALLBACK trace_handler(EXCEPTION_POINTERS* info) {
    if (InterlockedIncrement(&traced) <= 4) {
        const EXCEPTION_RECORD* record = info->ExceptionRecord;
        char line[80];
        wsprintfA(line, "%08lX %08lX%08lX %lu %08lX%08lX", record->ExceptionCode,
                  static_cast<DWORD>(info->ContextRecord->Rip >> 32), static_cast<DWORD>(info->ContextRecord->Rip),
                  static_cast<DWORD>(record->NumberParameters >= 1 ? record->ExceptionInformation[0] : 0),
                  static_cast<DWORD>(record->NumberParameters >= 2 ? record->ExceptionInformation[1] >> 32 : 0),
                  static_cast<DWORD>(record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0));
        lt_record("seen", "%s", line);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int32_t run_leaf(const char* kind, const char* argument) {
    const LeafFault* fault = leaf_fault(kind);
    if (fault == nullptr) {
        lt_record("unknown_kind", "%s", kind ? kind : "");
        return -1;
    }
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    record_address("fault_at", fault->at);
    if (env_is("LT_TRACE", "1")) AddVectoredExceptionHandler(1, trace_handler);
    maybe_leave_x87_pending();
    lf_call_in_frame(fault->run, outer_frame(frames), 0);
    unlink_launcher_frames(frames);
    return 1;
}

#define LEAF_MODE(kind) \
    {kind, [](int32_t*, const char* argument) -> int32_t { return run_leaf(kind, argument); }}

// Masked exceptions: the call goes on; the result and the flags they left.
int32_t fp_continue(void (*run)(uintptr_t)) {
    double result = -1.0;
    run(reinterpret_cast<uintptr_t>(&result));
    uint64_t bits;
    memcpy(&bits, &result, 8);
    record_hex("result", bits);
    record_hex("fp_mxcsr", lf_mxcsr());
    record_hex("fp_x87_status", lf_x87_status());
    return 1;
}

// ---------------------------------------------------------------------------
// Software exceptions. LT_CODE: the code, in hex.

uint32_t env_code() { return static_cast<uint32_t>(lt_env_int("LT_CODE", 0xE0000001)); }

void raise_code(uintptr_t code) { RaiseException(static_cast<DWORD>(code), 0, 0, nullptr); }

// lstrlenA guards its own reads: the exception must reach the launcher first.
void service_fault(uintptr_t) { lt_record("service_result", "%d", lstrlenA(reinterpret_cast<const char*>(16))); }

void guarded_av(uintptr_t) {
    record_address("fault_at", lf_at_av);
    lf_do_av(0);
}

int32_t run_guarded(void (*target)(uintptr_t), uintptr_t arg, const char* argument) {
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    lf_guarded_call(target, outer_frame(frames), arg);
    unlink_launcher_frames(frames);
    return 1;
}

}  // namespace

// The handler that stands ready to catch everything raised inside
// lf_guarded_call. For errors the launcher must end the run before it is
// asked; below error severity it is asked and continues.
extern "C" EXCEPTION_DISPOSITION lf_frame_handler(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    record_hex("frame_handler_code", record->ExceptionCode);
    if (context->Rip == reinterpret_cast<DWORD64>(lf_at_av)) context->Rip += 6;  // past movl $1, (%rax)
    return ExceptionContinueExecution;
}

namespace {

// ---------------------------------------------------------------------------
// Codes below error severity: a handler of this library behind the
// launcher's takes them and the call goes on.

uint8_t* guard_page = nullptr;
volatile LONG behind_calls = 0;

LONG CALLBACK behind_handler(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    InterlockedIncrement(&behind_calls);
    switch (record->ExceptionCode) {
        case STATUS_BREAKPOINT:
            record_hex("behind_code", record->ExceptionCode);
            record_hex("behind_address", reinterpret_cast<uint64_t>(record->ExceptionAddress));
            context->Rip = reinterpret_cast<DWORD64>(lf_after_breakpoint);
            return EXCEPTION_CONTINUE_EXECUTION;
        case STATUS_SINGLE_STEP:
            record_hex("behind_code", record->ExceptionCode);
            record_hex("behind_rip", context->Rip);
            context->EFlags &= ~0x100u;
            return EXCEPTION_CONTINUE_EXECUTION;
        case STATUS_GUARD_PAGE_VIOLATION:
            record_hex("behind_code", record->ExceptionCode);
            record_hex("behind_target", record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0);
            return EXCEPTION_CONTINUE_EXECUTION;  // the guard is gone: the write goes through
        default:
            return EXCEPTION_CONTINUE_SEARCH;
    }
}

void touch_guard_page(uintptr_t) { guard_page[8] = 1; }

int32_t run_passed_on(const char* kind) {
    record_images();
    const LauncherFrames frames = link_launcher_frames();
    void* handler = AddVectoredExceptionHandler(0, behind_handler);
    if (strcmp(kind, "breakpoint") == 0) {
        record_address("fault_at", lf_at_breakpoint);
        lf_call_in_frame(lf_do_breakpoint, outer_frame(frames), 0);
    } else if (strcmp(kind, "single_step") == 0) {
        record_address("step_after", lf_after_step);
        lf_call_in_frame(lf_do_single_step, outer_frame(frames), 0);
    } else {
        guard_page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE,
                                                        PAGE_READWRITE | PAGE_GUARD));
        record_address("guard_target", guard_page + 8);
        lf_call_in_frame(touch_guard_page, outer_frame(frames), 0);
        record_hex("guard_written", guard_page[8]);
    }
    RemoveVectoredExceptionHandler(handler);
    unlink_launcher_frames(frames);
    lt_record("behind_calls", "%ld", behind_calls);
    return 1;
}

// ---------------------------------------------------------------------------
// Prefetch: a handler of this library ahead of the launcher's turns its own
// ud2 into an access violation (a read) at the prefetch just behind it.

struct PrefetchVariant {
    const char* name;
    void (*run)();
    const uint8_t* trap;
    const uint8_t* presented_at;  // null: the prefetch at trap + 2
};

// "unreadable" presents the access violation at an address in the lowest
// pages, which are never mapped: no instruction there can be read.
#define LF_VARIANT_ROW(v) {#v, lf_pf_##v, lf_pf_##v##_trap, nullptr},
const PrefetchVariant kPrefetchVariants[] = {
    LF_PREFETCH_VARIANTS(LF_VARIANT_ROW)
    {"unreadable", lf_pf_t0, lf_pf_t0_trap, reinterpret_cast<const uint8_t*>(0x100)},
};
#undef LF_VARIANT_ROW

const uint8_t* presented_at(const PrefetchVariant& v) { return v.presented_at ? v.presented_at : v.trap + 2; }

const PrefetchVariant* current_variant = nullptr;
volatile LONG presented = 0;

LONG CALLBACK ahead_handler(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    if (current_variant == nullptr || record->ExceptionCode != STATUS_ILLEGAL_INSTRUCTION ||
        context->Rip != reinterpret_cast<DWORD64>(current_variant->trap))
        return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&presented);
    context->Rip = reinterpret_cast<DWORD64>(presented_at(*current_variant));
    record->ExceptionCode = STATUS_ACCESS_VIOLATION;
    record->ExceptionAddress = reinterpret_cast<void*>(context->Rip);
    record->NumberParameters = 2;
    record->ExceptionInformation[0] = 0;  // a read
    record->ExceptionInformation[1] = 0;
    return EXCEPTION_CONTINUE_SEARCH;
}

int32_t run_prefetch(const char* argument) {
    const char* name = lt_env("LT_VARIANT");
    for (const PrefetchVariant& v : kPrefetchVariants) {
        if (name != nullptr && strcmp(name, v.name) == 0) current_variant = &v;
    }
    if (current_variant == nullptr) {
        lt_record("unknown_variant", "%s", name ? name : "");
        return -1;
    }
    record_images();
    watch_argument_release(argument);
    record_address("fault_at", presented_at(*current_variant));
    void* handler = AddVectoredExceptionHandler(1, ahead_handler);
    const int64_t repeat = lt_env_int("LT_REPEAT", 1);
    for (int64_t i = 0; i < repeat; ++i) current_variant->run();
    RemoveVectoredExceptionHandler(handler);
    lt_record("presented", "%ld", presented);
    // Then a real fault: it must still find a free table and its own entry.
    if (env_is("LT_THEN", "av")) {
        record_address("then_at", lf_at_av);
        lf_do_av(0);
    }
    return 1;
}

// A fetch from a readable page that is not executable, holding prefetch bytes.
int32_t run_exec_prefetch(const char* argument) {
    uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    const uint8_t bytes[] = {0x0F, 0x18, 0x08, 0xC3};
    memcpy(page, bytes, sizeof bytes);
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    record_address("fault_at", page);
    lf_call_in_frame(reinterpret_cast<void (*)(uintptr_t)>(page), outer_frame(frames), 0);
    unlink_launcher_frames(frames);
    return 1;
}

// ---------------------------------------------------------------------------
// A 17th fault while 16 are pending (see lf_do_pile_up): a handler behind
// the launcher's sees the single steps, each stopping the thread at the
// start of the launcher's resumption routine, and sends the thread to fault
// again, round k at access-violation slot k - 1. Each round adds a pending
// entry; the launcher must pass the 17th access violation (at slot 15) on,
// so this handler sees it. It then lets the resumption routine go on from
// where the last step stopped it; the newest entry is the 16th (slot 14).

volatile LONG pile_steps = 0;
DWORD64 pile_resume_rip = 0;

LONG CALLBACK pile_handler(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    if (record->ExceptionCode == STATUS_SINGLE_STEP) {
        const LONG steps = InterlockedIncrement(&pile_steps);
        pile_resume_rip = context->Rip;
        if (steps > 16) {  // the launcher never passed one on: stop here
            context->EFlags &= ~0x100u;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        context->Rip = reinterpret_cast<DWORD64>(lf_slots_av + 8 * (steps - 1));
        context->Rax = 0;
        context->EFlags |= 0x100u;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == STATUS_ACCESS_VIOLATION && pile_steps > 0) {
        lt_record("passed_on_after_steps", "%ld", pile_steps);
        record_hex("passed_on_at", context->Rip);
        context->EFlags &= ~0x100u;
        context->Rip = pile_resume_rip;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int32_t run_pile_up(const char* argument) {
    record_images();
    watch_argument_release(argument);
    const LauncherFrames frames = link_launcher_frames();
    record_address("first_at", lf_at_pile);
    record_address("newest_at", lf_slots_av + 8 * 14);
    record_address("seventeenth_at", lf_slots_av + 8 * 15);
    AddVectoredExceptionHandler(0, pile_handler);
    lf_call_in_frame(lf_do_pile_up, outer_frame(frames), 0);
    unlink_launcher_frames(frames);
    return 1;
}

// ---------------------------------------------------------------------------
// A thread whose stack selector differs from the main thread's: a handler
// ahead of the launcher's changes SegSs in the context, the launcher must
// leave the exception alone, a handler behind it takes it.

uint16_t real_ss = 0;

LONG CALLBACK ss_ahead(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == STATUS_ACCESS_VIOLATION &&
        info->ContextRecord->Rip == reinterpret_cast<DWORD64>(lf_at_av)) {
        real_ss = info->ContextRecord->SegSs;
        info->ContextRecord->SegSs = static_cast<WORD>(real_ss + 0x10);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG CALLBACK ss_behind(EXCEPTION_POINTERS* info) {
    CONTEXT* context = info->ContextRecord;
    if (info->ExceptionRecord->ExceptionCode != STATUS_ACCESS_VIOLATION ||
        context->Rip != reinterpret_cast<DWORD64>(lf_at_av))
        return EXCEPTION_CONTINUE_SEARCH;
    record_hex("behind_code", info->ExceptionRecord->ExceptionCode);
    record_hex("behind_ss", context->SegSs);
    context->SegSs = real_ss;
    context->Rip += 6;  // past movl $1, (%rax)
    return EXCEPTION_CONTINUE_EXECUTION;
}

int32_t run_foreign_ss(const char*) {
    void* ahead = AddVectoredExceptionHandler(1, ss_ahead);
    void* behind = AddVectoredExceptionHandler(0, ss_behind);
    lf_do_av(0);
    RemoveVectoredExceptionHandler(ahead);
    RemoveVectoredExceptionHandler(behind);
    record_hex("main_ss", real_ss);
    return 1;
}

// ---------------------------------------------------------------------------
// Frame chains built in memory. LT_CHAIN selects the shape; the fault is an
// access violation with rbp at the chain's first frame (an integer division
// by zero for "unreadable" and "noncanonical", so the exit status shows that
// the fault in the walk did not replace the error).
//   linear N    N frames: N-2 made here, then the return into the main
//               sequence and the return into the entry routine
//   circular    two frames pointing at each other
//   self        a frame pointing at itself
//   downward    a frame pointing at a lower one
//   zero K      K frames, then one whose return-address word is 0
//   unreadable K / noncanonical K
//               K frames, the last pointing at memory that cannot be read
//   none        rbp = 0
//   static N    N frames in static storage, the last with caller word 0;
//               with LT_SCRIBBLE=1 the launcher's GetFileType at the end of
//               the run (its first call after the fault, before the
//               report) first changes their return addresses to
//               kScribbleTag + i, as a reuse of the stack would: the report
//               shows whether the chain was read at the fault or later.
// Made-up return addresses are kChainTag + i.

const uint64_t kChainTag = 0x00005EED00000000ull;
const uint64_t kScribbleTag = 0x00005C0100000000ull;

uint64_t static_words[2 * 302];
int64_t static_length = 0;
using GetFileTypeFn = DWORD(WINAPI*)(HANDLE);
GetFileTypeFn scribble_next_get_file_type = nullptr;

DWORD WINAPI scribbling_get_file_type(HANDLE handle) {
    for (int64_t i = 0; i < static_length; ++i) static_words[2 * i + 1] = kScribbleTag + static_cast<uint64_t>(i);
    lt_record("scribbled", "1");
    return scribble_next_get_file_type(handle);
}

int32_t run_chain(const char* argument) {
    const char* shape = lt_env("LT_CHAIN");
    const int64_t n = lt_env_int("LT_CHAIN_LEN", 20);
    if (shape == nullptr || n < 0 || n > 300) return -1;
    record_images();
    watch_argument_release(argument);
    LauncherFrames frames = link_launcher_frames();

    // Frames lie in ascending order on this function's stack, below the
    // launcher's, as real callee frames would.
    static_assert(sizeof(uint64_t) == 8, "");
    uint64_t words[2 * 302];
    auto frame_at = [&](int64_t i) { return reinterpret_cast<uint64_t>(&words[2 * i]); };
    for (int64_t i = 0; i < 302; ++i) {
        words[2 * i] = 0;
        words[2 * i + 1] = kChainTag + static_cast<uint64_t>(i);
    }
    uint64_t start = frame_at(0);
    void (*fault)(uintptr_t) = lf_do_av;
    const uint8_t* fault_at = lf_at_av;

    if (strcmp(shape, "linear") == 0) {
        if (!frames.found || n < 2) return -1;
        for (int64_t i = 0; i + 3 < n; ++i) words[2 * i] = frame_at(i + 1);
        if (n >= 3) words[2 * (n - 3)] = outer_frame(frames);
        else start = outer_frame(frames);
    } else if (strcmp(shape, "circular") == 0) {
        words[0] = frame_at(1);
        words[2] = frame_at(0);
    } else if (strcmp(shape, "self") == 0) {
        words[0] = frame_at(0);
    } else if (strcmp(shape, "downward") == 0) {
        words[2] = frame_at(0);
        start = frame_at(1);
    } else if (strcmp(shape, "zero") == 0) {
        for (int64_t i = 0; i < n; ++i) words[2 * i] = frame_at(i + 1);
        words[2 * n + 1] = 0;
        words[2 * n] = frame_at(n + 1);
    } else if (strcmp(shape, "unreadable") == 0 || strcmp(shape, "noncanonical") == 0) {
        uint64_t nowhere = 0x8000000000000000ull;
        if (strcmp(shape, "unreadable") == 0) {
            void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_TOP_DOWN, PAGE_NOACCESS);
            nowhere = reinterpret_cast<uint64_t>(reserved);
        }
        record_hex("nowhere", nowhere);
        if (nowhere <= frame_at(n - 1)) {
            lt_record("nowhere_not_above", "1");
            return -1;
        }
        for (int64_t i = 0; i + 1 < n; ++i) words[2 * i] = frame_at(i + 1);
        words[2 * (n - 1)] = nowhere;
        fault = lf_do_idiv0;
        fault_at = lf_at_idiv0;
    } else if (strcmp(shape, "none") == 0) {
        start = 0;
    } else if (strcmp(shape, "static") == 0) {
        if (n < 1) return -1;
        for (int64_t i = 0; i < n; ++i) {
            static_words[2 * i] = i + 1 < n ? reinterpret_cast<uint64_t>(&static_words[2 * (i + 1)]) : 0;
            static_words[2 * i + 1] = kChainTag + static_cast<uint64_t>(i);
        }
        static_length = n;
        start = reinterpret_cast<uint64_t>(static_words);
        if (env_is("LT_SCRIBBLE", "1")) {
            scribble_next_get_file_type = reinterpret_cast<GetFileTypeFn>(
                lt_hook_import(GetModuleHandleA(nullptr), "kernel32.dll", "GetFileType",
                               reinterpret_cast<void*>(&scribbling_get_file_type)));
            if (scribble_next_get_file_type == nullptr) return -1;
        }
    } else {
        lt_record("unknown_chain", "%s", shape);
        return -1;
    }
    record_hex("chain_tag", kChainTag);
    record_hex("chain_start", start);
    record_address("fault_at", fault_at);
    lf_fault_rbp(start, fault);
    return 1;  // not reached
}

// A real chain of standard frames: three return addresses of this
// library's own, then the launcher's two.
int32_t run_call_chain(const char* argument) {
    record_images();
    watch_argument_release(argument);
    LauncherFrames frames = link_launcher_frames();
    if (!frames.found) return -1;
    record_address("fault_at", lf_at_chain);
    record_address("ret_b", lf_ret_b);
    record_address("ret_a", lf_ret_a);
    record_address("ret_start", lf_ret_start);
    lf_chain_start(outer_frame(frames));
    return 1;  // not reached
}

// ---------------------------------------------------------------------------
// Faults on threads of this library's own.

struct ThreadPlan {
    int index;
    const uint8_t* slot;       // the instruction it faults at
    uint64_t frame[2];         // its rbp: [0] 0, [1] its tag
    HANDLE go;
    volatile LONG* ready;
};

const uint64_t kThreadTag = 0x00007A6700000000ull;

DWORD WINAPI faulting_thread(void* parameter) {
    ThreadPlan* plan = static_cast<ThreadPlan*>(parameter);
    InterlockedIncrement(plan->ready);
    WaitForSingleObject(plan->go, INFINITE);
    lf_fault_slot(reinterpret_cast<uint64_t>(plan->frame), plan->slot);
    return 0;
}

const uint8_t* thread_slot(const char* kind, int index) {
    if (strcmp(kind, "av") == 0) return lf_slots_av + 8 * index;
    if (strcmp(kind, "idiv0") == 0) return lf_slots_idiv0 + 8 * index;
    if (strcmp(kind, "null_call") == 0) return nullptr;
    return reinterpret_cast<const uint8_t*>(1);
}

// LT_THREADS threads (1 to 8), of the kinds in LT_KINDS ("av", "idiv0",
// "null_call"; comma-separated, used in turn), released together; the
// main thread waits for them in the setup routine.
int32_t run_threads(const char* argument) {
    static ThreadPlan plans[8];
    static volatile LONG ready = 0;
    const int64_t count = lt_env_int("LT_THREADS", 1);
    const char* kinds = lt_env("LT_KINDS");
    if (count < 1 || count > 8 || kinds == nullptr) return -1;
    char kind_list[128];
    lstrcpynA(kind_list, kinds, sizeof kind_list);
    const char* kind_of[8];
    int kind_count = 0;
    for (char* p = kind_list; *p != 0 && kind_count < 8;) {
        kind_of[kind_count++] = p;
        while (*p != 0 && *p != ',') ++p;
        if (*p == ',') *p++ = 0;
    }
    record_images();
    watch_argument_release(argument);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[8];
    for (int i = 0; i < count; ++i) {
        const char* kind = kind_of[i % kind_count];
        ThreadPlan& plan = plans[i];
        plan.index = i;
        plan.slot = thread_slot(kind, i);
        if (plan.slot == reinterpret_cast<const uint8_t*>(1)) return -1;
        plan.frame[0] = 0;
        plan.frame[1] = kThreadTag + static_cast<uint64_t>(i);
        plan.go = go;
        plan.ready = &ready;
        char key[32];
        wsprintfA(key, "thread%d_kind", i);
        lt_record(key, "%s", kind);
        wsprintfA(key, "thread%d_at", i);
        record_address(key, plan.slot);
        threads[i] = CreateThread(nullptr, 0, faulting_thread, &plan, 0, nullptr);
    }
    while (ready < count) Sleep(1);
    SetEvent(go);
    const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(count), threads, TRUE, 10000);
    lt_record("main_woke", "%lu", waited);
    return 1;
}

// ---------------------------------------------------------------------------
// A fault on a library thread while the main thread ends the run normally.
// The launcher gives its held memory back to the heap only inside its
// termination sequence, after the main thread owns the end of the run; the
// first HeapFree there releases the thread, and waits until the thread has
// been held off (the launcher asks for the owner's thread).

HANDLE late_go = nullptr;
HANDLE late_held = nullptr;
HeapFreeFn late_real_heap_free = nullptr;
using OpenThreadFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
OpenThreadFn late_real_open_thread = nullptr;
volatile LONG late_frees = 0;
uint64_t late_frame[2] = {0, kThreadTag};

BOOL WINAPI late_heap_free(HANDLE heap, DWORD flags, LPVOID block) {
    if (InterlockedIncrement(&late_frees) == 1) {
        SetEvent(late_go);
        const DWORD waited = WaitForSingleObject(late_held, 5000);
        lt_record("held_off", "%s", waited == WAIT_OBJECT_0 ? "1" : "timeout");
    }
    return late_real_heap_free(heap, flags, block);
}

// A held-off thread asks for the owner's thread, to wait on it.
HANDLE WINAPI late_open_thread(DWORD access, BOOL inherit, DWORD id) {
    SetEvent(late_held);
    return late_real_open_thread(access, inherit, id);
}

DWORD WINAPI late_thread(void*) {
    WaitForSingleObject(late_go, INFINITE);
    lf_fault_slot(reinterpret_cast<uint64_t>(late_frame), lf_slots_av);
    return 0;
}

int32_t run_late_fault(int32_t* flag, const char*) {
    HMODULE launcher = GetModuleHandleA(nullptr);
    late_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    late_held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    late_real_heap_free = reinterpret_cast<HeapFreeFn>(
        lt_hook_import(launcher, "kernel32.dll", "HeapFree", reinterpret_cast<void*>(&late_heap_free)));
    late_real_open_thread = reinterpret_cast<OpenThreadFn>(
        lt_hook_import(launcher, "kernel32.dll", "OpenThread", reinterpret_cast<void*>(&late_open_thread)));
    if (late_real_heap_free == nullptr || late_real_open_thread == nullptr) {
        lt_record("late_hooks", "missing");
        return -1;
    }
    record_address("thread_at", lf_slots_av);
    CloseHandle(CreateThread(nullptr, 0, late_thread, nullptr, 0, nullptr));
    *flag = 1;
    return 1;
}

// ---------------------------------------------------------------------------
// The table.

int32_t thread_mode(int32_t*, const char* argument) { return run_threads(argument); }

}  // namespace

namespace {

// At unload (DLL_PROCESS_DETACH, when the C runtime runs this library's
// static destructors), on the thread that ended the run: the floating-point
// state the run left, and with LT_DETACH_FAULT=1 a fault while the
// termination is under way.
struct AtUnload {
    ~AtUnload() {
        if (lt_env("LT_RECORD") == nullptr) return;
        record_address("unload_launcher_base", GetModuleHandleA(nullptr));
        record_hex("detach_x87_status", lf_x87_status());
        record_hex("detach_x87_control", lf_x87_control());
        record_hex("detach_mxcsr", lf_mxcsr());
        if (env_is("LT_DETACH_FAULT", "1")) {
            record_address("detach_fault_at", lf_at_av);
            lf_do_av(0);
            lt_record("detach_survived", "1");
        }
    }
} at_unload;

}  // namespace

const SetupMode fault_modes[] = {
    LEAF_MODE("av"),
    LEAF_MODE("ud2"),
    LEAF_MODE("hlt"),
    LEAF_MODE("idiv0"),
    LEAF_MODE("sse_div0"),
    LEAF_MODE("x87_div0"),
    LEAF_MODE("sse_nan"),
    LEAF_MODE("sse_sqrt"),
    LEAF_MODE("x87_nan"),
    LEAF_MODE("x87_sqrt"),
    LEAF_MODE("sse_overflow"),
    LEAF_MODE("x87_overflow"),
    LEAF_MODE("null_call"),
    LEAF_MODE("jump_unmapped"),
    LEAF_MODE("stack_overflow"),
    LEAF_MODE("long_prefetch"),
    {"sse_underflow", [](int32_t*, const char*) -> int32_t { return fp_continue(lf_do_sse_underflow); }},
    {"sse_inexact", [](int32_t*, const char*) -> int32_t { return fp_continue(lf_do_sse_inexact); }},
    {"x87_underflow", [](int32_t*, const char*) -> int32_t { return fp_continue(lf_do_x87_underflow); }},
    {"raise",
     [](int32_t*, const char* argument) -> int32_t {
         record_images();
         watch_argument_release(argument);
         maybe_leave_x87_pending();
         raise_code(env_code());
              return 1;
     }},
    {"guarded_raise",
     [](int32_t*, const char* argument) -> int32_t { return run_guarded(raise_code, env_code(), argument); }},
    {"guarded_av", [](int32_t*, const char* argument) -> int32_t { return run_guarded(guarded_av, 0, argument); }},
    {"service_av", [](int32_t*, const char* argument) -> int32_t { return run_guarded(service_fault, 0, argument); }},
    {"breakpoint", [](int32_t*, const char*) -> int32_t { return run_passed_on("breakpoint"); }},
    {"single_step", [](int32_t*, const char*) -> int32_t { return run_passed_on("single_step"); }},
    {"guard_page", [](int32_t*, const char*) -> int32_t { return run_passed_on("guard_page"); }},
    {"prefetch", [](int32_t*, const char* argument) -> int32_t { return run_prefetch(argument); }},
    {"exec_prefetch", [](int32_t*, const char* argument) -> int32_t { return run_exec_prefetch(argument); }},
    {"pile_up", [](int32_t*, const char* argument) -> int32_t { return run_pile_up(argument); }},
    {"foreign_ss", [](int32_t*, const char* argument) -> int32_t { return run_foreign_ss(argument); }},
    {"chain", [](int32_t*, const char* argument) -> int32_t { return run_chain(argument); }},
    {"call_chain", [](int32_t*, const char* argument) -> int32_t { return run_call_chain(argument); }},
    {"threads", thread_mode},
    {"late_fault", [](int32_t* flag, const char* argument) -> int32_t { return run_late_fault(flag, argument); }},
};
const size_t fault_mode_count = sizeof fault_modes / sizeof fault_modes[0];
