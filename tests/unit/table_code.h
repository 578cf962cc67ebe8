// A made-up module for the symbolizer's tests: its code is a table.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "placement.h"

namespace symbolize {

// A module whose code is a table: instruction starts and call ends by RVA;
// everything in [code_begin, code_end) is inside a function.
class TableCode : public CodeJudge {
public:
    TableCode(uint32_t code_begin, uint32_t code_end, std::vector<uint32_t> starts, std::vector<uint32_t> call_ends)
        : begin_(code_begin), end_(code_end), starts_(std::move(starts)), call_ends_(std::move(call_ends)) {}
    Verdict fault_at(uint32_t rva) override {
        if (rva < begin_ || rva >= end_) return Verdict::kNotInCode;
        return contains(starts_, rva) ? Verdict::kAgrees : Verdict::kNotInstructionStart;
    }
    Verdict return_to(uint32_t rva) override {
        if (rva <= begin_ || rva > end_) return Verdict::kNotInCode;
        if (contains(function_starts, rva)) return Verdict::kFunctionStart;
        return contains(call_ends_, rva) ? Verdict::kAgrees : Verdict::kNotAfterCall;
    }
    std::vector<uint32_t> function_starts;
    std::vector<std::pair<uint32_t, uint32_t>> return_ranges() const override { return {{begin_, end_}}; }
    std::vector<uint16_t> return_low_bits() override {
        std::vector<uint16_t> out;
        for (uint32_t end : call_ends_) out.push_back(static_cast<uint16_t>(end));
        return out;
    }

private:
    static bool contains(const std::vector<uint32_t>& v, uint32_t x) {
        for (uint32_t y : v)
            if (y == x) return true;
        return false;
    }
    uint32_t begin_, end_;
    std::vector<uint32_t> starts_, call_ends_;
};

}  // namespace symbolize
