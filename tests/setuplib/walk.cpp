// Frame chains for the report's walk (test_walk.py): chains of every shape
// built in memory, and a real chain of standard frames.
//
// LT_MODE=chain: LT_CHAIN selects the shape, LT_CHAIN_LEN (0 to 300,
// default 20) its length; the fault is an access violation with rbp at the
// chain's first frame (an integer division by zero for "unreadable" and
// "noncanonical", so the exit status shows that the fault in the walk did
// not replace the error).
//   linear N    N frames: N-2 made here, then the return into the main
//               sequence and the return into the entry routine
//   circular    two frames pointing at each other
//   self        a frame pointing at itself
//   downward    a frame pointing at a lower one
//   zero K      K frames, then one whose return-address word is 0
//   unreadable K / noncanonical K
//               K frames (K >= 1), the last pointing at memory that cannot
//               be read
//   none        rbp = 0
//   static N    N frames in static storage, the last with caller word 0;
//               with LT_SCRIBBLE=1 the launcher's GetFileType at the end of
//               the run (its first call after the fault, before the
//               report) first changes their return addresses to
//               kScribbleTag + i, as a reuse of the stack would: the report
//               shows whether the chain was read at the fault or later.
// Made-up return addresses are kChainTag + i. Records chain_tag,
// chain_start, fault_at (and nowhere for the unreadable shapes).
//
// LT_MODE=call_chain: lf_chain_start's three standard frames, then the
// launcher's two; records fault_at, ret_b, ret_a, ret_start.
#include <string.h>

#include "snippets.h"
#include "support.h"

namespace {

const uint64_t kChainTag = 0x00005EED00000000ull;
const uint64_t kScribbleTag = 0x00005C0100000000ull;
const int64_t kMaxLength = 300;
const int64_t kWords = 2 * (kMaxLength + 2);  // the zero shape uses two more frames

// A chain under construction: frame i is words[2 i] (its caller word) and
// words[2 i + 1] (its return address).
struct Chain {
    uint64_t* words;
    int64_t n;
    LauncherFrames frames;
    uint64_t start;  // rbp at the fault
    void (*fault)(uintptr_t);
    const uint8_t* fault_at;

    uint64_t frame_at(int64_t i) const { return reinterpret_cast<uint64_t>(&words[2 * i]); }
};

bool build_linear(Chain& c) {
    if (!c.frames.found || c.n < 2) return false;
    for (int64_t i = 0; i + 3 < c.n; ++i) c.words[2 * i] = c.frame_at(i + 1);
    if (c.n >= 3) c.words[2 * (c.n - 3)] = outer_frame(c.frames);
    else c.start = outer_frame(c.frames);
    return true;
}

bool build_circular(Chain& c) {
    c.words[0] = c.frame_at(1);
    c.words[2] = c.frame_at(0);
    return true;
}

bool build_self(Chain& c) {
    c.words[0] = c.frame_at(0);
    return true;
}

bool build_downward(Chain& c) {
    c.words[2] = c.frame_at(0);
    c.start = c.frame_at(1);
    return true;
}

bool build_zero(Chain& c) {
    for (int64_t i = 0; i < c.n; ++i) c.words[2 * i] = c.frame_at(i + 1);
    c.words[2 * c.n + 1] = 0;
    c.words[2 * c.n] = c.frame_at(c.n + 1);
    return true;
}

// K frames, the last pointing at `nowhere`, which must lie above them (a
// walk stops at a frame that is not above the one before).
bool build_to_nowhere(Chain& c, uint64_t nowhere) {
    if (c.n < 1) return false;  // no frame to point from
    record_hex("nowhere", nowhere);
    if (nowhere <= c.frame_at(c.n - 1)) {
        lt_record("nowhere_not_above", "1");
        return false;
    }
    for (int64_t i = 0; i + 1 < c.n; ++i) c.words[2 * i] = c.frame_at(i + 1);
    c.words[2 * (c.n - 1)] = nowhere;
    c.fault = lf_do_idiv0;
    c.fault_at = lf_at_idiv0;
    return true;
}

bool build_unreadable(Chain& c) {
    void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_TOP_DOWN, PAGE_NOACCESS);
    return build_to_nowhere(c, reinterpret_cast<uint64_t>(reserved));
}

bool build_noncanonical(Chain& c) { return build_to_nowhere(c, 0x8000000000000000ull); }

bool build_none(Chain& c) {
    c.start = 0;
    return true;
}

uint64_t static_words[kWords];
int64_t static_length = 0;
using GetFileTypeFn = DWORD(WINAPI*)(HANDLE);
GetFileTypeFn scribble_next_get_file_type = nullptr;

DWORD WINAPI scribbling_get_file_type(HANDLE handle) {
    for (int64_t i = 0; i < static_length; ++i) static_words[2 * i + 1] = kScribbleTag + static_cast<uint64_t>(i);
    lt_record("scribbled", "1");
    return scribble_next_get_file_type(handle);
}

bool build_static(Chain& c) {
    if (c.n < 1) return false;
    for (int64_t i = 0; i < c.n; ++i) {
        static_words[2 * i] = i + 1 < c.n ? reinterpret_cast<uint64_t>(&static_words[2 * (i + 1)]) : 0;
        static_words[2 * i + 1] = kChainTag + static_cast<uint64_t>(i);
    }
    static_length = c.n;
    c.start = reinterpret_cast<uint64_t>(static_words);
    if (env_is("LT_SCRIBBLE", "1")) {
        scribble_next_get_file_type = hook_launcher("GetFileType", &scribbling_get_file_type);
        if (scribble_next_get_file_type == nullptr) return false;
    }
    return true;
}

struct ChainShape {
    const char* name;
    bool (*build)(Chain&);  // false: the mode gives up and returns -1
};

const ChainShape kChainShapes[] = {
    {"linear", build_linear},
    {"circular", build_circular},
    {"self", build_self},
    {"downward", build_downward},
    {"zero", build_zero},
    {"unreadable", build_unreadable},
    {"noncanonical", build_noncanonical},
    {"none", build_none},
    {"static", build_static},
};

const ChainShape* chain_shape(const char* name) {
    for (const ChainShape& shape : kChainShapes)
        if (strcmp(shape.name, name) == 0) return &shape;
    return nullptr;
}

int32_t run_chain(int32_t*, const char* argument) {
    const char* name = lt_env("LT_CHAIN");
    const int64_t n = lt_env_int("LT_CHAIN_LEN", 20);
    if (name == nullptr || n < 0 || n > kMaxLength) return -1;
    record_images();
    watch_argument_release(argument);

    // Frames lie in ascending order on this function's stack, below the
    // launcher's, as real callee frames would.
    uint64_t words[kWords];
    for (int64_t i = 0; i < kWords / 2; ++i) {
        words[2 * i] = 0;
        words[2 * i + 1] = kChainTag + static_cast<uint64_t>(i);
    }
    Chain chain{words, n, link_launcher_frames(), 0, lf_do_av, lf_at_av};
    chain.start = chain.frame_at(0);

    const ChainShape* shape = chain_shape(name);
    if (shape == nullptr) lt_record("unknown_chain", "%s", name);
    if (shape == nullptr || !shape->build(chain)) {
        // Back to the launcher: the word below its return slot as it was.
        unlink_launcher_frames(chain.frames);
        return -1;
    }
    record_hex("chain_tag", kChainTag);
    record_hex("chain_start", chain.start);
    record_address("fault_at", chain.fault_at);
    lf_fault_rbp(chain.start, chain.fault);
    return 1;  // not reached
}

// A real chain of standard frames: three return addresses of this
// library's own, then the launcher's two.
int32_t run_call_chain(int32_t*, const char* argument) {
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

}  // namespace

const SetupMode walk_modes[] = {
    {"chain", run_chain},
    {"call_chain", run_call_chain},
};
const size_t walk_mode_count = sizeof walk_modes / sizeof walk_modes[0];
