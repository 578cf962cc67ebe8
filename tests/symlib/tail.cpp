// One function linked after the chain whose code differs from build to
// build in an immediate only (TAIL_VALUE): two builds that differ so hold
// other code, yet the same bytes at every address of the chain, so no
// report of the chain can tell them apart.

extern "C" __attribute__((noinline, used)) int tail_mix(int x) { return x ^ TAIL_VALUE; }
