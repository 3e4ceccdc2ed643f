#pragma once
// The glob language of content search and of ignore files, compiled by our own compiler.
//
// A glob is "*" (any run of characters), "?" (one character), "**" (any run, also across "/"),
// "[...]" / "[!...]" (a class with ranges; an unclosed "[" is an error) and "{a,b}" (alternatives;
// none may be empty). Matching works on UTF-8 characters. Two options: whether "*" and "?" stop at
// "/" (ignore files) and whether ASCII letter case is ignored (search filters).
//
// Pure and thread-safe: a compiled glob is immutable and may be shared by every walker thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

struct GlobOptions {
    bool literal_separator = false;
    bool case_insensitive = false;
};

class Glob {
public:
    static Result<Glob> compile(std::string_view pattern, GlobOptions options);
    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

    struct Token;

private:
    std::string pattern_;
    GlobOptions options_{};
    std::shared_ptr<const std::vector<Token>> tokens_;
};

// One compiled list of search globs: patterns with "/" match the whole relative path, the others
// the last segment.
struct GlobFilter {
    std::vector<Glob> path_globs;
    std::vector<Glob> name_globs;
    bool empty = true;
};

// Trims each pattern, turns "\" into "/", skips blank ones; "Invalid file glob '{}': {}" on error.
Result<GlobFilter> compile_search_globs(const std::vector<std::string>& patterns);
bool glob_filter_matches(const GlobFilter& filter, std::string_view relative_path);

}  // namespace mivora
