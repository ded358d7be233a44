// The command-line option model. Each parameter record builds one ArgOptions group whose options
// point at its own fields; parse_options walks the arguments once against a list of groups. The
// record must outlive every parse that uses its group.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrin.h"

struct StringOption {
    std::string short_name;  // "-m"; may be empty
    std::string long_name;   // "--model"; may be empty
    std::string desc;
    int separator;  // a character code: repeats are appended after it; 0 keeps the last occurrence
    std::string* target;
};

struct IntOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    int* target;
};

struct FloatOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    float* target;
};

// Takes no value: stores `value` (false for switches that turn a default-on setting off).
struct BoolOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    bool value;
    bool* target;
};

// A handler reads its values at index + 1 and beyond (checking them against argc itself) and
// returns how many it consumed, or a negative number for failure. Setting `reported` before
// failing ends the parse without the generic invalid-parameter message.
using ManualHandler = std::function<int(int argc, const char** argv, int index, bool& reported)>;

struct ManualOption {
    std::string short_name;
    std::string long_name;
    std::string desc;
    ManualHandler handler;
};

struct ManualFunction {
    // Wraps a handler that does not need `reported`.
    static ManualHandler make_function(std::function<int(int argc, const char** argv, int index)> fn);
};

struct ArgOptions {
    std::vector<StringOption> string_options;
    std::vector<IntOption> int_options;
    std::vector<FloatOption> float_options;
    std::vector<BoolOption> bool_options;
    std::vector<ManualOption> manual_options;

    // Usage rows to standard output, descriptions wrapped to fit 120 columns.
    void print() const;
    // Word wrap: line feeds start a new line indented by `indent`, other white space separates
    // words, words longer than `width` are cut. The first line carries no indent.
    static std::string wrap_text(const std::string& text, size_t width, size_t indent);
};

// True when every argument from position 1 on was accepted; false after the first failure, which
// is logged (unknown argument, missing or unreadable value, failed handler).
bool parse_options(int argc, const char** argv, const std::vector<ArgOptions>& groups);

// Appends "--log-level" and "-v"/"--verbose" to the group; both write `level`.
void add_log_options(ArgOptions& group, tavrin_log_level_t& level);

// Number readers with the leading-prefix rules of the C library: leading white space, an optional
// sign, then the longest number; text after it is ignored. False for text that does not begin
// with a number or a value out of range; never throw.
bool parse_int_prefix(const std::string& text, int& out);
bool parse_int64_prefix(const std::string& text, int64_t& out);
bool parse_float_prefix(const std::string& text, float& out);  // decimal, hexadecimal, inf, nan
