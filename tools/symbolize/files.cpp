#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <sys/stat.h>

#include "text_lines.h"

namespace symbolize {

void bad(const std::string& message) { throw BadInput{message}; }

void warn(const std::string& message) { std::cerr << "symbolize: " << shown(message) << "\n"; }

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) bad(path + ": cannot read: " + std::strerror(errno));
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
    const bool failed = std::ferror(f) != 0;
    const int why = errno;
    if (f != stdin) std::fclose(f);
    if (failed) bad(path + ": cannot read: " + std::strerror(why));
    return data;
}

bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

std::string full_path(const std::string& path) {
    if (path == "-") return path;
    std::error_code failed;
    const std::filesystem::path full = std::filesystem::absolute(path, failed);
    return failed ? path : full.lexically_normal().string();
}

std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string file_identity(const std::string& path) {
    struct stat st {};
    // Windows' C runtime gives no inode (0): the resolved path must do there.
    if (::stat(path.c_str(), &st) == 0 && st.st_ino != 0)
        return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    std::error_code failed;
    const std::filesystem::path real = std::filesystem::weakly_canonical(path, failed);
    return failed ? path : real.string();
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string as_text(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

}  // namespace symbolize
