#include "token_model.h"

#include <stddef.h>

namespace token_model {
namespace {

enum class Quote { none, double_quote, single_quote, any };

enum class Byte { end, blank, double_quote, single_quote, ordinary };

// What the byte after the current one must be for a row to apply.
enum class Next { anything, same_quote, not_same_quote };

enum class Effect {
    end_line,   // the token ends, and so does the command line
    end_token,  // the token ends before this byte
    drop_pair,  // this byte and the next are consumed, nothing kept
    drop,       // this byte is consumed, nothing kept
    keep,       // this byte joins the token's text
};

struct Row {
    Quote state;
    Byte byte;
    Next next;
    Effect effect;
    Quote after;  // unused where the token ends
};

// One row per line of the rules, in their order.
const Row kRules[] = {
    {Quote::any, Byte::end, Next::anything, Effect::end_line, Quote::none},
    {Quote::none, Byte::blank, Next::anything, Effect::end_token, Quote::none},
    {Quote::none, Byte::double_quote, Next::same_quote, Effect::drop_pair, Quote::none},
    {Quote::none, Byte::double_quote, Next::not_same_quote, Effect::drop, Quote::double_quote},
    {Quote::none, Byte::single_quote, Next::same_quote, Effect::drop_pair, Quote::none},
    {Quote::none, Byte::single_quote, Next::not_same_quote, Effect::drop, Quote::single_quote},
    {Quote::none, Byte::ordinary, Next::anything, Effect::keep, Quote::none},
    {Quote::double_quote, Byte::blank, Next::anything, Effect::keep, Quote::double_quote},
    {Quote::double_quote, Byte::double_quote, Next::same_quote, Effect::drop_pair, Quote::double_quote},
    {Quote::double_quote, Byte::double_quote, Next::not_same_quote, Effect::drop, Quote::none},
    {Quote::double_quote, Byte::single_quote, Next::anything, Effect::keep, Quote::double_quote},
    {Quote::double_quote, Byte::ordinary, Next::anything, Effect::keep, Quote::double_quote},
    {Quote::single_quote, Byte::blank, Next::anything, Effect::keep, Quote::single_quote},
    {Quote::single_quote, Byte::single_quote, Next::same_quote, Effect::drop_pair, Quote::single_quote},
    {Quote::single_quote, Byte::single_quote, Next::not_same_quote, Effect::drop, Quote::none},
    {Quote::single_quote, Byte::double_quote, Next::anything, Effect::keep, Quote::single_quote},
    {Quote::single_quote, Byte::ordinary, Next::anything, Effect::keep, Quote::single_quote},
};

Byte byte_class(unsigned char b) {
    if (b == 0x00) return Byte::end;
    if (b <= 0x20) return Byte::blank;
    if (b == 0x22) return Byte::double_quote;
    if (b == 0x27) return Byte::single_quote;
    return Byte::ordinary;
}

bool next_matches(Next next, unsigned char current, unsigned char following) {
    switch (next) {
    case Next::anything:
        return true;
    case Next::same_quote:
        return following == current;
    case Next::not_same_quote:
        return following != current;
    }
    return false;
}

// The one row that applies; the rules leave no case open, so there is one.
const Row& rule_for(Quote state, const unsigned char* at) {
    for (const Row& row : kRules) {
        if (row.state != Quote::any && row.state != state) continue;
        if (row.byte != byte_class(at[0])) continue;
        // The end has no next byte; every other row may look at it.
        if (row.byte != Byte::end && !next_matches(row.next, at[0], at[1])) continue;
        return row;
    }
    __builtin_trap();
}

}  // namespace

std::vector<std::string> split(const char* command_line) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(command_line);
    std::vector<std::string> tokens;
    for (;;) {
        while (byte_class(*at) == Byte::blank) ++at;
        if (byte_class(*at) == Byte::end) return tokens;
        std::string text;
        Quote state = Quote::none;
        bool in_token = true;
        while (in_token) {
            const Row& row = rule_for(state, at);
            switch (row.effect) {
            case Effect::end_line:
            case Effect::end_token:
                in_token = false;  // `at` stays on the ending byte
                break;
            case Effect::drop_pair:
                at += 2;
                state = row.after;
                break;
            case Effect::drop:
                at += 1;
                state = row.after;
                break;
            case Effect::keep:
                text.push_back(static_cast<char>(*at));
                at += 1;
                state = row.after;
                break;
            }
        }
        tokens.push_back(text);
    }
}

int32_t Arguments::count() const { return static_cast<int32_t>(tokens.size()) - 1; }

std::string Arguments::copy(int32_t n) const {
    const int64_t token_number = static_cast<int64_t>(tokens.size());
    if (n < 0 || n >= token_number) return std::string();
    if (n == 0) return module_path.substr(0, 255);
    return tokens[static_cast<size_t>(n)];
}

Arguments arguments(const char* module_path, const char* command_line) {
    Arguments a;
    a.module_path = module_path;
    a.tokens = split(command_line);
    return a;
}

}  // namespace token_model
