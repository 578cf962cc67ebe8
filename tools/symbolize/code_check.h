// The module's code as a real x86-64 decoder (capstone) reads it: which
// RVAs are instruction starts and which follow a call. Each function of
// the function table is decoded once, from its start, on first need.
// Code that the table does not cover (hand-written assembly, leaf
// functions of some compilers) has no known start: there a return address
// follows a call when the bytes just before it decode as a call that ends
// exactly there, and an instruction start cannot be told. Only executable
// sections hold code: a function-table entry elsewhere counts for nothing.
#pragma once

#include <map>
#include <unordered_map>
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
    std::vector<std::pair<uint32_t, uint32_t>> return_ranges() const override;
    // Decodes every function of the table: the call ends it finds, and every
    // place of code the table does not cover, where call_ends_at decides.
    std::vector<uint16_t> return_low_bits() override;

    // False when the decoder could not be opened; every verdict is then kNotInCode.
    bool ready() const { return ready_; }

private:
    struct Function {
        std::vector<uint32_t> starts;     // instruction starts, ascending
        std::vector<uint32_t> call_ends;  // RVAs just after a call, ascending
    };
    const Function* decoded(uint32_t rva);
    bool in_code(uint32_t rva) const;
    // A call instruction of 2 to 15 bytes that ends at `rva`.
    bool call_ends_at(uint32_t rva);

    const PeFile& pe_;
    size_t handle_ = 0;
    bool ready_ = false;
    std::map<uint32_t, Function> functions_;        // by begin
    std::unordered_map<uint32_t, bool> call_ends_;  // call_ends_at, by RVA
};

}  // namespace symbolize
