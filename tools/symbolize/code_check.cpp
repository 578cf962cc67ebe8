#include "code_check.h"

#include <capstone/capstone.h>

#include <algorithm>

namespace symbolize {

DecodedCode::DecodedCode(const PeFile& pe) : pe_(pe) {
    csh handle = 0;
    ready_ = cs_open(CS_ARCH_X86, CS_MODE_64, &handle) == CS_ERR_OK;
    handle_ = handle;
}

DecodedCode::~DecodedCode() {
    if (ready_) {
        csh handle = handle_;
        cs_close(&handle);
    }
}

const DecodedCode::Function* DecodedCode::decoded(uint32_t rva) {
    if (!ready_) return nullptr;
    const PeFunction* f = pe_.function_at(rva);
    if (f == nullptr) return nullptr;
    auto found = functions_.find(f->begin);
    if (found != functions_.end()) return &found->second;
    Function& out = functions_[f->begin];
    const ByteRun run = pe_.bytes(f->begin, f->end);
    if (run.data == nullptr) return &out;
    cs_insn* insn = cs_malloc(handle_);
    const uint8_t* code = run.data;
    size_t left = run.size;
    uint64_t address = f->begin;
    // Decoding stops at the first bytes that are no instruction: nothing
    // after them counts as a start.
    while (left > 0 && cs_disasm_iter(handle_, &code, &left, &address, insn)) {
        out.starts.push_back(static_cast<uint32_t>(insn->address));
        if (insn->id == X86_INS_CALL || insn->id == X86_INS_LCALL)
            out.call_ends.push_back(static_cast<uint32_t>(insn->address + insn->size));
    }
    cs_free(insn, 1);
    return &out;
}

bool DecodedCode::in_code(uint32_t rva) const {
    const PeSection* s = pe_.section_at(rva);
    return s != nullptr && s->executable();
}

std::vector<std::pair<uint32_t, uint32_t>> DecodedCode::return_ranges() const {
    // What the file holds, not what the headers claim: a call must be there
    // in bytes for a return address to follow it.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const PeSection& s : pe_.sections())
        if (s.executable() && s.held_size() > 0)
            out.emplace_back(s.rva,
                             static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.rva} + s.held_size(), 0xFFFFFFFFu)));
    return out;
}

bool DecodedCode::call_ends_at(uint32_t rva) {
    if (!ready_) return false;
    const auto known = call_ends_.find(rva);
    if (known != call_ends_.end()) return known->second;
    cs_insn* insn = cs_malloc(handle_);
    bool found = false;
    for (uint32_t length = 2; length <= 15 && length <= rva && !found; ++length) {
        const uint32_t start = rva - length;
        const ByteRun run = pe_.bytes(start, rva);
        if (run.data == nullptr || run.size != length || !in_code(start)) continue;
        const uint8_t* code = run.data;
        size_t left = run.size;
        uint64_t address = start;
        found = cs_disasm_iter(handle_, &code, &left, &address, insn) && left == 0 &&
                (insn->id == X86_INS_CALL || insn->id == X86_INS_LCALL);
    }
    cs_free(insn, 1);
    call_ends_.emplace(rva, found);
    return found;
}

std::vector<uint16_t> DecodedCode::return_low_bits() {
    std::vector<uint16_t> out;
    for (const PeFunction& f : pe_.functions()) {
        const Function* decoded_f = decoded(f.begin);
        if (decoded_f == nullptr) continue;
        for (uint32_t end : decoded_f->call_ends) out.push_back(static_cast<uint16_t>(end));
    }
    // Code outside the function table: any RVA whose byte before it lies
    // there (return_to asks call_ends_at), up to all 65,536 values. The
    // table is sorted and without overlaps, so its gaps are walked once.
    const std::vector<PeFunction>& table = pe_.functions();
    size_t uncovered = 0;
    for (const auto& [begin, end] : return_ranges()) {
        // The bytes [from, to) before a return address, less the table's entries.
        uint64_t at = begin;
        auto f = std::lower_bound(table.begin(), table.end(), begin,
                                  [](const PeFunction& e, uint32_t rva) { return e.end <= rva; });
        while (at < end && uncovered < 65536) {
            const uint64_t gap_end = f == table.end() ? end : std::min<uint64_t>(f->begin, end);
            for (; at < gap_end && uncovered < 65536; ++at, ++uncovered) out.push_back(static_cast<uint16_t>(at + 1));
            if (f == table.end()) break;
            at = std::max<uint64_t>(at, f->end);
            ++f;
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Verdict DecodedCode::fault_at(uint32_t rva) {
    if (!in_code(rva)) return Verdict::kNotInCode;
    const Function* f = decoded(rva);
    if (f == nullptr) return in_code(rva) ? Verdict::kUnchecked : Verdict::kNotInCode;
    return std::binary_search(f->starts.begin(), f->starts.end(), rva) ? Verdict::kAgrees
                                                                       : Verdict::kNotInstructionStart;
}

Verdict DecodedCode::return_to(uint32_t rva) {
    // The call lies before the return address, which may be the first byte
    // after its function when the call ends it.
    if (rva == 0) return Verdict::kNotInCode;
    const uint32_t call = code_rva(Role::kReturn, rva);
    const PeSection* s = pe_.section_at(call);
    if (s == nullptr || !s->executable()) return Verdict::kNotInCode;
    // Past the bytes the file holds the section reads as zero: no call ends
    // there, and nothing needs decoding.
    if (rva - s->rva > s->held_size()) return Verdict::kNotAfterCall;
    const PeFunction* starting = pe_.function_at(rva);
    if (starting != nullptr && starting->begin == rva) return Verdict::kFunctionStart;
    const Function* f = decoded(call);
    if (f == nullptr) return call_ends_at(rva) ? Verdict::kAgrees : Verdict::kNotAfterCall;
    return std::binary_search(f->call_ends.begin(), f->call_ends.end(), rva) ? Verdict::kAgrees
                                                                             : Verdict::kNotAfterCall;
}

}  // namespace symbolize
