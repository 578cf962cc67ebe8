#include "launcher/arguments.h"

#include <stddef.h>

#include "launcher/cmdline.h"
#include "launcher/memory.h"

namespace {

struct ArgumentVector {
    int32_t token_number;
    uint32_t capacity;  // entries the array has room for
    char** entries;
    char* texts;  // every entry's bytes, entry 0 first, in one block
};

ArgumentVector vector;

// Out of line for size: one copy for its three callers.
__attribute__((noinline)) size_t length_of(const char* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

void copy_bytes(char* to, const char* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Doubling keeps the number of allocations logarithmic in the token count.
void make_room_for(uint32_t index) {
    if (index < vector.capacity) return;
    const uint32_t old_capacity = vector.capacity;
    const uint32_t capacity = old_capacity == 0 ? 8 : old_capacity * 2;
    char** entries = static_cast<char**>(mem_alloc(sizeof(char*) * capacity));
    for (uint32_t i = 0; i < old_capacity; ++i) entries[i] = vector.entries[i];
    mem_free(vector.entries);
    vector.entries = entries;
    vector.capacity = capacity;
}

}  // namespace

void argument_setup_from(const char* module_path, const char* command_line) {
    vector.token_number = 0;
    const size_t path_length = length_of(module_path);
    const size_t line_length = length_of(command_line);

    // A token keeps at most the bytes of its own stretch and is followed by a
    // blank or the end, so the texts with their NULs never exceed the line.
    vector.texts = static_cast<char*>(mem_alloc(path_length + 1 + line_length + 1));
    copy_bytes(vector.texts, module_path, path_length + 1);
    make_room_for(0);
    vector.entries[0] = vector.texts;

    unsigned char* out = reinterpret_cast<unsigned char*>(vector.texts + path_length + 1);
    // The program token is scanned like the others, then written over.
    for_each_token(reinterpret_cast<const unsigned char*>(command_line), out, [](unsigned char* token, size_t kept) {
        if (vector.token_number > 0) {
            token[kept] = 0;
            make_room_for(static_cast<uint32_t>(vector.token_number));
            vector.entries[vector.token_number] = reinterpret_cast<char*>(token);
            token += kept + 1;
        }
        ++vector.token_number;
        return token;
    });
}

int32_t argument_count() { return vector.token_number - 1; }

char* argument_copy(int32_t n) {
    if (n < 0 || n >= vector.token_number) return nullptr;
    const char* entry = vector.entries[n];
    size_t length = length_of(entry);
    if (n == 0 && length > 255) length = 255;
    if (length == 0) return nullptr;
    char* copy = static_cast<char*>(mem_alloc(length + 1));
    copy_bytes(copy, entry, length);
    copy[length] = 0;
    return copy;
}

void argument_release() {
    mem_free(vector.entries);
    mem_free(vector.texts);
    vector = ArgumentVector{};
}
