/*
 * Compiles a search query into a PCRE2 pattern, or into a plain substring for case-sensitive
 * single-line literals, and finds byte ranges of its matches. compile builds the pattern text and
 * refuses invalid ones. It then returns a clone(), which shares the compiled code and owns its own
 * match data and limits. find reports one match from an offset, and find_all repeats it across a
 * line without overlaps.
 */
#include "features/content_search/pattern_matcher.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <optional>

namespace mivora {
namespace {

// These limits bound PCRE2's work for each pcre2_match call. Exceeding them returns an error,
// which find reports as failure.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 100'000;

// strchr also finds the string's terminator, hence the explicit '\0' exclusion.
bool is_meta(char c) { return std::strchr("\\.+*?()|[]{}^$#&-~ ", c) != nullptr && c != '\0'; }

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // Spaces pass through unescaped. Every other listed character gets a backslash, which in
        // PCRE2 keeps any non-alphanumeric character literal.
        if (c == ' ') {
            out += c;
            continue;
        }
        if (is_meta(c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

struct PatternMatcher::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

struct PatternMatcher::Data {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    ~Data() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
    }
};

// A literal query is escaped line by line, with trailing CRs dropped and lines joined by "\r?\n".
// Example: "a.b\r\nc" becomes "a\.b\r?\nc", which matches across either line ending.
std::string search_pattern_text(std::string_view query, PatternOptions options) {
    std::string pattern;
    if (options.use_regex) {
        pattern = std::string(query);
    } else {
        size_t start = 0;
        bool first = true;
        for (;;) {
            size_t end = query.find('\n', start);
            std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            if (!first) pattern += "\\r?\\n";
            pattern += escape(piece);
            first = false;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    // The non-capturing group keeps a regex alternation such as "x|y" inside both word boundaries.
    if (options.whole_word) pattern = "\\b(?:" + pattern + ")\\b";
    return pattern;
}

Result<PatternMatcher> PatternMatcher::compile(std::string_view query, PatternOptions options) {
    PatternMatcher m;
    // Only a case-sensitive, single-line literal query can use std::string_view::find, since
    // escaping and CRLF handling are then not needed.
    bool plain = options.case_sensitive && !options.whole_word && !options.use_regex &&
                 query.find('\n') == std::string_view::npos && query.find('\r') == std::string_view::npos;
    std::string pattern = search_pattern_text(query, options);
    // The pattern is compiled even for the fast path, so both paths accept and refuse alike.
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    // UCP makes \b and \w Unicode-aware. MATCH_INVALID_UTF lets subjects with invalid UTF-8 be
    // searched instead of rejected.
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (!options.case_sensitive) flags |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof buffer);
        return fail("Invalid regular expression: " + std::string(reinterpret_cast<char*>(buffer)) + " at offset " +
                    std::to_string(offset));
    }
    // An empty plain query stores an empty literal, which find treats as no match.
    if (plain) {
        pcre2_code_free(code);
        m.literal_ = std::string(query);
        return m;
    }
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
    m.code_ = std::make_shared<Code>();
    m.code_->code = code;
    // Returning a clone gives the caller match data created for this pattern.
    return m.clone();
}

// The compiled code is shared, but the match data and the context holding the limits are new. find
// writes into data_, so each concurrent user needs its own clone.
PatternMatcher PatternMatcher::clone() const {
    PatternMatcher m;
    m.literal_ = literal_;
    m.code_ = code_;
    if (code_) {
        m.data_ = std::make_shared<Data>();
        m.data_->data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
        m.data_->context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(m.data_->context, kMatchLimit);
        pcre2_set_depth_limit(m.data_->context, kDepthLimit);
    }
    return m;
}

Result<std::optional<std::pair<size_t, size_t>>> PatternMatcher::find(std::string_view text, size_t from) const {
    if (!code_) {
        // Offsets are bytes into text. The literal path applies no limits and cannot fail.
        if (literal_.empty()) return std::optional<std::pair<size_t, size_t>>{};
        size_t at = text.find(literal_, from);
        if (at == std::string_view::npos) return std::optional<std::pair<size_t, size_t>>{};
        return std::optional(std::pair{at, at + literal_.size()});
    }
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data_->data,
                         data_->context);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<std::pair<size_t, size_t>>{};
    // Any error other than no-match, such as hitting a limit, is reported as failure.
    if (rc < 0) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(rc, buffer, sizeof buffer);
        return fail(std::string(reinterpret_cast<char*>(buffer)));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_->data);
    return std::optional(std::pair{static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1])});
}

// Returns false on the first failure, after pushing the matches found so far. Allowing from ==
// size lets a pattern such as "$" match once at the end.
bool PatternMatcher::find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
    size_t from = 0;
    while (from <= text.size()) {
        auto found = find(text, from);
        if (!found) return false;
        if (!*found) break;
        auto [s, e] = **found;
        out.emplace_back(s, e);
        if (e == s) {
            // An empty match: step over one character.
            if (e >= text.size()) break;
            // The scan skips UTF-8 continuation bytes (10xxxxxx) so the next search starts on a
            // character boundary. Example: for "é" (C3 A9), an empty match at 0 resumes at 2.
            size_t next = e + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
            from = next;
        } else {
            from = e;
        }
    }
    return true;
}

}  // namespace mivora
