#pragma once
// The compiled query: PCRE2 with UTF, UCP, caseless (when asked), ANYCRLF newlines and JIT, or a
// plain-substring fast path for case-sensitive literal text. Every match runs under a match limit
// and a depth limit; a search that reaches one fails, and the caller skips the file.
//
// One PatternMatcher is compiled per search and cloned per thread (the match data is per thread).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace mivora {

struct PatternOptions {
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
};

// The pattern text of a query: regex as is; literal text escaped, its lines joined by "\r?\n";
// whole words wrapped in "\b(?:...)\b".
std::string search_pattern_text(std::string_view query, PatternOptions options);

class PatternMatcher {
public:
    // "Invalid regular expression: {message}" when the pattern does not compile.
    static Result<PatternMatcher> compile(std::string_view query, PatternOptions options);
    PatternMatcher clone() const;

    // The first match at or after `from`: (start, end). Error text when a limit was reached.
    Result<std::optional<std::pair<size_t, size_t>>> find(std::string_view text, size_t from) const;
    // Every match left to right without overlaps; false on a matching failure.
    bool find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const;

    bool literal() const { return !code_; }

    struct Code;
    struct Data;

private:
    std::string literal_;
    std::shared_ptr<Code> code_;
    std::shared_ptr<Data> data_;
};

}  // namespace mivora
