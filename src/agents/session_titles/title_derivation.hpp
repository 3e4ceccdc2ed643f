#pragma once
// Short session titles from free text: the first input a user typed into a session, or the plain
// answer of an agent asked for a title. Pure functions of their input.
//
// A character is a Unicode code point; white space is White_Space; alphanumeric is Alphabetic or
// a number. Escape sequences, code fences, links and paths, command-line options, title labels
// and polite request wording are removed, text that reads like a label is refused, and the result
// is cut to at most 24 characters at a natural boundary where there is one.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mivora {

inline constexpr std::size_t kMaxSessionTitleChars = 24;

// The title `text` gives, or none. `model_answer` is false for typed input (the first sentence
// counts) and true for an agent's answer (its first line counts, and links, fences and options go).
std::optional<std::string> derive_session_title(std::string_view text, bool model_answer);

// ---- the pieces, UTF-8 in and out ------------------------------------------------------------

// The non-empty pieces between white space, joined with one space.
std::string collapse_whitespace(std::string_view text);
// "-", "_", "/", "&", "+", ".", "#", ":", "%" and the space: what a title neither starts nor ends with.
bool is_title_edge_char(char32_t c);
// "http://", "https://" or "www." (any case) with something after it, and no white space.
bool looks_like_url(std::string_view text);
// An absolute, home-relative or dot-relative path, a drive or network path, or a relative path of
// plain names with several folders or a file name with a dot.
bool looks_like_path(std::string_view text);
// The text trimmed, without one pair of quotes around all of it ("", '', “”, ‘’) when what they
// hold is one non-empty line.
std::string strip_wrapping_quotes(std::string_view text);
// A double quote, "*", ":", "<", ">", "?" or "|".
bool has_reserved_path_char(std::string_view text);
// A short name for a link or a path: a repository's or file's last piece, a site's host.
std::string link_label(std::string_view text);
// The token's link label when the token (without surrounding punctuation) is a link or a path,
// else the token unchanged.
std::string label_link_token(std::string_view token);
// True for a command-line option: "-" or "--", an ASCII letter, then ASCII letters, digits, "-",
// "." or "_". "--" alone and "-1" are none.
bool is_command_line_option(std::string_view token);
// The next of `tokens` from `position` on that is not a command-line option; `position` moves past
// it. None at the end.
std::optional<std::string> next_plain_token(std::span<const std::string> tokens, std::size_t& position);

}  // namespace mivora
