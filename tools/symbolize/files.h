// The user's files as the symbolizer reads and names them. A file that
// cannot be read is bad input: the run ends at once with exit status 2 and
// one line naming the file and the reason (BadInput, caught by main).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace symbolize {

struct BadInput {
    std::string message;
};

[[noreturn]] void bad(const std::string& message);

// One line on standard error, "symbolize: " and `message` with its control
// bytes shown (text_lines.h shown): a name in it cannot forge another line.
void warn(const std::string& message);

// The whole file, or bad input naming it. "-" is standard input.
std::vector<uint8_t> read_file(const std::string& path);

bool exists(const std::string& path);

// The path as the user's folder resolves it: what the output names.
std::string full_path(const std::string& path);

// What follows the last "/" or "\", as the loader names a module.
std::string file_name(const std::string& path);

// What tells one file from another however it is reached: its device and
// inode where the system gives them (so that a hard link is the file it
// links), else its path with every link resolved; the path as given when
// neither can be had.
std::string file_identity(const std::string& path);

std::string folder_of(const std::string& path);

std::string as_text(const std::vector<uint8_t>& data);

}  // namespace symbolize
