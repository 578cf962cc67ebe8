// Marks a variable declared here and defined elsewhere in the launcher.
//
// For a MinGW target Clang reaches such a variable through a pointer that
// the linker fills in, since a variable might come from a DLL; that
// pointer is an absolute address, one more fixup at every base and one
// more load at every use. Declared hidden, it is reached directly,
// relative to the instruction. GCC, built with -mcmodel=small, reaches it
// directly already, and warns that it ignores visibility on this target.
#pragma once

#if defined(__clang__)
#define IN_IMAGE __attribute__((visibility("hidden")))
#else
#define IN_IMAGE
#endif
