/*
 * Turns UTF-8 text into a short session title. The text is decoded to code points, passed through
 * the fixed chain of steps in derive, and encoded back. For an agent's answer, derive also drops
 * code fences, refuses answers made only of links or paths, swaps links and paths for short labels
 * and removes option tokens. For every text it then keeps only title characters, strips label and
 * request wording, refuses label-like or oddly shaped text and cuts the length. The exported
 * functions at the end wrap the same helpers, so callers test text by exactly the rules derive
 * applies. No state is kept between calls.
 */
#include "agents/session_titles/title_derivation.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "agents/session_titles/unicode_properties.hpp"

namespace mivora {

namespace {

using Text = std::u32string;
using View = std::u32string_view;

// Unicode White_Space, so a no-break space or the ideographic space U+3000 also separates and
// trims.
bool is_space(char32_t c) { return unicode::is_white_space(c); }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_slash(char32_t c) { return c == U'/' || c == U'\\'; }
bool is_one_of(char32_t c, View set) { return set.find(c) != View::npos; }

// Returns a view into s itself, not a copy; it is empty when s holds only white space.
View trim(View s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

View trim_end_of(View s, View set) {
    while (!s.empty() && is_one_of(s.back(), set)) s.remove_suffix(1);
    return s;
}

View trim_start_of(View s, View set) {
    while (!s.empty() && is_one_of(s.front(), set)) s.remove_prefix(1);
    return s;
}

// The pieces are views into s, so s must outlive them; "  a  b " gives "a" and "b".
std::vector<View> split_whitespace(View s) {
    std::vector<View> pieces;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) pieces.push_back(s.substr(start, i - start));
    }
    return pieces;
}

// Split at every "/" and "\", empty pieces kept.
std::vector<View> split_slashes(View s) {
    std::vector<View> pieces;
    std::size_t start = 0;
    // Running i up to s.size() emits the last piece too: "a//b/" gives "a", "", "b" and "".
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || is_slash(s[i])) {
            pieces.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// Adds a space only once out is non-empty, so an empty piece after a non-empty one leaves a
// doubled space for a later collapse to remove.
template <class Pieces>
Text join(const Pieces& pieces) {
    Text out;
    for (const auto& piece : pieces) {
        if (!out.empty()) out.push_back(U' ');
        out.append(piece);
    }
    return out;
}

Text collapse(View s) { return join(split_whitespace(s)); }

// ASCII case-insensitive prefix test against an ASCII prefix.
bool starts_with_ascii_ci(View s, std::string_view prefix) {
    // Only s is lowered, so prefix must be written in lower case; an upper-case letter in prefix
    // never matches.
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char32_t c = s[i];
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

bool contains(View s, View needle) { return s.find(needle) != View::npos; }

// Peeled from a token's end before it is tested as a link; kLeadingQuotes is peeled from its
// start.
constexpr View kTrailingPunctuation = U"!\"'),.:;?]\u2019\u201D";
constexpr View kLeadingQuotes = U"\"'([\u2018\u201C";

bool url_shaped(View text) {
    for (std::string_view prefix : {"https://", "http://", "www."}) {
        if (!starts_with_ascii_ci(text, prefix)) continue;
        return text.size() > prefix.size() && std::none_of(text.begin(), text.end(), is_space);
    }
    return false;
}

// Removes at most one layer of quotes. '""' keeps both quotes because what they hold is empty, and
// a pair around several lines is kept as well.
View strip_quotes(View text) {
    View v = trim(text);
    static constexpr std::pair<char32_t, char32_t> kPairs[] = {
        {U'"', U'"'}, {U'\'', U'\''}, {U'\u201C', U'\u201D'}, {U'\u2018', U'\u2019'}};
    for (auto [open, close] : kPairs) {
        if (v.size() < 2 || v.front() != open || v.back() != close) continue;
        View inner = v.substr(1, v.size() - 2);
        if (!inner.empty() && inner.find_first_of(U"\r\n") == View::npos) return trim(inner);
    }
    return v;
}

bool reserved_path_char(View text) { return text.find_first_of(U"\"*:<>?|") != View::npos; }

bool path_shaped(View text) {
    View u = strip_quotes(text);
    if (u.empty()) return false;
    bool drive_or_network = false;
    // The reserved-character test skips the drive's own colon. "C:\work" passes, while "C:\a?b"
    // falls through to the later checks.
    if (u.size() > 2 && is_ascii_letter(u[0]) && u[1] == U':' && is_slash(u[2])) {
        drive_or_network = true;
        if (!reserved_path_char(u.substr(2))) return true;
    }
    if (!drive_or_network && u.size() >= 2 && u[0] == U'\\' && u[1] == U'\\') {
        if (!reserved_path_char(u)) return true;
    }
    for (View prefix : {View(U"/"), View(U"~/"), View(U"./"), View(U"../"), View(U"~\\"), View(U".\\"), View(U"..\\")}) {
        if (u.starts_with(prefix) && u.size() > prefix.size()) return true;
    }
    // A relative path needs only non-empty plain ASCII names. It also needs a third piece or a dot
    // in the last one: "src/main.cpp" and "a/b/c" pass, "yes/no" does not.
    const auto pieces = split_slashes(u);
    if (pieces.size() < 2) return false;
    for (View piece : pieces) {
        if (piece.empty()) return false;
        for (char32_t c : piece)
            if (!is_ascii_alnum(c) && !is_one_of(c, U" &+-._")) return false;
    }
    return pieces.size() > 2 || contains(pieces.back(), U".");
}

bool link_or_path(View text) { return url_shaped(text) || path_shaped(text); }

Text label_of_link(View text) {
    if (url_shaped(text)) {
        View c = trim_end_of(text, kTrailingPunctuation);
        if (auto scheme = c.find(U"://"); scheme != View::npos) c.remove_prefix(scheme + 3);
        if (starts_with_ascii_ci(c, "www.")) c.remove_prefix(4);
        if (auto query = c.find_first_of(U"?#"); query != View::npos) c = c.substr(0, query);
        std::vector<View> pieces;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= c.size(); ++i) {
            if (i == c.size() || c[i] == U'/') {
                if (i > start) pieces.push_back(c.substr(start, i - start));
                start = i + 1;
            }
        }
        if (pieces.empty()) return {};
        if (pieces.size() == 1) return Text(pieces.front());
        View last = pieces.back();
        if (last.ends_with(U".git")) last.remove_suffix(4);
        // A last piece that is only ".git" is replaced by the one before it: ".../org/.git" gives
        // "org".
        if (last.empty()) last = pieces[pieces.size() - 2];
        return Text(last);
    }
    // Path case: trailing slashes go and the last non-empty piece is kept, so "C:\Users\me\" gives
    // "me"; a bare drive such as "C:" gives nothing.
    View u = trim_end_of(strip_quotes(text), U"/\\");
    if (u.empty() || (u.size() == 2 && is_ascii_letter(u[0]) && u[1] == U':')) return {};
    const auto pieces = split_slashes(u);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        if (!it->empty()) return Text(*it);
    return {};
}

Text label_token(View token) {
    View rest = trim_start_of(trim_end_of(token, kTrailingPunctuation), kLeadingQuotes);
    if (!rest.empty() && link_or_path(rest)) return label_of_link(rest);
    return Text(token);
}

bool option_shaped(View token) {
    std::size_t dashes = token.starts_with(U"--") ? 2 : token.starts_with(U"-") ? 1 : 0;
    if (dashes == 0 || token.size() <= dashes || !is_ascii_letter(token[dashes])) return false;
    // Checks the characters after the first letter; "--x=1" is refused because of "=".
    return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(dashes) + 1, token.end(),
                       [](char32_t c) { return is_ascii_alnum(c) || c == U'-' || c == U'.' || c == U'_'; });
}

// ---- the steps of the derivation ----------------------------------------------------------------

View first_segment(View text, bool model_answer) {
    // A model answer ends only at a line feed. Typed input also ends at CR, "。", ";", "！", "；" or
    // "？", but never at ASCII ".", "!" or "?".
    if (model_answer) {
        View line = text.substr(0, text.find(U'\n'));
        if (line.ends_with(U'\r')) line.remove_suffix(1);
        return line;
    }
    return text.substr(0, text.find_first_of(U"\n\r\u3002;\uFF01\uFF1B\uFF1F"));
}

// ESC and what follows it, up to and including the first character from "@" to "~".
Text without_escapes(View text) {
    Text out;
    bool skipping = false;
    for (char32_t c : text) {
        if (skipping) {
            if (c >= 0x40 && c <= 0x7E) skipping = false;
            continue;
        }
        // An ESC at the very end is dropped together with whatever it would have skipped.
        if (c == 0x1B) {
            skipping = true;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// The text outside code fences (runs of three backticks or three tildes); what follows an
// unclosed fence is dropped.
Text without_fences(View text) {
    Text out;
    Text piece;
    bool inside = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = text[i];
        // Either kind of run toggles the state, so a fence opened with backticks closes at three
        // tildes as well.
        if ((c == U'`' || c == U'~') && i + 2 < text.size() && text[i + 1] == c && text[i + 2] == c) {
            if (!inside) {
                // Text before an opening fence is flushed with a trailing space, so words on both
                // sides of a fence stay apart.
                out += piece;
                out.push_back(U' ');
                piece.clear();
            }
            inside = !inside;
            i += 3;
            continue;
        }
        if (!inside) piece.push_back(c);
        ++i;
    }
    if (!inside) out += piece;
    return out;
}

// Quoted links and paths become their labels; other quoted text stays as it is.
Text label_quoted_links(View text) {
    Text out;
    // Where each closing quote is known to occur no more: a text of many unclosed quotes is still
    // read once.
    std::map<char32_t, std::size_t> none_from;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = text[i];
        char32_t close = 0;
        if (c == U'"' || c == U'\'') close = c;
        else if (c == U'\u201C') close = U'\u201D';
        else if (c == U'\u2018') close = U'\u2019';
        if (close != 0) {
            const auto known = none_from.find(close);
            // When a search for this closing quote already failed from a position at or before i +
            // 1, a new search from i + 1 cannot succeed, so it is skipped.
            const auto end = known != none_from.end() && known->second <= i + 1 ? View::npos : text.find(close, i + 1);
            if (end == View::npos) none_from[close] = i + 1;
            // Empty quotes fail end > i + 1: the opening quote is copied as it is and the closing
            // one is then tried as an opener.
            if (end != View::npos && end > i + 1) {
                View content = text.substr(i + 1, end - i - 1);
                // For example, 'see "src/app/main.cpp" and "hi"' becomes 'see main.cpp and "hi"'.
                if (link_or_path(content)) out += label_of_link(content);
                else out.append(text.substr(i, end - i + 1));
                i = end + 1;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

Text keep_title_characters(View text) {
    Text out;
    for (char32_t c : text) {
        if (unicode::is_alphanumeric(c) || is_one_of(c, U"#%&+-./:_")) {
            out.push_back(c);
        } else if (out.empty() || out.back() != U' ') {
            out.push_back(U' ');
        }
    }
    return out;
}

// Removes the first matching prefix, then every character after it that `skip_after` accepts, until none matches.
template <class Skip>
View strip_prefixes(View s, std::initializer_list<View> prefixes, Skip skip_after) {
    // After each removal the scan restarts from the first prefix, so longer prefixes must come
    // before their own prefixes. Matching is case-sensitive.
    for (bool changed = true; changed;) {
        changed = false;
        for (View prefix : prefixes) {
            if (!s.starts_with(prefix)) continue;
            s.remove_prefix(prefix.size());
            while (!s.empty() && skip_after(s.front())) s.remove_prefix(1);
            changed = true;
            break;
        }
    }
    return s;
}

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Refuses text that reads like spelled-out letters or one word said over and over.
bool has_title_shape(View s) {
    const auto tokens = split_whitespace(s);
    const std::size_t j = tokens.size();
    const std::size_t k = static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [](View t) { return t.size() == 1; }));
    // Four or more tokens of which at least 60% are single characters are refused: "a b c d".
    if (j >= 4 && static_cast<float>(k) / static_cast<float>(j) >= 0.6f) return false;
    std::set<Text> distinct;
    for (View t : tokens) distinct.insert(unicode::to_lower(t));
    // "fix fix fix fix fix" has five tokens but one distinct lower-cased word, so it is refused.
    if (j >= 5 && distinct.size() < 3) return false;
    if (std::any_of(s.begin(), s.end(), is_cjk_ideograph)) return true;
    // Without a CJK ideograph, three one-character tokens are refused once there are four tokens:
    // "a b c one two three" fails here.
    return k < 3 || j < 4;
}

Text cut_to_title_length(View s) {
    if (s.size() <= kMaxSessionTitleChars) return Text(s);
    // Searches backwards from index 23 down to 12 for a break and cuts before it. A 30-character
    // text with a space at 18 keeps its first 18 characters; with no break in that range it is cut
    // hard at 24.
    for (std::size_t i = kMaxSessionTitleChars - 1; i >= 12; --i) {
        if (!is_one_of(s[i], U" ,\uFF0C\u3001;\uFF1B:\uFF1A!\uFF01?\uFF1F")) continue;
        View candidate = trim(s.substr(0, i));
        if (!candidate.empty()) return Text(candidate);
    }
    return Text(trim(s.substr(0, kMaxSessionTitleChars)));
}

std::optional<Text> derive(View text, bool model_answer) {
    Text s = collapse(trim(without_escapes(first_segment(text, model_answer))));

    if (model_answer) {
        // Only fences inside the first line are seen here, because first_segment already cut the
        // answer to that line.
        if (contains(s, U"```") || contains(s, U"~~~")) {
            s = collapse(trim(without_fences(s)));
            if (s.empty()) return std::nullopt;
        }
        // An answer that is one link or path, or only such tokens, gives no title rather than a
        // bare label.
        if (View t = trim(s); !t.empty()) {
            if (link_or_path(t)) return std::nullopt;
            const auto tokens = split_whitespace(t);
            if (std::all_of(tokens.begin(), tokens.end(), link_or_path)) return std::nullopt;
        }
        s = label_quoted_links(s);
        std::vector<Text> labelled;
        for (View token : split_whitespace(s)) labelled.push_back(label_token(token));
        // The collapse removes the doubled spaces left where label_token returned an empty label.
        s = collapse(join(labelled));
        std::vector<View> plain;
        for (View token : split_whitespace(s))
            if (!option_shaped(token)) plain.push_back(token);
        s = join(plain);
        if (trim(s).empty()) return std::nullopt;
    }

    s = keep_title_characters(s);
    View v = trim(s);
    while (!v.empty() && is_title_edge_char(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_title_edge_char(v.back())) v.remove_suffix(1);

    // Example: "标题：请帮我修复登录" arrives as "标题 请帮我修复登录", because "：" became a space. The first call
    // strips "标题" and the space, and the second strips "请帮我", leaving "修复登录".
    v = strip_prefixes(v, {U"会话标题", U"标题生成请求", U"Session Title", U"session title", U"标题", U"Title", U"title"},
                       [](char32_t c) { return c == U':' || c == U'\uFF1A' || is_space(c); });
    v = strip_prefixes(v,
                       {U"请帮我", U"帮我", U"我想要", U"我想", U"请问", U"请", U"麻烦你", U"麻烦", U"如何", U"怎么",
                        U"为什么", U"帮忙", U"看下", U"看一下"},
                       is_space);
    s = Text(trim(collapse(v)));
    if (s.empty()) return std::nullopt;

    // The refusal words are written in lower case or CJK, so any casing of "Session Title" in the
    // remaining text is caught.
    const Text lowered = unicode::to_lower(View(s));
    for (View word : {View(U"会话标题"), View(U"标题生成"), View(U"生成请求"), View(U"session title"),
                      View(U"title generation"), View(U"generation request"), View(U"根据你的输入"),
                      View(U"根据您的输入"), View(U"建议标题"), View(U"标题建议")})
        if (contains(lowered, word)) return std::nullopt;

    if (!has_title_shape(s)) return std::nullopt;
    s = cut_to_title_length(s);
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

std::optional<std::string> derive_session_title(std::string_view text, bool model_answer) {
    auto title = derive(unicode::decode_utf8(text), model_answer);
    if (!title) return std::nullopt;
    return unicode::encode_utf8(*title);
}

// The wrappers below decode UTF-8, call the helper derive uses and encode the result back.
std::string collapse_whitespace(std::string_view text) { return unicode::encode_utf8(collapse(unicode::decode_utf8(text))); }

bool is_title_edge_char(char32_t c) { return is_one_of(c, U"-_/&+.#:% "); }

bool looks_like_url(std::string_view text) { return url_shaped(unicode::decode_utf8(text)); }

bool looks_like_path(std::string_view text) { return path_shaped(unicode::decode_utf8(text)); }

std::string strip_wrapping_quotes(std::string_view text) {
    const Text decoded = unicode::decode_utf8(text);
    return unicode::encode_utf8(strip_quotes(decoded));
}

bool has_reserved_path_char(std::string_view text) { return reserved_path_char(unicode::decode_utf8(text)); }

std::string link_label(std::string_view text) { return unicode::encode_utf8(label_of_link(unicode::decode_utf8(text))); }

std::string label_link_token(std::string_view token) {
    return unicode::encode_utf8(label_token(unicode::decode_utf8(token)));
}

bool is_command_line_option(std::string_view token) { return option_shaped(unicode::decode_utf8(token)); }

// position moves past every skipped option and past the returned token, and equals tokens.size()
// once none is left. An option's value is skipped only when it is itself option-shaped.
std::optional<std::string> next_plain_token(std::span<const std::string> tokens, std::size_t& position) {
    while (position < tokens.size()) {
        const std::string& token = tokens[position++];
        if (!is_command_line_option(token)) return token;
    }
    return std::nullopt;
}

}  // namespace mivora
