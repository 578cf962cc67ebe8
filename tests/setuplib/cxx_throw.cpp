// The one source of the tests' library built with C++ exceptions: a throw
// that nothing catches, so the exception leaves Vq7Setup as it would leave
// a library written in C++ that lets one escape.
#include <stdexcept>

extern "C" __attribute__((noinline)) void lt_throw_uncaught() { throw std::runtime_error("nobody catches this"); }
