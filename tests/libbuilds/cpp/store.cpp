// The package store: small leaf routines, kept in a file of their own as a
// vendor's library would, so that no build without link-time optimisation
// can inline them into their callers.

#include "setup.h"

void Store::put(int level, unsigned value) {
    slots_[level] = value;  // line: Store::put stores
}

unsigned name_digest(const std::string& text, unsigned seed) {
    unsigned h = seed;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

unsigned share_of(unsigned total, unsigned parts) {
    return total / parts;  // line: share_of divides
}
