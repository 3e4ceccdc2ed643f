/*
 * Collects one file's matches for the scan engine. ContentMatchSink decodes each line, asks the
 * MatchFinder for byte ranges, and turns them into line and UTF-16 column positions. It attaches
 * up to kContextLines lines of context before and after each match, and charges each record's
 * estimated JSON size against a per-file cap and a per-search budget shared between threads. An
 * undecodable line, binary data or a finder failure discards the file's records and gives the
 * charged bytes back. Cancellation is checked through CancelledIds under its lock before each line
 * and each match.
 */
#include "features/content_search/content_search_records.hpp"

#include <algorithm>
#include <limits>

namespace mivora {
namespace {

// Any byte that is neither ASCII nor a 2- or 3-byte lead counts as 4, so the result is exact only
// on valid UTF-8; the callers here pass decoded lines.
size_t utf8_length(unsigned char c) { return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4; }

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms, surrogates and code points above U+10FFFF: C0 80 decodes to 0,
        // below 0x80, so it fails.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// UTF-16 length of a UTF-8 text.
std::uint64_t utf16_length(std::string_view s) {
    std::uint64_t n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_length(static_cast<unsigned char>(s[i]));
        // A 4-byte character takes a surrogate pair in UTF-16: "a😀" measures 3.
        n += len == 4 ? 2 : 1;
        i += len;
    }
    return n;
}

// Moves forward only: `line` and `column` are 1-based, with columns in UTF-16 units, and
// `line_start` is the byte offset of the current line. A target inside a character is passed by
// the whole character.
struct ColumnTracker {
    std::string_view text;
    size_t pos = 0;
    size_t line_start = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;

    void advance(size_t to) {
        while (pos < to && pos < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[pos]);
            size_t len = utf8_length(c);
            if (c == '\n') {
                ++line;
                column = 1;
                line_start = pos + 1;
            } else {
                column += len == 4 ? 2 : 1;
            }
            pos += len;
        }
    }
};

}  // namespace

bool is_search_cancelled(CancelledIds& set, const std::string& id) {
    std::lock_guard guard(set.lock);
    return set.ids.contains(id);
}

std::uint64_t MatchBudget::limit_for(const std::string& search_id) {
    auto size = json_text_size(search_id);
    if (!size) return 0;
    // The id's JSON size plus 32, times 25, is held back from the search budget: "abc" measures 5,
    // so 925 bytes. The 128-bit product cannot overflow, and an id that costs more than the
    // budget, or is not valid UTF-8, leaves a limit of 0.
    unsigned __int128 cost = static_cast<unsigned __int128>(*size + 32) * 25;
    return cost > kSearchBudgetBytes ? 0 : kSearchBudgetBytes - static_cast<std::uint64_t>(cost);
}

std::optional<std::uint64_t> json_text_size(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    std::uint64_t n = 2;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

std::string_view truncate_at_char_boundary(std::string_view text, size_t n) {
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

ContentMatchSink::ContentMatchSink(std::string path, std::string relative_path, const MatchFinder& finder,
                                   MatchBudget& budget, CancelledIds& cancelled, const std::string& search_id)
    : path_(std::move(path)),
      relative_path_(std::move(relative_path)),
      finder_(finder),
      budget_(budget),
      cancelled_ids_(cancelled),
      search_id_(search_id) {}

bool ContentMatchSink::charge(std::uint64_t bytes) {
    // The per-file cap is checked first, with subtraction so the sum cannot overflow.
    if (charged_ > kFileBudgetBytes || bytes > kFileBudgetBytes - charged_) {
        limited = true;
        return false;
    }
    std::uint64_t used = budget_.used.load();
    for (;;) {
        if (used > budget_.limit || bytes > budget_.limit - used) {
            limited = true;
            return false;
        }
        // On failure compare_exchange_weak reloads `used`, so the limit is checked again against
        // the other threads' charges.
        if (budget_.used.compare_exchange_weak(used, used + bytes)) break;
    }
    charged_ += bytes;
    return true;
}

void ContentMatchSink::discard_file_matches() {
    // Only the records and the after-context queue are dropped; the before-context lines are kept.
    budget_.used.fetch_sub(charged_);
    charged_ = 0;
    records.clear();
    after_.clear();
}

void ContentMatchSink::binary_data() {
    skip = true;
    discard_file_matches();
}

std::optional<std::string> ContentMatchSink::decode_sink_line(std::string_view bytes) {
    // At most one trailing "\n" and then one "\r" are removed.
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (!valid_utf8(bytes)) {
        skip = true;
        discard_file_matches();
        return std::nullopt;
    }
    return std::string(bytes);
}

std::optional<std::vector<std::string>> ContentMatchSink::attach_context(std::uint64_t a, const std::string& text) {
    // A line number no greater than the last one seen attaches nothing and returns empty; so do a
    // failed charge and an invalid text, which also set `limited`.
    if (last_line_ && a <= *last_line_) return std::nullopt;
    last_line_ = a;
    while (!after_.empty() && records[after_.front()].line_number + kContextLines < a) after_.pop_front();
    std::string t(truncate_at_char_boundary(text, 512));
    for (size_t index : after_) {
        auto& record = records[index];
        if (a <= record.line_number || record.context_after.size() >= kContextLines) continue;
        auto size = json_text_size(t);
        if (!size) {
            limited = true;
            return std::nullopt;
        }
        // Each context line is charged once per record that receives it, as the larger of its JSON
        // size plus one and its byte size plus 24.
        if (!charge(std::max<std::uint64_t>(*size + 1, t.size() + 24))) return std::nullopt;
        record.context_after.push_back(t);
    }
    while (!before_.empty() && before_.front().first + kContextLines < a) before_.pop_front();
    std::vector<std::string> out;
    for (auto& [n, s] : before_) out.push_back(s);
    return out;
}

void ContentMatchSink::remember_before_line(std::uint64_t a, std::string_view text) {
    before_.emplace_back(a, std::string(truncate_at_char_boundary(text, 512)));
    while (before_.size() > kContextLines) before_.pop_front();
}

bool ContentMatchSink::collect_context_line(std::uint64_t line, std::string_view bytes) {
    if (is_search_cancelled(cancelled_ids_, search_id_)) {
        cancelled = true;
        return false;
    }
    auto text = decode_sink_line(bytes);
    if (!text) return false;
    // Only a new line number is remembered, so a repeated line is not stored twice.
    if (attach_context(line, *text)) remember_before_line(line, *text);
    return !limited;
}

bool ContentMatchSink::collect_line_matches(std::uint64_t a, std::string_view bytes) {
    if (is_search_cancelled(cancelled_ids_, search_id_)) {
        cancelled = true;
        return false;
    }
    auto decoded = decode_sink_line(bytes);
    if (!decoded) return false;
    const std::string& text = *decoded;
    auto before = attach_context(a, text);
    // A repeated line number yields no matches but still lets the file continue, unless the budget
    // ran out.
    if (!before) return !limited;
    std::vector<std::pair<size_t, size_t>> found;
    if (!finder_(text, found)) {
        skip = true;
        discard_file_matches();
        return false;
    }
    // The decoded text may span several lines; the tracker starts at `a`, and `found` must be
    // ascending because the tracker only moves forward.
    ColumnTracker tracker{text};
    tracker.line = a;
    for (auto [s, e] : found) {
        if (is_search_cancelled(cancelled_ids_, search_id_)) {
            cancelled = true;
            return false;
        }
        if (records.size() >= kPerFileMatchLimit) {
            limited = true;
            return false;
        }
        tracker.advance(s);
        ContentSearchMatch m;
        m.path = path_;
        m.relative_path = relative_path_;
        m.line_number = tracker.line;
        m.start_column = tracker.column;
        // The line holding the match start, without its "\r".
        size_t h = tracker.line_start;
        size_t line_end = text.find('\n', h);
        if (line_end == std::string::npos) line_end = text.size();
        if (line_end > h && text[line_end - 1] == '\r') --line_end;
        std::string_view line = std::string_view(text).substr(h, line_end - h);
        size_t f = std::min(s - h, line.size());
        // The shown text starts up to 256 bytes before the match, moved forward to a character
        // boundary but never past the match start: with the match at byte 300 it starts at byte
        // 44.
        size_t i = f < 256 ? 0 : f - 256;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
        if (i > f) i = f;
        m.line_text = std::string(truncate_at_char_boundary(line.substr(i), 2048));
        m.line_text_truncated = i + m.line_text.size() < line.size();
        // The column of the first kept character: for an ASCII match at column 301 kept from byte
        // 44, 301 − 256 = 45.
        m.line_text_start_column = m.start_column - utf16_length(line.substr(i, f - i));
        tracker.advance(e);
        // A match on one line ends at its start column plus the UTF-16 width of the matched part
        // within the line; a match over several lines ends where the tracker stopped.
        if (tracker.line == m.line_number) {
            m.end_line_number = m.line_number;
            size_t end = std::min(e - h, line.size());
            m.end_column = m.start_column + utf16_length(line.substr(f, end > f ? end - f : 0));
        } else {
            m.end_line_number = tracker.line;
            m.end_column = tracker.column;
        }
        m.context_before = *before;
        m.context_after.reserve(kContextLines);
        // A lower bound for the charge: 240 bytes plus the strings and 24 per context line. The
        // record costs the larger of this and its serialized size plus one.
        std::uint64_t floor = m.relative_path.size() + m.line_text.size() + m.path.size() + 240;
        for (const auto& c : m.context_before) floor += c.size() + 24;
        std::uint64_t json_size = 0;
        try {
            json_size = write_json_of(m).dump().size() + 1;
        } catch (...) {
            limited = true;
            return false;
        }
        if (!charge(std::max(json_size, floor))) return false;
        records.push_back(std::move(m));
        // The new record's index is queued to receive the lines that follow as after-context.
        after_.push_back(records.size() - 1);
    }
    // The last line of the text, with every trailing "\r" removed, becomes before-context for the
    // next match.
    size_t last_break = text.rfind('\n');
    std::string_view last = last_break == std::string::npos ? std::string_view(text) : std::string_view(text).substr(last_break + 1);
    while (!last.empty() && last.back() == '\r') last.remove_suffix(1);
    remember_before_line(a, last);
    return true;
}

}  // namespace mivora
