// Helpers of the scenario families (see support.h).
#include "support.h"

#include <string.h>

namespace {

IMAGE_NT_HEADERS64* nt_headers(uint8_t* base) {
    return reinterpret_cast<IMAGE_NT_HEADERS64*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

int32_t read_i32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Return into the main sequence: just after `call *slot(%rip)` (FF 15)
// through the import slot of Vq7Setup.
uint64_t find_return_into_main(uint8_t* base) {
    const void* slot = lt_import_slot(reinterpret_cast<HMODULE>(base), "wn_ek719.dll", "Vq7Setup");
    if (slot == nullptr) return 0;
    IMAGE_NT_HEADERS64* nt = nt_headers(base);
    IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (unsigned s = 0; s < nt->FileHeader.NumberOfSections; ++s, ++section) {
        if (!(section->Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
        uint8_t* p = base + section->VirtualAddress;
        uint8_t* end = p + section->Misc.VirtualSize;
        for (; p + 6 <= end; ++p) {
            if (p[0] == 0xFF && p[1] == 0x15 && p + 6 + read_i32(p + 2) == static_cast<const uint8_t*>(slot))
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

}  // namespace

void record_hex(const char* key, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
    char text[17];
    lt_hex(text, bytes, sizeof bytes, true);
    text[16] = 0;
    lt_record(key, "%s", text);
}

void record_address(const char* key, const void* address) { record_hex(key, reinterpret_cast<uint64_t>(address)); }

bool env_is(const char* name, const char* value) {
    const char* v = lt_env(name);
    return v != nullptr && strcmp(v, value) == 0;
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

// Not inlined: the search starts at this function's own stack pointer,
// below every frame of its callers.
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

void watch_argument_release(const char* argument) {
    watched_argument = argument;
    const HeapFreeFn original = hook_launcher("HeapFree", &watching_heap_free);
    if (original == nullptr) {
        lt_record("heap_free_hook", "missing");
        return;
    }
    real_heap_free = original;
}
