/*
 * Parses command lines against tables of options and prints the matching help. parse_options looks
 * up each argument in the groups, writes the value through the option's target pointer or calls
 * its handler, and stops at the first error, leaving earlier targets changed. ArgOptions::print
 * lays out the same tables in two columns with wrap_text. The targets must outlive the tables that
 * point to them.
 */
#include "common/options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/log_printer.h"

bool parse_int64_prefix(const std::string& text, int64_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on an error, so it is cleared first; otherwise an old ERANGE would
    // reject a good number. Text after the digits is ignored: "12abc" gives 12, while "abc" fails
    // because nothing was consumed.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return false;
    }
    out = static_cast<int64_t>(v);
    return true;
}

bool parse_int_prefix(const std::string& text, int& out) {
    int64_t v = 0;
    // Parsing in 64 bits first lets 3000000000 be refused rather than wrapped into an int. `out`
    // is untouched on failure.
    if (!parse_int64_prefix(text, v) || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool parse_float_prefix(const std::string& text, float& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) {
        return false;
    }
    out = v;
    return true;
}

// Adapts a handler that does not take the `reported` flag. As the flag then stays false,
// parse_options logs its general error when such a handler returns a negative value.
ManualHandler ManualFunction::make_function(std::function<int(int argc, const char** argv, int index)> fn) {
    return [fn = std::move(fn)](int argc, const char** argv, int index, bool&) { return fn(argc, argv, index); };
}

namespace {

template <typename Option>
bool matches(const Option& option, const std::string& arg) {
    // Options may lack a short or long name. Without the empty checks, an empty command-line
    // argument would match them.
    return (!option.short_name.empty() && option.short_name == arg) ||
           (!option.long_name.empty() && option.long_name == arg);
}

template <typename Option>
const Option* find_option(const std::vector<Option>& options, const std::string& arg) {
    for (const Option& option : options) {
        if (matches(option, arg)) {
            return &option;
        }
    }
    return nullptr;
}

// `desc` points into the option tables, so rows may not outlive the ArgOptions they were built
// from.
struct Row {
    std::string left;
    const std::string* desc;
};

template <typename Option>
void add_rows(std::vector<Row>& rows, const std::vector<Option>& options, const char* placeholder) {
    for (const Option& option : options) {
        std::string left = option.short_name;
        if (!option.short_name.empty() && !option.long_name.empty()) {
            left += ", ";
        }
        left += option.long_name;
        if (placeholder != nullptr) {
            left += " ";
            left += placeholder;
        }
        rows.push_back({std::move(left), &option.desc});
    }
}

// Leaves out the line feed, which wrap_text treats as a forced line break and not as a gap between
// words.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool parse_options(int argc, const char** argv, const std::vector<ArgOptions>& groups) {
    bool reported = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool found = false;
        bool invalid = false;
        for (const ArgOptions& group : groups) {
            // The first match wins: earlier groups come before later ones, and within a group the
            // types are tried in the order of this chain.
            if (const StringOption* o = find_option(group.string_options, arg)) {
                found = true;
                // The next argument is taken as the value whatever it looks like, even if it
                // starts with a dash.
                if (++i >= argc) {
                    invalid = true;
                } else if (o->separator != 0 && !o->target->empty()) {
                    // A repeated option appends: with separator ',' the values "a" and "b" give
                    // "a,b". A nonzero separator outside 1..255 joins them with nothing between.
                    if (o->separator > 0 && o->separator <= 255) {
                        o->target->push_back(static_cast<char>(o->separator));
                    }
                    *o->target += argv[i];
                } else {
                    *o->target = argv[i];
                }
            } else if (const IntOption* o = find_option(group.int_options, arg)) {
                found = true;
                invalid = ++i >= argc || !parse_int_prefix(argv[i], *o->target);
            } else if (const FloatOption* o = find_option(group.float_options, arg)) {
                found = true;
                invalid = ++i >= argc || !parse_float_prefix(argv[i], *o->target);
            } else if (const BoolOption* o = find_option(group.bool_options, arg)) {
                found = true;
                *o->target = o->value;
            } else if (const ManualOption* o = find_option(group.manual_options, arg)) {
                found = true;
                // The handler returns how many arguments it used after the option itself, so 0
                // suits a plain switch; a negative value means failure. It sets `reported` when it
                // has already logged the reason.
                const int consumed = o->handler(argc, argv, i, reported);
                if (consumed < 0) {
                    invalid = true;
                } else {
                    i += consumed;
                }
            }
            if (found) {
                break;
            }
        }
        if (invalid) {
            if (!reported) {
                FE_LOG_ERROR("error: invalid parameter for argument \"%s\": \"%s\"", arg.c_str(),
                             i < argc ? argv[i] : "");
            }
            return false;
        }
        if (!found) {
            FE_LOG_ERROR("error: unknown argument: %s", arg.c_str());
            return false;
        }
    }
    return true;
}

std::string ArgOptions::wrap_text(const std::string& text, size_t width, size_t indent) {
    // A width of 0 would make the splitting loop below remove nothing from a long word and never
    // end.
    width = std::max<size_t>(width, 1);
    std::string newline(indent + 1, ' ');  // built in place: GCC 12 warns on "\n" + std::string under TSan
    newline[0] = '\n';
    std::string out;
    size_t column = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            out += newline;
            column = 0;
            ++i;
            continue;
        }
        if (is_c_space(c)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && text[end] != '\n' && !is_c_space(text[end])) {
            ++end;
        }
        std::string_view word(text.data() + i, end - i);
        i = end;
        while (!word.empty()) {
            const size_t gap = column > 0 ? 1 : 0;
            // The gap counts towards the width: at width 10, "hello wide" fits exactly (5 + 1 + 4)
            // and a following "world" starts a new line.
            if (column + gap + word.size() <= width) {
                if (gap) {
                    out += ' ';
                }
                out += word;
                column += gap + word.size();
                break;
            }
            // A word that does not fit first moves to a fresh line and is tried again. Only one
            // longer than a whole line is split: at width 4, "abcdefghij" becomes "abcd", "efgh"
            // and "ij".
            if (column > 0) {
                out += newline;
                column = 0;
                continue;
            }
            out += word.substr(0, width);
            word.remove_prefix(width);
            if (!word.empty()) {
                out += newline;
            } else {
                column = width;
            }
        }
    }
    return out;
}

void ArgOptions::print() const {
    std::vector<Row> rows;
    add_rows(rows, string_options, "<string>");
    add_rows(rows, int_options, "<int>");
    add_rows(rows, float_options, "<float>");
    add_rows(rows, bool_options, nullptr);
    add_rows(rows, manual_options, nullptr);
    if (rows.empty()) {
        return;
    }
    size_t longest = 0;
    for (const Row& row : rows) {
        longest = std::max(longest, row.left.size());
    }
    // Descriptions start at column longest + 6: two leading spaces, the longest name and four of
    // padding. The width fills the line to 120 columns, so longest = 30 leaves 84. If the names
    // take up the whole line, 40 is used.
    const size_t width = longest + 6 >= 120 ? 40 : 114 - longest;
    std::string out;
    for (const Row& row : rows) {
        out += "  ";
        out += row.left;
        out.append(longest + 4 - row.left.size(), ' ');
        out += wrap_text(*row.desc, width, longest + 6);
        out += "\n";
    }
    std::fputs(out.c_str(), stdout);
}

void add_log_options(ArgOptions& group, tavrin_log_level_t& level) {
    // The handlers keep this pointer, so `level` must still exist when parse_options runs.
    tavrin_log_level_t* target = &level;
    group.manual_options.push_back(
        {"", "--log-level", "minimum log level, one of [debug, verbose, info, warn, error] (default: info)",
         ManualFunction::make_function([target](int argc, const char** argv, int index) {
             if (index + 1 >= argc) {
                 return -1;
             }
             if (!parse_log_level(argv[index + 1], *target)) {
                 FE_LOG_ERROR("invalid log level %s, must be one of [debug, verbose, info, warn, error]",
                              argv[index + 1]);
                 return -1;
             }
             return 1;
         })});
    // Both options write the same level in command-line order, so the later one wins: "--log-level
    // error -v" ends at verbose.
    group.manual_options.push_back({"-v", "--verbose", "equivalent to --log-level verbose",
                                    ManualFunction::make_function([target](int, const char**, int) {
                                        *target = TAVRIN_LOG_VERBOSE;
                                        return 0;
                                    })});
}
