#include "runner_log.h"

#include "text_lines.h"

namespace symbolize {
namespace {

// The next blank-separated field; empty at the end of the line.
std::string_view field(std::string_view* rest) {
    const size_t blank = rest->find(' ');
    std::string_view out = rest->substr(0, blank);
    *rest = blank == std::string_view::npos ? std::string_view() : rest->substr(blank + 1);
    return out;
}

bool hex(std::string_view text, uint64_t* out) {
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    uint64_t value = 0;
    for (char c : text.substr(2)) {
        const int v = hex_digit_value(c);
        if (v < 0) return false;
        value = value << 4 | static_cast<uint64_t>(v);
    }
    *out = value;
    return true;
}

bool fail(std::string* reason, const char* text) {
    *reason = text;
    return false;
}

bool parse_line(std::string_view line, RunnerLog* log, std::string* reason) {
    std::string_view rest = line;
    const std::string_view kind = field(&rest);
    if (kind == "module") {
        LoggedModule m;
        if (!hex(field(&rest), &m.base) || !hex(field(&rest), &m.size))
            return fail(reason, "module record without 0x hex base and size");
        m.name = std::string(field(&rest));
        m.path = std::string(rest);
        if (m.name.empty()) return fail(reason, "module record without a name");
        log->modules.push_back(std::move(m));
        return true;
    }
    if (kind == "exception") {
        if (!hex(field(&rest), &log->exception_code) || !hex(field(&rest), &log->exception_address) ||
            !hex(field(&rest), &log->exception_thread) || !rest.empty())
            return fail(reason, "exception record is not CODE ADDRESS THREAD in 0x hex");
        log->has_exception = true;
        return true;
    }
    if (kind == "frame") {
        const std::string_view number = field(&rest);
        uint64_t address = 0;
        if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string_view::npos ||
            !hex(field(&rest), &address) || !rest.empty())
            return fail(reason, "frame record is not N ADDRESS");
        if (std::stoul(std::string(number)) != log->frames.size()) return fail(reason, "frame records out of order");
        log->frames.push_back(address);
        return true;
    }
    if (kind == "exit") {
        if (!hex(field(&rest), &log->exit_status) || !rest.empty())
            return fail(reason, "exit record is not STATUS in 0x hex");
        log->has_exit = true;
        return true;
    }
    return fail(reason, "not a record of the debug runner's log");
}

}  // namespace

bool parse_runner_log(std::string_view text, RunnerLog* log, size_t* bad_line, std::string* reason) {
    return for_each_line(text, [&](std::string_view line, size_t number) {
        if (line.empty() || line[0] == '#' || parse_line(line, log, reason)) return true;
        *bad_line = number;
        return false;
    });
}

bool same_file_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(std::string(a)) == ascii_lower(std::string(b));
}

}  // namespace symbolize
