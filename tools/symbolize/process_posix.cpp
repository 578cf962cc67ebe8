#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "process.h"

extern char** environ;

namespace symbolize {

bool run_with_input(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                    std::string* error, const std::string& folder) {
    // The input goes through an unlinked temporary file, so that a child that
    // writes a lot before it has read everything cannot block us both.
    FILE* in = tmpfile();
    if (in == nullptr || fwrite(input.data(), 1, input.size(), in) != input.size() || fflush(in) != 0 ||
        fseek(in, 0, SEEK_SET) != 0) {
        *error = std::string("cannot make its input file: ") + strerror(errno);
        if (in) fclose(in);
        return false;
    }
    int out[2];
    if (pipe(out) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        fclose(in);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(in), 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
#else
    (void)folder;  // left in ours where the C library cannot change it for the child
#endif
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fclose(in);
    if (spawned != 0) {
        close(out[0]);
        *error = std::string("cannot start ") + argv[0] + ": " +
                 (spawned == ENOENT ? std::string("not found on the search path (PATH)") : strerror(spawned));
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            output->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = argv[0] + " failed";
        return false;
    }
    return true;
}

}  // namespace symbolize
