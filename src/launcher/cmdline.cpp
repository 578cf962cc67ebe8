#include "launcher/cmdline.h"

const unsigned char* skip_blanks(const unsigned char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Token rules, byte by byte, classified by unsigned value alone:
// - outside quotes, a blank or the NUL ends the token; inside, only the NUL;
// - a double quote (0x22) or a single quote (0x27) opens a stretch outside
//   quotes and closes the stretch it opened; the quote byte itself is dropped;
// - inside a stretch, the other kind of quote is an ordinary byte;
// - two like quote bytes in a row, where that kind would open or close, are
//   dropped together and change nothing: a pair never yields a literal quote;
// - there is no escape character: a backslash is an ordinary byte;
// - every other byte is kept as it is.
const unsigned char* scan_token(const unsigned char* p, unsigned char* out, size_t* kept) {
    unsigned char quote = 0;  // 0, '"' or '\''
    size_t n = 0;
    for (;;) {
        const unsigned char byte = *p;
        if (byte == 0) break;
        if (quote == 0 && is_blank(byte)) break;
        const bool toggles = (byte == '"' || byte == '\'') && (quote == 0 || quote == byte);
        if (!toggles) {
            out[n++] = byte;
        } else if (p[1] == byte) {
            ++p;
        } else {
            quote ^= byte;  // opens with this quote, or closes it
        }
        ++p;
    }
    *kept = n;
    return p;
}
