// An executable statement of the command-line token rules, kept apart from
// the launcher's splitter so the two can be run against each other: the
// rules are a table of rows here, looked up byte by byte, with no shortcut
// of their own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace token_model {

// Every token of a NUL-terminated command line, the program token first.
std::vector<std::string> split(const char* command_line);

// What the argument vector built from these tokens answers.
struct Arguments {
    std::string module_path;          // entry 0, as handed to the setup
    std::vector<std::string> tokens;  // every token, program token included

    // Token number - 1: -1 for a line without tokens.
    int32_t count() const;
    // The argument copy of n; empty where the copy holds no storage.
    std::string copy(int32_t n) const;
};

Arguments arguments(const char* module_path, const char* command_line);

}  // namespace token_model
