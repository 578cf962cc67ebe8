// A small setup library for trying the launcher: Vq7Setup reads the package
// description named by its argument, an ini-style file such as
//
//   [package]
//   name=Example Tools
//   version=2.1
//   restart=yes
//
// says on standard output what it found, reports a valid package (one with a
// name and a version) by a non-zero result, and sets the status flag when the
// package asks for a restart.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

struct Package {
    char name[128];
    char version[32];
    bool restart;
};

// Strips leading and trailing blanks (the line end among them) in place.
char* trim(char* s) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    size_t n = strlen(s);
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = 0;
    return s;
}

void copy_value(char* to, size_t size, const char* value) {
    snprintf(to, size, "%s", value);
}

bool is_yes(const char* value) {
    return strcmp(value, "yes") == 0 || strcmp(value, "true") == 0 || strcmp(value, "1") == 0;
}

// Reads the keys of the [package] section; other sections, comments
// (; or #) and lines without '=' are skipped. False when unreadable.
bool read_package(const char* path, Package* package) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    char line[512];
    bool in_package = false;
    while (fgets(line, sizeof line, file) != nullptr) {
        char* text = trim(line);
        if (*text == 0 || *text == ';' || *text == '#') continue;
        if (*text == '[') {
            in_package = strcmp(text, "[package]") == 0;
            continue;
        }
        char* equals = strchr(text, '=');
        if (!in_package || equals == nullptr) continue;
        *equals = 0;
        const char* key = trim(text);
        const char* value = trim(equals + 1);
        if (strcmp(key, "name") == 0) copy_value(package->name, sizeof package->name, value);
        else if (strcmp(key, "version") == 0) copy_value(package->version, sizeof package->version, value);
        else if (strcmp(key, "restart") == 0) package->restart = is_yes(value);
    }
    const bool read_ok = ferror(file) == 0;
    fclose(file);
    return read_ok;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t Vq7Setup(int32_t* status_flag, const char* argument) {
    Package package{};
    int32_t result = 0;
    if (*argument == 0) {
        printf("demo setup: no package file given\n");
    } else if (!read_package(argument, &package)) {
        printf("demo setup: cannot read \"%s\"\n", argument);
    } else if (package.name[0] == 0 || package.version[0] == 0) {
        printf("demo setup: \"%s\" is not a valid package (it needs a name and a version)\n", argument);
    } else {
        printf("demo setup: package \"%s\" %s, %s\n", package.name, package.version,
               package.restart ? "restart requested" : "no restart");
        if (package.restart) *status_flag = 1;
        result = 1;
    }
    // The launcher ends the process without the C runtime's exit handling.
    fflush(stdout);
    return result;
}
