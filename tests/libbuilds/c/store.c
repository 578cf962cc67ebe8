/* The package store: small leaf routines, kept in a file of their own as a
   vendor's library would, so that no build without link-time optimisation
   can inline them into their callers. */

#include "setup.h"

void store_value(struct job* job, int level, unsigned value) {
    job->slots[level] = value; /* line: store_value stores */
}

unsigned name_digest(const char* text, unsigned seed) {
    unsigned h = seed;
    while (*text) h = (h ^ (unsigned char)*text++) * 16777619u;
    return h;
}

unsigned share_of(unsigned total, unsigned parts) { return total / parts; /* line: share_of divides */ }
