/*
 * Compiles glob text into a token list and matches decoded text against it by recursive
 * backtracking. Glob::compile decodes UTF-8 into code points and parse builds tokens, with a brace
 * group held as alternative token sequences; Glob::matches runs a Matcher whose continuation stack
 * resumes the outer sequence after an alternative. compile_search_globs builds a GlobFilter of
 * case-insensitive globs whose '*' crosses '/', split into path and name lists, and
 * glob_filter_matches tests the first against the whole relative path and the second against its
 * last segment.
 */
#include "features/content_search/search_globs.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace mivora {

// Only the fields noted for a token's kind are used; class ranges are inclusive, a single
// character stored as (c, c).
struct Glob::Token {
    enum Kind { Literal, AnyOne, AnyRun, AnyDeep, AnyFolders, Class, Alternatives } kind = Literal;
    std::u32string text;                                   // Literal
    std::vector<std::pair<char32_t, char32_t>> ranges;     // Class
    bool negated = false;                                  // Class
    std::vector<std::vector<Token>> options;               // Alternatives
};

namespace {

using Token = Glob::Token;

// Lenient decode: the lead byte alone sets the length, continuation bytes are not checked, and a
// truncated sequence or an invalid lead byte becomes one character with that byte's value. C3 A9
// gives (0x03 << 6) | 0x29 = 0xE9.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Folds only ASCII A-Z, and only when ci is set.
char32_t fold(char32_t c, bool ci) { return ci && c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Inside a brace group (depth > 0) a ',' or '}' ends the current option and is left at i for the
// caller; at depth 0 both are plain literals. Adjacent literal characters share one Literal token.
Result<std::vector<Token>> parse(const std::u32string& p, size_t& i, int depth) {
    std::vector<Token> out;
    auto literal = [&](char32_t c) {
        if (out.empty() || out.back().kind != Token::Literal) out.push_back(Token{});
        out.back().text.push_back(c);
    };
    while (i < p.size()) {
        char32_t c = p[i];
        if (depth > 0 && (c == ',' || c == '}')) return out;
        if (c == '*') {
            size_t j = i;
            while (j < p.size() && p[j] == '*') ++j;
            Token t;
            // One '*' is AnyRun; two or more are AnyDeep.
            t.kind = j - i >= 2 ? Token::AnyDeep : Token::AnyRun;
            // "**/" at the start or after "/": no folders, or any folders ("a/**/b" matches "a/b").
            if (t.kind == Token::AnyDeep && j < p.size() && p[j] == '/' && (i == 0 || p[i - 1] == '/')) {
                t.kind = Token::AnyFolders;
                ++j;
            }
            out.push_back(std::move(t));
            i = j;
        } else if (c == '?') {
            Token t;
            t.kind = Token::AnyOne;
            out.push_back(std::move(t));
            ++i;
        } else if (c == '[') {
            Token t;
            t.kind = Token::Class;
            size_t j = i + 1;
            // A leading '!' or '^' negates; a ']' right after that is a member, not the end.
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) t.negated = true, ++j;
            bool first = true;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == ']' && !first) {
                    closed = true;
                    break;
                }
                char32_t lo = p[j];
                // x-y is a range unless the '-' is followed by ']', so "[a-c-]" holds a..c and
                // '-'.
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    t.ranges.emplace_back(lo, p[j + 2]);
                    j += 3;
                } else {
                    t.ranges.emplace_back(lo, lo);
                    ++j;
                }
                first = false;
            }
            if (!closed) return fail(std::string("unclosed character class; missing ']'"));
            out.push_back(std::move(t));
            i = j + 1;
        } else if (c == '{') {
            if (depth > 0) return fail(std::string("nested alternate groups are not allowed"));
            Token t;
            t.kind = Token::Alternatives;
            ++i;
            // Each option is parsed to the next ',' or '}'; running out of text first is an error,
            // '}' ends the group and ',' starts the next option.
            for (;;) {
                auto option = parse(p, i, depth + 1);
                if (!option) return option;
                if (option->empty()) return fail(std::string("empty alternative in alternate group"));
                t.options.push_back(std::move(*option));
                if (i >= p.size()) return fail(std::string("unclosed alternate group; missing '}'"));
                if (p[i++] == '}') break;
            }
            out.push_back(std::move(t));
        } else {
            literal(c);
            ++i;
        }
    }
    if (depth > 0) return out;
    return out;
}

struct Matcher {
    const std::u32string& s;
    GlobOptions o;

    // With case_insensitive, ASCII letters are also compared folded, so 'B' is in [a-c]; negation
    // inverts the result after all ranges are checked.
    bool class_has(const Token& t, char32_t c) const {
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
            if ((c >= lo && c <= hi) || (o.case_insensitive && fold(c, true) >= fold(lo, true) && fold(c, true) <= fold(hi, true)))
                in = true;
        }
        return in != t.negated;
    }

    // Matches tokens[ti..] followed by `rest` (a continuation after an alternative) at s[si..].
    bool run(const std::vector<Token>& tokens, size_t ti, size_t si,
             const std::vector<std::pair<const std::vector<Token>*, size_t>>& rest) const {
        // When this sequence ends, the innermost continuation resumes; with none left, the whole
        // text must be consumed.
        if (ti == tokens.size()) {
            if (rest.empty()) return si == s.size();
            auto tail = rest;
            auto [next, nti] = tail.back();
            tail.pop_back();
            return run(*next, nti, si, tail);
        }
        const Token& t = tokens[ti];
        switch (t.kind) {
        case Token::Literal:
            // The size check keeps the comparison inside the text.
            if (s.size() - si < t.text.size()) return false;
            for (size_t k = 0; k < t.text.size(); ++k)
                if (fold(s[si + k], o.case_insensitive) != fold(t.text[k], o.case_insensitive)) return false;
            return run(tokens, ti + 1, si + t.text.size(), rest);
        case Token::AnyOne:
            if (si >= s.size() || (o.literal_separator && s[si] == '/')) return false;
            return run(tokens, ti + 1, si + 1, rest);
        case Token::Class:
            if (si >= s.size() || (o.literal_separator && s[si] == '/') || !class_has(t, s[si])) return false;
            return run(tokens, ti + 1, si + 1, rest);
        case Token::AnyRun:
        case Token::AnyDeep:
            // Tries each end position, shortest first; AnyRun stops before a '/' only with
            // literal_separator, AnyDeep never does.
            for (size_t k = si;; ++k) {
                if (run(tokens, ti + 1, k, rest)) return true;
                if (k >= s.size()) return false;
                if (t.kind == Token::AnyRun && o.literal_separator && s[k] == '/') return false;
            }
        case Token::AnyFolders:
            // Only si and positions just after a '/' are tried, so whole folders are skipped.
            for (size_t k = si; k <= s.size(); ++k)
                if ((k == si || s[k - 1] == '/') && run(tokens, ti + 1, k, rest)) return true;
            return false;
        case Token::Alternatives: {
            // The rest of this sequence is pushed as a continuation, so each option is followed by
            // what comes after the group.
            auto tail = rest;
            tail.emplace_back(&tokens, ti + 1);
            for (const auto& option : t.options)
                if (run(option, 0, si, tail)) return true;
            return false;
        }
        }
        return false;
    }
};

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern, GlobOptions options) {
    auto text = decode(pattern);
    size_t i = 0;
    auto tokens = parse(text, i, 0);
    if (!tokens) return fail(tokens.error());
    Glob g;
    g.pattern_ = std::string(pattern);
    g.options_ = options;
    // The tokens are immutable and shared, so copies of a Glob share them.
    g.tokens_ = std::make_shared<const std::vector<Token>>(std::move(*tokens));
    return g;
}

bool Glob::matches(std::string_view text) const {
    // The text is decoded again on every call.
    auto s = decode(text);
    Matcher m{s, options_};
    return m.run(*tokens_, 0, 0, {});
}

Result<GlobFilter> compile_search_globs(const std::vector<std::string>& patterns) {
    GlobFilter filter;
    for (const auto& raw : patterns) {
        std::string p = raw;
        auto not_space = [](unsigned char c) { return !std::isspace(c); };
        // Backslashes become '/' before the blank check and before the '/' test that picks the
        // list.
        p.erase(p.begin(), std::find_if(p.begin(), p.end(), not_space));
        p.erase(std::find_if(p.rbegin(), p.rend(), not_space).base(), p.end());
        std::replace(p.begin(), p.end(), '\\', '/');
        if (p.empty()) continue;
        // Search globs ignore ASCII case and let '*' and '?' cross '/'.
        auto glob = Glob::compile(p, GlobOptions{.literal_separator = false, .case_insensitive = true});
        if (!glob) return fail(fmt::format("Invalid file glob '{}': {}", p, glob.error()));
        (p.find('/') != std::string::npos ? filter.path_globs : filter.name_globs).push_back(std::move(*glob));
        filter.empty = false;
    }
    return filter;
}

bool glob_filter_matches(const GlobFilter& filter, std::string_view relative_path) {
    // An empty filter matches nothing, so an include filter's emptiness is checked by the caller.
    if (filter.empty) return false;
    std::string path(relative_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    for (const auto& g : filter.path_globs)
        if (g.matches(path)) return true;
    // For "src/app/main.cpp", name globs see only "main.cpp", which "*.cpp" matches.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    for (const auto& g : filter.name_globs)
        if (g.matches(name)) return true;
    return false;
}

}  // namespace mivora
