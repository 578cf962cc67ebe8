// SHA-256 (FIPS 180-4), for checking module files against a checksum list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace symbolize {

// The digest of `size` bytes at `data` as 64 lower-case hex digits, the
// form sha256sum prints.
std::string sha256_hex(const uint8_t* data, size_t size);

struct SumEntry {
    std::string digest;  // 64 lower-case hex digits
    std::string name;    // as listed
};

// A sha256sum file: "DIGEST  NAME" or "DIGEST *NAME" per line. On a line
// that is neither, returns false with its number (from 1).
bool parse_sums(std::string_view text, std::vector<SumEntry>* entries, size_t* bad_line);

}  // namespace symbolize
