#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

namespace {

bool spawn(const std::vector<std::string>& argv, int in, int out, int close_in_child, int close_out_child,
           const std::string& folder, pid_t* pid, std::string* error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addclose(&actions, close_in_child);
    posix_spawn_file_actions_addclose(&actions, close_out_child);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
#else
    (void)folder;
#endif
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        *error = std::string("cannot start ") + argv[0] + ": " +
                 (spawned == ENOENT ? std::string("not found on the search path (PATH)") : strerror(spawned));
    return spawned == 0;
}

class PipedRun : public EarlyRun {
public:
    PipedRun(std::string program, pid_t pid, int in, int out)
        : program_(std::move(program)), pid_(pid), in_(in), out_(out) {}
    ~PipedRun() override {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        close_all();
        reap();
    }
    bool finish(const std::string& input, std::string* output, std::string* error) override {
        // Written and read in turn as each side is ready: a child that
        // answers before it has read everything must not block us both.
        size_t written = 0;
        char buffer[65536];
        // A child that ends before it has read it all gives an error here,
        // not a SIGPIPE that would end us.
        struct sigaction ignore = {}, before = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before);
        if (input.empty()) close_fd(&in_);
        while (out_ >= 0) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {in_, POLLOUT, 0}};
            const nfds_t count = in_ >= 0 ? 2 : 1;
            if (poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (count == 2 && fds[1].revents != 0) {
                const ssize_t n =
                    (fds[1].revents & POLLOUT) ? write(in_, input.data() + written, input.size() - written) : -1;
                if (n > 0) written += static_cast<size_t>(n);
                if (n < 0 && errno != EINTR && errno != EAGAIN) close_fd(&in_);  // it stopped reading
                if (written == input.size()) close_fd(&in_);
            }
            if (fds[0].revents != 0) {
                const ssize_t n = read(out_, buffer, sizeof buffer);
                if (n > 0) {
                    output->append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close_fd(&out_);
                }
            }
        }
        close_all();
        sigaction(SIGPIPE, &before, nullptr);
        const int status = reap();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || written != input.size()) {
            *error = program_ + " failed";
            return false;
        }
        return true;
    }

private:
    static void close_fd(int* fd) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    void close_all() {
        close_fd(&in_);
        close_fd(&out_);
    }
    int reap() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return status;
    }

    std::string program_;
    pid_t pid_;
    int in_, out_;
};

}  // namespace

std::unique_ptr<EarlyRun> start_early(const std::vector<std::string>& argv, const std::string& folder,
                                      std::string* error) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    pid_t pid = 0;
    const bool spawned = spawn(argv, in[0], out[1], in[1], out[0], folder, &pid, error);
    close(in[0]);
    close(out[1]);
    if (!spawned) {
        close(in[1]);
        close(out[0]);
        return nullptr;
    }
    return std::make_unique<PipedRun>(argv[0], pid, in[1], out[0]);
}

}  // namespace symbolize
