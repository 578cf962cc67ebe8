// Code that only takes room: FILLER_BLOCKS (up to 16) blocks of 1000 small functions,
// each with calls in it, linked ahead of the chain so that the chain lies
// beyond the first 64 KiB of code. Calls everywhere are what makes a base
// hard to recover: a return address moved by 64 KiB often lands just
// after some other call.

#define FILL extern "C" __attribute__((noinline, used))

extern "C" volatile int filler_sink;
volatile int filler_sink = 0;

FILL int filler_leaf(int n) { return filler_sink + n; }

#define FILLER_FN(n)                                                          \
    FILL int filler_##n(int x) {                                              \
        if (filler_sink) return filler_leaf(x + filler_leaf(x)) + (n & 0xff); \
        return filler_leaf(x) + 1;                                            \
    }
// Kept as written: clang-format lays these chains out differently on each
// pass.
// clang-format off
#define FILLER_10(p) FILLER_FN(p##0) FILLER_FN(p##1) FILLER_FN(p##2) FILLER_FN(p##3) FILLER_FN(p##4) \
    FILLER_FN(p##5) FILLER_FN(p##6) FILLER_FN(p##7) FILLER_FN(p##8) FILLER_FN(p##9)
#define FILLER_100(p) FILLER_10(p##0) FILLER_10(p##1) FILLER_10(p##2) FILLER_10(p##3) FILLER_10(p##4) \
    FILLER_10(p##5) FILLER_10(p##6) FILLER_10(p##7) FILLER_10(p##8) FILLER_10(p##9)
#define FILLER_1000(p) FILLER_100(p##0) FILLER_100(p##1) FILLER_100(p##2) FILLER_100(p##3) \
    FILLER_100(p##4) FILLER_100(p##5) FILLER_100(p##6) FILLER_100(p##7) FILLER_100(p##8) FILLER_100(p##9)
// clang-format on

#if FILLER_BLOCKS > 0
FILLER_1000(1)
#endif
#if FILLER_BLOCKS > 1
FILLER_1000(2)
#endif
#if FILLER_BLOCKS > 2
FILLER_1000(3)
#endif
#if FILLER_BLOCKS > 3
FILLER_1000(4)
#endif
#if FILLER_BLOCKS > 4
FILLER_1000(5)
#endif
#if FILLER_BLOCKS > 5
FILLER_1000(6)
#endif
#if FILLER_BLOCKS > 6
FILLER_1000(7)
#endif
#if FILLER_BLOCKS > 7
FILLER_1000(8)
#endif
#if FILLER_BLOCKS > 8
FILLER_1000(9)
#endif
#if FILLER_BLOCKS > 9
FILLER_1000(10)
#endif
#if FILLER_BLOCKS > 10
FILLER_1000(11)
#endif
#if FILLER_BLOCKS > 11
FILLER_1000(12)
#endif
#if FILLER_BLOCKS > 12
FILLER_1000(13)
#endif
#if FILLER_BLOCKS > 13
FILLER_1000(14)
#endif
#if FILLER_BLOCKS > 14
FILLER_1000(15)
#endif
#if FILLER_BLOCKS > 15
FILLER_1000(16)
#endif
