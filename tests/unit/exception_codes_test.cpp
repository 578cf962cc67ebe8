// Exception codes to runtime error numbers, and the prefetch byte test.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "faults/exception_codes.h"

namespace {

// Ordered by exit status, as the README's table of exit statuses reads.
TEST(ClassifyException, EveryListedCode) {
    struct Row {
        uint32_t code;
        const char* name;
        uint8_t number;
        bool fp_reset;  // pending x87 exceptions cleared first
    };
    // One row a line, as in the README.
    // clang-format off
    const Row rows[] = {
        {0xC0000094u, "integer divide by zero", 200, true},
        {0xC000008Eu, "float divide by zero", 200, true},
        {0xC000008Cu, "array bounds exceeded", 201, false},
        {0xC00000FDu, "stack overflow", 202, false},
        {0xC0000091u, "float overflow", 205, true},
        {0xC0000093u, "float underflow", 206, true},
        {0xC000008Du, "float denormal operand", 206, true},
        {0xC0000090u, "float invalid operation", 207, true},
        {0xC000008Fu, "float inexact result", 207, true},
        {0xC0000092u, "float stack check", 207, true},
        {0xC0000095u, "integer overflow", 215, false},
        {0xC0000005u, "access violation", 216, true},
        {0xC000001Du, "illegal instruction", 216, true},
        {0xC000013Au, "control-C exit", 217, true},
        {0xC0000096u, "privileged instruction", 218, false},
    };
    // clang-format on
    for (const Row& row : rows) {
        const FaultClass fault = classify_exception(row.code);
        EXPECT_EQ(fault.number, row.number) << row.name << " " << std::hex << row.code;
        EXPECT_EQ(fault.fp_reset, row.fp_reset) << row.name << " " << std::hex << row.code;
    }
}

TEST(ClassifyException, OtherErrorSeverityCodesAre217WithReset) {
    for (uint32_t code : {0xC0000000u, 0xC0000001u, 0xC0000004u, 0xC0000006u, 0xC0000097u, 0xC00000FCu, 0xC00000FEu,
                          0xC0000139u, 0xC000013Bu, 0xC0000409u, 0xE0000001u, 0xE06D7363u, 0xFFFFFFFFu}) {
        const FaultClass fault = classify_exception(code);
        EXPECT_EQ(fault.number, 217) << std::hex << code;
        EXPECT_TRUE(fault.fp_reset) << std::hex << code;
    }
}

TEST(ClassifyException, CodesBelowErrorSeverityArePassedOn) {
    for (uint32_t code : {0x00000000u, 0x00000005u, 0x40000015u, 0x40010006u, 0x80000001u, 0x80000003u, 0x80000004u,
                          0x80000005u, 0xBFFFFFFFu, 0x40000005u, 0x80000094u}) {
        EXPECT_EQ(classify_exception(code).number, 0) << std::hex << code;
    }
}

// --- prefetch test ---------------------------------------------------------------

const uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};

struct Bytes {
    uint8_t b[16];
};

// `code` first, the rest of the 16 bytes filled with `fill`.
Bytes at(std::initializer_list<uint8_t> code, uint8_t fill = 0x90) {
    Bytes bytes;
    memset(bytes.b, fill, sizeof bytes.b);
    size_t i = 0;
    for (uint8_t c : code) bytes.b[i++] = c;
    return bytes;
}

// `count` copies of `prefix`, then `code`.
Bytes behind(size_t count, uint8_t prefix, std::initializer_list<uint8_t> code) {
    Bytes bytes;
    memset(bytes.b, 0x90, sizeof bytes.b);
    for (size_t i = 0; i < count; ++i) bytes.b[i] = prefix;
    size_t i = count;
    for (uint8_t c : code) {
        if (i < sizeof bytes.b) bytes.b[i++] = c;
    }
    return bytes;
}

std::string hex(const Bytes& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : bytes.b) {
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
        s += ' ';
    }
    return s;
}

TEST(Prefetch, Table) {
    struct Row {
        const char* what;
        Bytes bytes;
        bool prefetch;
    };
    const std::vector<Row> rows = {
        {"0F 18 /1", at({0x0F, 0x18, 0x08}), true},
        {"0F 0D /0", at({0x0F, 0x0D, 0x00}), true},
        {"0F 0D /1", at({0x0F, 0x0D, 0x08}), true},
        {"0F 18 at the end of the bytes read", behind(14, 0x66, {0x0F, 0x18}), true},
        {"14 mixed prefixes",
         at({0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x66, 0xF3, 0x2E, 0x0F, 0x0D}), true},
        {"15 prefixes", behind(15, 0x66, {0x0F, 0x18}), false},
        {"16 prefixes", behind(16, 0xF3, {}), false},
        {"15 mixed prefixes",
         at({0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x66, 0xF3, 0x2E, 0x3E, 0x0F}), false},
        {"prefix, REX, 0F 18", at({0x66, 0x48, 0x0F, 0x18}), false},
        {"0xF1 before 0F 18", at({0xF1, 0x0F, 0x18}), false},
        {"0F 0D behind 0xF1 behind a prefix", at({0xF3, 0xF1, 0x0F, 0x0D}), false},
        {"nop before 0F 18", at({0x90, 0x0F, 0x18}), false},
        {"0x0F 0x0F 0x18", at({0x0F, 0x0F, 0x18}), false},
        {"VEX byte before 0F 18", at({0xC5, 0x0F, 0x18}), false},
        {"0x3F, no prefix", at({0x3F, 0x0F, 0x18}), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_prefetch(row.bytes.b), row.prefetch) << row.what << ": " << hex(row.bytes);
    }
}

TEST(Prefetch, AnyByteAfterTheOpcode) {
    for (uint8_t second : {0x0D, 0x18}) {
        for (int third = 0; third <= 0xFF; ++third) {
            for (uint8_t fill : {0x00, 0xFF}) {
                const Bytes bytes = at({0x0F, second, static_cast<uint8_t>(third)}, fill);
                EXPECT_TRUE(is_prefetch(bytes.b)) << hex(bytes);
            }
        }
    }
}

TEST(Prefetch, EachPrefixBeforeTheOpcode) {
    for (uint8_t prefix : kPrefixes) {
        for (uint8_t second : {0x0D, 0x18}) {
            for (size_t count : {1, 2, 14}) {
                const Bytes bytes = behind(count, prefix, {0x0F, second, 0x00});
                EXPECT_TRUE(is_prefetch(bytes.b)) << hex(bytes);
            }
            const Bytes too_many = behind(15, prefix, {0x0F, second});
            EXPECT_FALSE(is_prefetch(too_many.b)) << hex(too_many);
        }
    }
}

TEST(Prefetch, RexBeforeTheOpcodeIsAFault) {
    for (int rex = 0x40; rex <= 0x4F; ++rex) {
        for (uint8_t second : {0x0D, 0x18}) {
            const Bytes bytes = at({static_cast<uint8_t>(rex), 0x0F, second, 0x00});
            EXPECT_FALSE(is_prefetch(bytes.b)) << hex(bytes);
            const Bytes prefixed = at({0xF3, static_cast<uint8_t>(rex), 0x0F, second, 0x00});
            EXPECT_FALSE(is_prefetch(prefixed.b)) << hex(prefixed);
        }
    }
}

TEST(Prefetch, OtherTwoByteOpcodes) {
    for (int second = 0; second <= 0xFF; ++second) {
        if (second == 0x0D || second == 0x18) continue;
        const Bytes bytes = at({0x0F, static_cast<uint8_t>(second), 0x18, 0x0D});
        EXPECT_FALSE(is_prefetch(bytes.b)) << hex(bytes);
        const Bytes prefixed = at({0x66, 0x0F, static_cast<uint8_t>(second), 0x0D});
        EXPECT_FALSE(is_prefetch(prefixed.b)) << hex(prefixed);
    }
}

TEST(Prefetch, LowBytesEndTheScan) {
    for (int first = 0x00; first <= 0x0E; ++first) {
        const Bytes bytes = at({static_cast<uint8_t>(first), 0x0F, 0x18});
        EXPECT_FALSE(is_prefetch(bytes.b)) << hex(bytes);
        const Bytes prefixed = at({0x2E, static_cast<uint8_t>(first), 0x0F, 0x0D});
        EXPECT_FALSE(is_prefetch(prefixed.b)) << hex(prefixed);
    }
}

// Every byte outside the prefix set and other than 0x0F ends the scan.
TEST(Prefetch, NoOtherByteIsSkipped) {
    for (int first = 0x00; first <= 0xFF; ++first) {
        const uint8_t b = static_cast<uint8_t>(first);
        if (b == 0x0F) continue;
        const bool listed = memchr(kPrefixes, b, sizeof kPrefixes) != nullptr;
        const Bytes bytes = at({b, 0x0F, 0x18});
        EXPECT_EQ(is_prefetch(bytes.b), listed) << hex(bytes);
    }
}

// Which access violations may be prefetch faults at all, by the record's
// parameters: the interceptor and the debug runner both ask this.
TEST(PrefetchFault, OnlyDataAccesses) {
    const uint64_t kAllOnes = ~static_cast<uint64_t>(0);
    struct Case {
        uint32_t count;
        uint64_t access, address;
        bool may_be;
    };
    const Case cases[] = {
        {2, 0, 0x1000, true},                              // a read
        {2, 1, 0x1000, true},                              // a write
        {2, 8, 0x1000, false},                             // a fetch: the instruction itself could not be read
        {2, 0, kAllOnes, false},                           // a general-protection fault
        {2, 1, kAllOnes, false}, {1, 8, kAllOnes, false},  // only the access kind given
        {1, 0, kAllOnes, true},                            // the address word is not part of the record
        {0, 8, kAllOnes, true},                            // no parameters: nothing says it is not one
    };
    for (const Case& c : cases) {
        const uint64_t information[2] = {c.access, c.address};
        EXPECT_EQ(may_be_prefetch_fault(c.count, information), c.may_be)
            << "count " << c.count << " access " << c.access << " address " << c.address;
    }
}

}  // namespace
