/* What the files of the setup library share. */
#ifndef SETUP_H
#define SETUP_H

enum action {
    ACT_NONE,
    ACT_FAULT,
    ACT_RAISE,
    ACT_DEBUG_STRING,
    ACT_GUARDED_FAULT,
    ACT_PROBE_POINTER,
    ACT_FOREIGN_THROW,
    ACT_DIVIDE
};

struct job {
    const char* name;
    int depth;
    int action;
    unsigned digest;
    unsigned* slots; /* null in a faulting run: the store through it faults */
};

void store_value(struct job* job, int level, unsigned value);
unsigned name_digest(const char* text, unsigned seed);
unsigned share_of(unsigned total, unsigned parts);

#endif
