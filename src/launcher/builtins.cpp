// The compiler may emit calls to these even in freestanding code, and there
// is no C runtime to provide them.
#include <stddef.h>

extern "C" void* memcpy(void* to, const void* from, size_t n) {
    void* result = to;
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
    return result;
}

extern "C" void* memset(void* to, int value, size_t n) {
    void* result = to;
    asm volatile("rep stosb" : "+D"(to), "+c"(n) : "a"(value) : "memory");
    return result;
}
