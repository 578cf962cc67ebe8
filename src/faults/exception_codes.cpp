#include "faults/exception_codes.h"

namespace {

struct CodeRow {
    uint32_t code;
    FaultClass fault;
};

const CodeRow kCodes[] = {
    {0xC0000005u, {216, true}},   // access violation
    {0xC000001Du, {216, true}},   // illegal instruction
    {0xC000008Cu, {201, false}},  // array bounds exceeded
    {0xC000008Du, {206, true}},   // float denormal operand
    {0xC000008Eu, {200, true}},   // float divide by zero
    {0xC000008Fu, {207, true}},   // float inexact result
    {0xC0000090u, {207, true}},   // float invalid operation
    {0xC0000091u, {205, true}},   // float overflow
    {0xC0000092u, {207, true}},   // float stack check
    {0xC0000093u, {206, true}},   // float underflow
    {0xC0000094u, {200, true}},   // integer divide by zero
    {0xC0000095u, {215, false}},  // integer overflow
    {0xC0000096u, {218, false}},  // privileged instruction
    {0xC00000FDu, {202, false}},  // stack overflow
    {0xC000013Au, {217, true}},   // control-C exit
};

// Segment overrides, operand and address size, lock and repeat.
const uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};

bool is_listed_prefix(uint8_t b) {
    for (unsigned i = 0; i < sizeof kPrefixes; ++i) {
        if (b == kPrefixes[i]) return true;
    }
    return false;
}

}  // namespace

FaultClass classify_exception(uint32_t code) {
    for (const CodeRow& row : kCodes) {
        if (row.code == code) return row.fault;
    }
    if (code >= 0xC0000000u) return {217, true};  // any other code of error severity
    return {0, true};
}

// A fetch fault (access kind 8) means the instruction could not be read at
// all; a general-protection fault (reported with the address all ones) means
// the processor refused the instruction itself, as it does one longer than
// 15 bytes. Executing either again would fault again, for ever, whatever
// bytes stand at the address.
bool may_be_prefetch_fault(uint32_t parameter_count, const uint64_t* information) {
    const bool execute_fault = parameter_count >= 1 && information[0] == 8;
    const bool general_protection_fault = parameter_count >= 2 && information[1] == ~static_cast<uint64_t>(0);
    return !execute_fault && !general_protection_fault;
}

bool is_prefetch(const uint8_t bytes[16]) {
    for (int p = 0; p < 15; ++p) {
        const uint8_t b = bytes[p];
        if (b == 0x0F) return bytes[p + 1] == 0x0D || bytes[p + 1] == 0x18;
        if (!is_listed_prefix(b)) return false;  // REX (0x40-0x4F) and 0x00-0x0E included
    }
    return false;
}
