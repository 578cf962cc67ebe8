// Differential fuzzing of the argument vector: the launcher's splitter and
// argument operations against the rule table of the model, on the same
// bytes. Any difference aborts with both answers.
//
// Input: the bytes up to the first NUL are the command line; the bytes
// after it, up to the next NUL, are the module path (a fixed path when the
// input holds no NUL). Each string gets a heap block of exactly its size,
// so reading past its NUL is caught.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "launcher/arguments.h"
#include "launcher/memory.h"
#include "token_model.h"

// The launcher's memory management, on malloc so that the sanitizers see
// every block the vector and the copies take.
void memory_ready() {}
void* mem_alloc(size_t size) {
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) abort();
    return block;
}
void mem_free(void* payload) { free(payload); }
void memory_return_reserve() {}

namespace {

char* exact_copy(const uint8_t* bytes, size_t size) {
    char* s = static_cast<char*>(malloc(size + 1));
    if (size != 0) memcpy(s, bytes, size);
    s[size] = 0;
    return s;
}

void print_bytes(const char* name, const std::string& bytes) {
    fprintf(stderr, "%s (%zu bytes):", name, bytes.size());
    for (unsigned char b : bytes) fprintf(stderr, " %02X", b);
    fprintf(stderr, "\n");
}

[[noreturn]] void differ(const char* line, const char* what, int64_t n, const std::string& launcher,
                         const std::string& model) {
    fprintf(stderr, "launcher and model differ: %s", what);
    if (n != INT64_MIN) fprintf(stderr, " of %lld", static_cast<long long>(n));
    fprintf(stderr, "\n");
    print_bytes("command line", line);
    print_bytes("launcher", launcher);
    print_bytes("model", model);
    abort();
}

std::string number(int64_t value) { return std::to_string(value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t line_size = nul ? static_cast<size_t>(nul - data) : size;
    char* line = exact_copy(data, line_size);
    char* module_path;
    if (nul) {
        const uint8_t* path = nul + 1;
        const size_t rest = size - line_size - 1;
        const uint8_t* end = static_cast<const uint8_t*>(memchr(path, 0, rest));
        module_path = exact_copy(path, end ? static_cast<size_t>(end - path) : rest);
    } else {
        static const char kPath[] = "C:\\Program Files\\Setup\\launcher.exe";
        module_path = exact_copy(reinterpret_cast<const uint8_t*>(kPath), sizeof kPath - 1);
    }

    const token_model::Arguments model = token_model::arguments(module_path, line);
    argument_setup_from(module_path, line);

    const int32_t count = argument_count();
    if (count != model.count()) differ(line, "argument count", INT64_MIN, number(count), number(model.count()));

    std::vector<int32_t> probes = {INT32_MIN, INT32_MIN + 1, -2, -1, INT32_MAX - 1, INT32_MAX};
    for (int64_t n = 0; n <= static_cast<int64_t>(count) + 2; ++n) probes.push_back(static_cast<int32_t>(n));
    for (int32_t n : probes) {
        char* copy = argument_copy(n);
        const std::string got = copy ? std::string(copy) : std::string();
        const std::string want = model.copy(n);
        if (got != want) differ(line, "argument copy", n, got, want);
        if (copy != nullptr && *copy == 0) differ(line, "storage held by an empty copy", n, got, want);
        mem_free(copy);
    }

    argument_release();
    free(line);
    free(module_path);
    return 0;
}
