// Reading the debug runner's log: its records are those that the head of
// tools/debugrun/debugrun.cpp, its writer, lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace symbolize {

struct LoggedModule {
    uint64_t base = 0;
    uint64_t size = 0;
    std::string name;
    std::string path;
};

struct RunnerLog {
    std::vector<LoggedModule> modules;
    std::vector<uint64_t> frames;  // in order of N
    bool has_exception = false;
    uint64_t exception_code = 0, exception_address = 0, exception_thread = 0;
    bool has_exit = false;
    uint64_t exit_status = 0;
};

// Parses `text`; on a line that is no record, returns false with its
// number (from 1) and the reason.
bool parse_runner_log(std::string_view text, RunnerLog* log, size_t* bad_line, std::string* reason);

// ASCII case-insensitive equality, for file names as the loader gives them.
bool same_file_name(std::string_view a, std::string_view b);

}  // namespace symbolize
