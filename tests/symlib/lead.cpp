// Code linked ahead of the chain that only moves it: LEAD_FUNCTIONS (8, 16,
// 24 or 32) small functions, each with a call, so that the chain's
// functions lie at other addresses than in the builds without it.

#define LEAD extern "C" __attribute__((noinline, used))

extern "C" volatile int lead_sink;
volatile int lead_sink = 0;

LEAD int lead_leaf(int n) { return lead_sink + n; }

#define LEAD_FN(n) \
    LEAD int lead_##n(int x) { return lead_leaf(x + n) + 1; }
// clang-format off
#define LEAD_8(p) LEAD_FN(p##0) LEAD_FN(p##1) LEAD_FN(p##2) LEAD_FN(p##3) \
    LEAD_FN(p##4) LEAD_FN(p##5) LEAD_FN(p##6) LEAD_FN(p##7)
// clang-format on

#if LEAD_FUNCTIONS >= 8
LEAD_8(1)
#endif
#if LEAD_FUNCTIONS >= 16
LEAD_8(2)
#endif
#if LEAD_FUNCTIONS >= 24
LEAD_8(3)
#endif
#if LEAD_FUNCTIONS >= 32
LEAD_8(4)
#endif
