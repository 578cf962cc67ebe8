// A small setup library for trying the launcher: Vq7Setup reads the package
// description named by its argument, an ini-style file such as
//
//   [package]
//   name=Example Tools
//   version=2.1
//   restart=yes
//   requires=core, network
//
// says on standard output what it found, reports a valid package (one with a
// name and a version) by a non-zero result, and sets the status flag when the
// package asks for a restart.
//
// The requirement check has a bug kept on purpose: a component it does not
// know ends the run with a runtime error three calls deep in this library
// (examples/demo/broken.ini), a real fault to follow with `./dev explain`.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

struct Package {
    char name[128];
    char version[32];
    char requires[256];
    bool restart;
};

struct Component {
    const char* name;
    const char* version;
};

const Component kComponents[] = {
    {"core", "2.1"},
    {"network", "1.4"},
};

// Strips leading and trailing blanks (the line end among them) in place.
char* trim(char* s) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    size_t n = strlen(s);
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = 0;
    return s;
}

void copy_value(char* to, size_t size, const char* value) { snprintf(to, size, "%s", value); }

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
        else if (strcmp(key, "requires") == 0) copy_value(package->requires, sizeof package->requires, value);
        else if (strcmp(key, "restart") == 0) package->restart = is_yes(value);
    }
    const bool read_ok = ferror(file) == 0;
    fclose(file);
    return read_ok;
}

// The steps of the requirement check are kept out of line, each with a
// frame of its own, so that a report of the fault shows the whole road.

// The component of that name, or null when there is none.
__attribute__((noinline)) const Component* find_component(const char* name) {
    for (const Component& component : kComponents) {
        if (strcmp(component.name, name) == 0) return &component;
    }
    return nullptr;
}

// The bug: an unknown name gives a null component, used unchecked.
__attribute__((noinline)) void print_requirement(const char* name) {
    const Component* component = find_component(name);
    printf("demo setup: requires %s %s\n", name, component->version);
}

// Each name of the comma-separated list, blanks around it dropped.
__attribute__((noinline)) void check_requirements(const Package& package) {
    char list[sizeof package.requires];
    snprintf(list, sizeof list, "%s", package.requires);
    for (char* name = strtok(list, ","); name != nullptr; name = strtok(nullptr, ",")) {
        name = trim(name);
        if (*name != 0) print_requirement(name);
    }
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
        check_requirements(package);
        if (package.restart) *status_flag = 1;
        result = 1;
    }
    // The launcher ends the process without the C runtime's exit handling.
    fflush(stdout);
    return result;
}
