// Splitting of the process command line into tokens. Pure byte logic: no
// Windows headers, so the host tests and fuzzers compile this same file.
#pragma once

#include <stddef.h>

// Bytes 0x01 to 0x20 separate tokens outside quotes; 0x00 ends the line.
inline bool is_blank(unsigned char byte) { return byte >= 0x01 && byte <= 0x20; }

// First byte at or after `p` that is not a blank.
const unsigned char* skip_blanks(const unsigned char* p);

// Scans one token that starts at `p` (not a blank, not the end) and stores
// the bytes it keeps at `out`, which has room for every byte up to the end
// of the line. Gives the byte that ended the token (a blank or the NUL) and
// sets `*kept` to the number of bytes stored; no NUL is added.
const unsigned char* scan_token(const unsigned char* p, unsigned char* out, size_t* kept);

// The one walk over the tokens of a line, for the argument vector and the
// host tests alike: each token's bytes are stored at `out` and handed to
// `take(out, kept)`, which gives where the next token's bytes go.
template <typename Take>
inline void for_each_token(const unsigned char* line, unsigned char* out, Take take) {
    const unsigned char* p = skip_blanks(line);
    while (*p != 0) {
        size_t kept = 0;
        const unsigned char* end = scan_token(p, out, &kept);
        out = take(out, kept);
        p = skip_blanks(end);
    }
}
