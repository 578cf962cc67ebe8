// The argument vector: entry 0 the module path, entries 1 and up the tokens
// of the command line after the program token. Built once, then read-only.
#pragma once

#include <stdint.h>

// Builds the vector from `module_path` and the NUL-terminated `command_line`,
// both read once, in place. Allocates through mem_alloc.
void argument_setup_from(const char* module_path, const char* command_line);

// Tokens after the program token; -1 when the line held no token at all.
int32_t argument_count();

// A new NUL-terminated copy of argument `n`, owned by the caller (mem_free),
// or null for an empty result: an empty argument, a negative `n`, an `n`
// above the count, and argument 0 of a line without tokens.
char* argument_copy(int32_t n);

// Releases the vector and its strings.
void argument_release();
