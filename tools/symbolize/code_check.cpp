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

Verdict DecodedCode::fault_at(uint32_t rva) {
  const Function* f = decoded(rva);
  if (f == nullptr) return Verdict::kNotInCode;
  return std::binary_search(f->starts.begin(), f->starts.end(), rva) ? Verdict::kAgrees
                                                                       : Verdict::kNotInstructionStart;
}

Verdict DecodedCode::return_to(uint32_t rva) {
  // The call lies before the return address, which may be the first byte
  // after its function when the call ends it.
  if (rva == 0) return Verdict::kNotInCode;
  const Function* f = decoded(rva - 1);
  if (f == nullptr) return Verdict::kNotInCode;
  return std::binary_search(f->call_ends.begin(), f->call_ends.end(), rva) ? Verdict::kAgrees
                                                                             : Verdict::kNotAfterCall;
}

}  // namespace symbolize
