// The one platform seam of the symbolizer: running a helper program with
// text on its standard input and collecting its standard output
// (process_posix.cpp, process_windows.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace symbolize {

// Runs argv[0], looked up on the search path, with the other entries as
// its arguments (passed as they are, through no shell) and `input` as its
// standard input, in `folder` when one is given. True when it ran and
// exited with status 0; otherwise `error` says what went wrong.
bool run_with_input(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                    std::string* error, const std::string& folder = std::string());

// The same run started before its input is known, so that the helper's own
// start-up overlaps ours: start_early() launches it (null, with `error`,
// when it cannot), finish() hands it the whole input and collects its
// output as run_with_input does. One never finished is ended and reaped
// when it is destroyed.
class EarlyRun {
public:
    virtual ~EarlyRun() = default;
    virtual bool finish(const std::string& input, std::string* output, std::string* error) = 0;
};
std::unique_ptr<EarlyRun> start_early(const std::vector<std::string>& argv, const std::string& folder,
                                      std::string* error);

}  // namespace symbolize
