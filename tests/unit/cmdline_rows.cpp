#include "cmdline_rows.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace cmdline_rows {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One <...> field starting at line[at], decoded; `at` moves past it.
bool field(const std::string& line, size_t& at, std::string& out, std::string& why) {
    if (at >= line.size() || line[at] != '<') {
        why = "expected <";
        return false;
    }
    out.clear();
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '>') {
            ++at;
            return true;
        }
        if (c == '<') break;
        if (c != '%') {
            out += c;
            continue;
        }
        const int high = at + 1 < line.size() ? hex_digit(line[at + 1]) : -1;
        const int low = at + 2 < line.size() ? hex_digit(line[at + 2]) : -1;
        if (high < 0 || low < 0) {
            why = "% must be followed by two hex digits";
            return false;
        }
        out += static_cast<char>(high * 16 + low);
        at += 2;
    }
    why = "field not closed by >";
    return false;
}

bool row(const std::string& line, Row& out, std::string& why) {
    size_t at = 0;
    if (!field(line, at, out.line, why)) return false;
    if (line.compare(at, 3, " ->") != 0) {
        why = "expected -> after the command line";
        return false;
    }
    at += 3;
    for (;;) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at == line.size()) return true;
        out.tokens.emplace_back();
        if (!field(line, at, out.tokens.back(), why)) return false;
    }
}

}  // namespace

std::vector<Family> parse(const std::string& text, std::string* error) {
    std::vector<Family> families;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(' ') == std::string::npos || line[0] == '#') continue;
        std::string why;
        if (line[0] == '[' && line.back() == ']') {
            families.push_back({line.substr(1, line.size() - 2), {}});
            continue;
        }
        Row r;
        if (families.empty()) {
            why = "a row before the first [family]";
        } else if (row(line, r, why)) {
            families.back().rows.push_back(r);
            continue;
        }
        *error = "line " + std::to_string(number) + ": " + why;
        return {};
    }
    if (families.empty()) *error = "no rows";
    for (const Family& f : families) {
        if (f.rows.empty()) {
            *error = "family " + f.name + " has no rows";
            return {};
        }
    }
    return families;
}

std::vector<Family> load(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string error = "cannot be read";
    std::vector<Family> families = file ? parse(text.str(), &error) : std::vector<Family>();
    if (families.empty()) {
        fprintf(stderr, "%s: %s\n", path, error.c_str());
        exit(1);
    }
    return families;
}

}  // namespace cmdline_rows
