/*
 * Prints levelled messages as tagged console lines. example_log_printf formats into a stack
 * buffer, strips trailing line breaks, adds the source position and passes the line to log_print,
 * which filters by level and picks the stream. Printing and parse_log_level share one table of
 * names, so both agree on the spelling.
 */
#include "common/log_printer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

tavrin_log_level_t log_level = TAVRIN_LOG_INFO;
bool log_color = false;

namespace {

struct LevelInfo {
    const char* name;
    const char* tag;
    int color;
};

// A row's position is the numeric value of its level, for lookup and for parsing alike. Reordering
// rows changes what a name parses to, and the bound 5 in level_info and parse_log_level must
// follow the row count.
const LevelInfo kLevels[] = {
    {"debug", "D", 37}, {"verbose", "V", 37}, {"info", "I", 34}, {"warn", "W", 35}, {"error", "E", 31},
};
const LevelInfo kUnknownLevel = {"unknown", "?", 33};

const LevelInfo& level_info(tavrin_log_level_t level) {
    const int v = static_cast<int>(level);
    return v >= 0 && v < 5 ? kLevels[v] : kUnknownLevel;
}

}  // namespace

void log_print(tavrin_log_level_t level, const char* text, tavrin_log_level_t min_level, bool color) {
    FILE* stream = level == TAVRIN_LOG_ERROR ? stderr : stdout;
    if (text == nullptr || static_cast<int>(level) < static_cast<int>(min_level)) {
        return;
    }
    const LevelInfo& info = level_info(level);
    if (color) {
        std::fprintf(stream, "\033[%d;1m[%s]\033[0m ", info.color, info.tag);
    } else {
        std::fprintf(stream, "[%s] ", info.tag);
    }
    std::fflush(stream);
    std::fputs(text, stream);
    std::fflush(stream);
}

void example_log_printf(tavrin_log_level_t level, const char* file, int line, const char* fmt, ...) {
    // The location is added to the string after formatting, so it survives even when a long
    // message is cut here.
    char buffer[4097] = {};
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    text += " --- ";
    text += path_basename(file != nullptr ? file : "");
    text += ':';
    text += std::to_string(line);
    text += '\n';
    log_print(level, text.c_str(), log_level, log_color);
}

const char* log_level_name(tavrin_log_level_t level) {
    return level_info(level).name;
}

bool parse_log_level(const std::string& text, tavrin_log_level_t& level) {
    for (int v = 0; v < 5; ++v) {
        if (text == kLevels[v].name) {
            level = static_cast<tavrin_log_level_t>(v);
            return true;
        }
    }
    return false;
}

std::string path_basename(const std::string& path) {
    // A backslash counts only when there is no slash: "a/b\c" gives "b\c", while "a\b" gives "b".
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) {
        pos = path.find_last_of('\\');
    }
    return pos == std::string::npos ? path : path.substr(pos + 1);
}
