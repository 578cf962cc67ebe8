// The module's code as a real x86-64 decoder (capstone) reads it: which
// RVAs are instruction starts and which follow a call. Each function of
// the function table is decoded once, from its start, on first need.
#pragma once

#include <map>
#include <vector>

#include "pe_file.h"
#include "placement.h"

namespace symbolize {

class DecodedCode : public CodeJudge {
 public:
  explicit DecodedCode(const PeFile& pe);
  ~DecodedCode() override;
  DecodedCode(const DecodedCode&) = delete;
  DecodedCode& operator=(const DecodedCode&) = delete;

  Verdict fault_at(uint32_t rva) override;
  Verdict return_to(uint32_t rva) override;
  uint32_t code_limit() const override { return pe_.functions().empty() ? 0 : pe_.functions().back().end; }

  // False when the decoder could not be opened; every verdict is then kNotInCode.
  bool ready() const { return ready_; }

 private:
  struct Function {
    std::vector<uint32_t> starts;     // instruction starts, ascending
    std::vector<uint32_t> call_ends;  // RVAs just after a call, ascending
  };
  const Function* decoded(uint32_t rva);

  const PeFile& pe_;
  size_t handle_ = 0;
  bool ready_ = false;
  std::map<uint32_t, Function> functions_;  // by begin
};

}  // namespace symbolize
