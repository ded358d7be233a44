#include "core/base/regex.h"

#include <oniguruma.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/base/error.h"
#include "core/base/utf8.h"

namespace tavrin {
namespace {

// Oniguruma keeps positions in signed 32-bit integers.
constexpr size_t kOffsetLimit = 0x7FFFFFFF;

// Backtracking bounds. A search first runs with kFirstRetries; one that needs more is run again with
// four times the limit, and every limit spent that way is charged to a budget of the whole call
// (kBudgetBase plus kBudgetPerByte per input byte). So one call costs at most about kFirstRetries
// per input position plus 4/3 of its budget: a pattern that backtracks catastrophically fails with
// an error in a fraction of a second instead of running for minutes. Ordinary tokenizer patterns
// need a few retries per match and never reach the first limit except over long runs that match
// nothing. The stack limit bounds the memory of one match (entries of a few tens of bytes).
constexpr unsigned long kFirstRetries = 4000;
constexpr unsigned long kBudgetBase = 4000000;
constexpr unsigned long kBudgetPerByte = 1000;
constexpr unsigned int kMatchStackLimit = 1u << 20;

struct MatchParamFree {
    void operator()(OnigMatchParam* p) const { onig_free_match_param(p); }
};

std::once_flag g_init_once;
int g_init_result = ONIG_NORMAL;
std::mutex g_compile_mutex;

std::string onig_message(int code, OnigErrorInfo* info) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    const int n = info != nullptr ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
    return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

// Byte length of the UTF-8 sequence that starts with `lead` in already validated text.
size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    return 4;
}

}  // namespace

Regex::Regex(Regex&& other) noexcept : regex_(other.regex_) {
    other.regex_ = nullptr;
}

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        if (regex_ != nullptr) {
            onig_free(regex_);
        }
        regex_ = other.regex_;
        other.regex_ = nullptr;
    }
    return *this;
}

Regex::~Regex() {
    if (regex_ != nullptr) {
        onig_free(regex_);
    }
}

bool Regex::compile(const std::string& pattern, std::string* error) {
    if (error != nullptr) {
        error->clear();
    }
    std::call_once(g_init_once, [] {
        OnigEncoding encodings[1] = {ONIG_ENCODING_UTF8};
        g_init_result = onig_initialize(encodings, 1);
    });
    if (g_init_result != ONIG_NORMAL) {
        return fail(error, onig_message(g_init_result, nullptr));
    }
    if (pattern.size() > kOffsetLimit) {
        return fail(error, "regex pattern exceeds Oniguruma's offset range");
    }
    if (!is_valid_utf8(pattern.data(), pattern.size())) {
        return fail(error, "regex pattern is not valid UTF-8");
    }
    std::lock_guard<std::mutex> lock(g_compile_mutex);
    OnigRegex compiled = nullptr;
    OnigErrorInfo info{};
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int r = onig_new(&compiled, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                           ONIG_SYNTAX_ONIGURUMA, &info);
    if (r != ONIG_NORMAL) {
        set_error(error, onig_message(r, &info));
        if (compiled != nullptr) {
            onig_free(compiled);
        }
        return false;
    }
    if (regex_ != nullptr) {
        onig_free(regex_);
    }
    regex_ = compiled;
    return true;
}

bool Regex::find_matches(const std::string& input, std::vector<std::pair<size_t, size_t>>& out,
                         std::string* error) const {
    out.clear();
    if (error != nullptr) {
        error->clear();
    }
    if (regex_ == nullptr) {
        return fail(error, "regex has not been compiled");
    }
    if (input.size() > kOffsetLimit) {
        return fail(error, "regex input exceeds Oniguruma's offset range");
    }
    if (!is_valid_utf8(input.data(), input.size())) {
        return fail(error, "regex input is not valid UTF-8");
    }
    std::unique_ptr<OnigMatchParam, MatchParamFree> param(onig_new_match_param());
    if (!param || onig_initialize_match_param(param.get()) != ONIG_NORMAL ||
        onig_set_match_stack_limit_size_of_match_param(param.get(), kMatchStackLimit) != ONIG_NORMAL) {
        return fail(error, "failed to allocate regex match parameters");
    }
    OnigRegion* region = onig_region_new();
    if (region == nullptr) {
        return fail(error, "failed to allocate regex match region");
    }
    const auto* str = reinterpret_cast<const OnigUChar*>(input.data());
    const auto* end = str + input.size();
    const size_t len = input.size();
    unsigned long budget = kBudgetBase + kBudgetPerByte * static_cast<unsigned long>(len);
    bool ok = true;
    size_t pos = 0;
    while (pos <= len) {
        unsigned long limit = kFirstRetries;
        int r = ONIG_MISMATCH;
        while (true) {
            onig_set_retry_limit_in_match_of_match_param(param.get(), limit);
            onig_set_retry_limit_in_search_of_match_param(param.get(), limit);
            r = onig_search_with_param(regex_, str, end, str + pos, end, region, ONIG_OPTION_NONE, param.get());
            if (r != ONIGERR_RETRY_LIMIT_IN_MATCH_OVER && r != ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) {
                break;
            }
            if (limit >= budget) {
                break;
            }
            budget -= limit;
            limit = std::min(limit * 4, budget);
        }
        if (r == ONIG_MISMATCH) {
            break;
        }
        if (r == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || r == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) {
            out.clear();
            set_error(error, "the pattern backtracks too much on this input (more than " +
                                 std::to_string(kBudgetBase + kBudgetPerByte * len) + " retries)");
            ok = false;
            break;
        }
        if (r == ONIGERR_MATCH_STACK_LIMIT_OVER) {
            out.clear();
            set_error(error, "the pattern needs too deep a backtracking stack on this input");
            ok = false;
            break;
        }
        if (r < 0) {
            out.clear();
            set_error(error, onig_message(r, nullptr));
            ok = false;
            break;
        }
        const size_t b = static_cast<size_t>(region->beg[0]);
        const size_t e = static_cast<size_t>(region->end[0]);
        if (b == e && !out.empty() && b == out.back().second) {
            if (pos == len) {
                break;
            }
            pos += utf8_length(static_cast<unsigned char>(input[pos]));
            continue;
        }
        out.emplace_back(b, e);
        pos = e;
    }
    onig_region_free(region, 1);
    return ok;
}

}  // namespace tavrin
