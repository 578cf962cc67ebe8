// The command-line rows of tests/cmdline_rows.txt (the format is described
// at its top), for the splitting tests.
#pragma once

#include <string>
#include <vector>

namespace cmdline_rows {

struct Row {
    std::string line;                 // the whole command line
    std::vector<std::string> tokens;  // every token, the program token first
};

struct Family {
    std::string name;
    std::vector<Row> rows;
};

// The families of a table's text, in order; on a malformed line, none, and
// `error` says where and why.
std::vector<Family> parse(const std::string& text, std::string* error);

// The families of the table file at `path`; a file that cannot be read or
// parsed ends the program with a message, since no test could run without it.
std::vector<Family> load(const char* path);

}  // namespace cmdline_rows
