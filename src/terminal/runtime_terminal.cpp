/*
 * Turns a terminal's raw output into plain text that is kept and read back in windows. Each batch
 * goes through `filter_terminal_output`, a state machine whose state (`escape_state`,
 * `string_is_osc`, `after_cr`) lives on the `RuntimeTerminal` record, so a sequence split across
 * two batches is still removed. The result goes into `RetainedText`, a ring bounded by its
 * capacity, and the record's three byte counts are copied from it. `read_retained_output` turns
 * cursors of absolute stream offsets into positions in that ring by subtracting the discarded
 * count. The JSON codecs at the end read and write the terminal kind and the spawn metadata.
 */
#include "terminal/runtime_terminal.hpp"

#include <algorithm>
#include <charconv>

#include "core/time.hpp"
#include "core/utf8_text.hpp"

namespace mivora {

namespace {

// One character of valid UTF-8 at `i`: its code point and byte length.
struct Character {
    char32_t code = 0;
    std::size_t length = 1;
};

// The length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0
// three, else four. A continuation byte past the end of `text` counts as 0. Example: C3 A9 gives
// (0x03 << 6) | 0x29 = U+00E9, length 2.
Character character_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    auto cont = [&](std::size_t k) -> char32_t {
        return i + k < text.size() ? static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F) : 0;
    };
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {(static_cast<char32_t>(lead & 0x1F) << 6) | cont(1), 2};
    if (lead < 0xF0) return {(static_cast<char32_t>(lead & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
    return {(static_cast<char32_t>(lead & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// The checks work on decoded code points, so the 8-bit controls are recognized in their UTF-8 form
// (U+009B is the bytes C2 9B).
bool is_c1_or_delete(char32_t c) { return c >= 0x7F && c <= 0x9F; }

// ESC starts a sequence, BEL ends an OSC string, CAN and SUB abort any sequence, and U+009C (ST)
// ends a string.
constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kCan = 0x18;
constexpr char32_t kSub = 0x1A;
constexpr char32_t kSt = 0x9C;

// Runs one batch through the record's filter state and returns the plain text.
std::string filter_terminal_output(RuntimeTerminal& r, std::string_view batch) {
    // The output is never longer than the batch: CR becomes one LF, and everything else is either
    // copied or dropped.
    std::string out;
    out.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size();) {
        // Fast path, only outside sequences: a run of bytes 0x20..0x7E is copied in one piece. It
        // clears `after_cr`, so a later LF counts again.
        if (r.escape_state == EscapeState::Ground) {
            // Printable ASCII is kept as it is: take it a run at a time.
            std::size_t end = i;
            while (end < batch.size() && batch[end] >= 0x20 && batch[end] < 0x7F) ++end;
            if (end > i) {
                out.append(batch.substr(i, end - i));
                r.after_cr = false;
                i = end;
                continue;
            }
        }
        const Character ch = character_at(batch, i);
        const char32_t c = ch.code;
        switch (r.escape_state) {
            case EscapeState::Ground:
                // The 8-bit forms are U+009B (CSI), U+009D (OSC) and U+0090, U+009E, U+009F (DCS,
                // PM, APC). `string_is_osc` records whether a BEL may end the string.
                if (c == kEsc) {
                    r.escape_state = EscapeState::Escape;
                } else if (c == 0x9B) {
                    r.escape_state = EscapeState::Csi;
                } else if (c == 0x9D) {
                    r.escape_state = EscapeState::String;
                    r.string_is_osc = true;
                } else if (c == 0x90 || c == 0x9E || c == 0x9F) {
                    r.escape_state = EscapeState::String;
                    r.string_is_osc = false;
                } else {
                    // Line ends become uniform: CR becomes LF, an LF right after a CR is dropped,
                    // and a bare LF is kept. So "a\r\nb" gives "a\nb" and "a\r\rb" gives "a\n\nb".
                    // `after_cr` survives across batches and across escape sequences, so CR, ESC [
                    // K, LF still yields one newline.
                    if (c == '\t') {
                        out.push_back('\t');
                    } else if (c == '\r') {
                        out.push_back('\n');
                    } else if (c == '\n') {
                        if (!r.after_cr) out.push_back('\n');
                    } else if (c < 0x20 || is_c1_or_delete(c)) {
                        // dropped
                    } else {
                        out.append(batch.substr(i, ch.length));
                    }
                    r.after_cr = c == '\r';
                }
                break;
            // After ESC: '[', ']', 'P', 'X', '^' and '_' open the longer forms, a repeated ESC
            // waits, and 0x20..0x2F are intermediates. Any other character is the final one of a
            // two-character sequence and is dropped with it.
            case EscapeState::Escape:
                if (c == '[') {
                    r.escape_state = EscapeState::Csi;
                } else if (c == ']') {
                    r.escape_state = EscapeState::String;
                    r.string_is_osc = true;
                } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
                    r.escape_state = EscapeState::String;
                    r.string_is_osc = false;
                } else if (c == kEsc) {
                    // stays
                } else if (c >= 0x20 && c <= 0x2F) {
                    r.escape_state = EscapeState::Intermediate;
                } else {
                    r.escape_state = EscapeState::Ground;
                }
                break;
            // The first character that is not an intermediate finishes the sequence and is
            // dropped. For example ESC ( B removes all three characters.
            case EscapeState::Intermediate:
                if (c >= 0x20 && c <= 0x2F) {
                    // stays
                } else if (c == kEsc) {
                    r.escape_state = EscapeState::Escape;
                } else {
                    r.escape_state = EscapeState::Ground;
                }
                break;
            // Parameters and intermediates are swallowed until a final character 0x40..0x7E. Line
            // breaks inside are swallowed too. For ESC [ 3 1 m, '3' and '1' stay here and 'm'
            // returns to Ground.
            case EscapeState::Csi:
                if ((c >= 0x40 && c <= 0x7E) || c == kCan || c == kSub) {
                    r.escape_state = EscapeState::Ground;
                } else if (c == kEsc) {
                    r.escape_state = EscapeState::Escape;
                }
                break;
            case EscapeState::String:
                if (c == kBel) {
                    if (r.string_is_osc) r.escape_state = EscapeState::Ground;
                } else if (c == kCan || c == kSub || c == kSt) {
                    r.escape_state = EscapeState::Ground;
                } else if (c == kEsc) {
                    r.escape_state = EscapeState::StringEscape;
                }
                break;
            case EscapeState::StringEscape:
                if (c == kBel) {
                    r.escape_state = r.string_is_osc ? EscapeState::Ground : EscapeState::String;
                } else if (c == kEsc) {
                    // stays
                } else if (c == '\\' || c == kSt) {
                    r.escape_state = EscapeState::Ground;
                } else {
                    r.escape_state = EscapeState::String;
                }
                break;
        }
        i += ch.length;
    }
    return out;
}

// The whole text must be decimal digits. Empty text, a sign, trailing characters or a value above
// 2^64-1 give nullopt. Leading zeros are accepted: "007" reads as 7.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The fallbacks after the switches below are reached only for values outside the enumerators.
std::string_view runtime_terminal_kind_word(RuntimeTerminalKind kind) {
    switch (kind) {
        case RuntimeTerminalKind::Agent: return "agent";
        case RuntimeTerminalKind::Terminal: return "terminal";
        case RuntimeTerminalKind::Runner: return "runner";
    }
    return "agent";
}

std::string_view runtime_terminal_status_word(RuntimeTerminalStatus status) {
    switch (status) {
        case RuntimeTerminalStatus::Running: return "running";
        case RuntimeTerminalStatus::Exited: return "exited";
        case RuntimeTerminalStatus::Closed: return "closed";
    }
    return "running";
}

// Counts characters, not bytes, and dropped characters do not count. A label of 300 'a' keeps 256,
// and tabs are dropped because they are below U+0020.
std::string sanitize_runtime_terminal_label(std::string_view label) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < label.size() && kept < kMaxRuntimeTerminalLabelChars;) {
        const Character ch = character_at(label, i);
        if (ch.code >= 0x20 && !is_c1_or_delete(ch.code)) {
            out.append(label.substr(i, ch.length));
            ++kept;
        }
        i += ch.length;
    }
    return out;
}

std::int64_t terminal_now_unix_ms() { return std::max<std::int64_t>(0, now_unix_ms()); }

// Only a running record changes, so whichever of exit or close comes first decides the status,
// code and end time.
void mark_runtime_terminal_ended(RuntimeTerminal& record, std::optional<std::int32_t> exit_code, bool closed) {
    if (record.status != RuntimeTerminalStatus::Running) return;
    record.status = closed ? RuntimeTerminalStatus::Closed : RuntimeTerminalStatus::Exited;
    record.exit_code = exit_code;
    record.ended_at = static_cast<std::uint64_t>(terminal_now_unix_ms());
}

void RetainedText::append(std::string_view bytes) {
    if (bytes.empty() || capacity_ == 0) return;
    // Before the ring is full, bytes sit at index offset - origin_. The reserve doubles but is
    // capped: with 600 KiB reserved, a need of 700 KiB and a 1 MiB capacity, it reserves min(1
    // MiB, max(1.2 MiB, 700 KiB)) = 1 MiB.
    if (buffer_.size() + bytes.size() <= capacity_) {
        // Grown by doubling, but never past the capacity.
        if (buffer_.size() + bytes.size() > buffer_.capacity())
            buffer_.reserve(std::min(capacity_, std::max(2 * buffer_.capacity(), buffer_.size() + bytes.size())));
        buffer_.append(bytes);
        written_ += bytes.size();
        return;
    }
    // Full from here on: a ring of the whole capacity, the bytes kept so far staying where they are.
    buffer_.resize(capacity_);
    // Only the last `capacity_` bytes of an oversized batch are kept; the skipped prefix still
    // counts as written, so offsets stay absolute. Example: capacity 10, written 4, a 15-byte
    // batch. `written_` becomes 9, slot 9 takes 1 byte and slots 0..8 take 9, for 19 written in
    // all.
    if (bytes.size() > capacity_) {
        written_ += bytes.size() - capacity_;
        bytes.remove_prefix(bytes.size() - capacity_);
    }
    const std::size_t at = slot(written_);
    const std::size_t first = std::min(bytes.size(), capacity_ - at);
    bytes.copy(buffer_.data() + at, first);
    bytes.substr(first).copy(buffer_.data(), bytes.size() - first);
    written_ += bytes.size();
    // The oldest kept offset becomes written_ - capacity and is then pushed forward past
    // continuation bytes, so the kept text starts on a character. That is why `size()` may be a
    // little below the capacity. In the example above the cut is 9.
    if (written_ - discarded_ > capacity_) {
        std::uint64_t cut = written_ - capacity_;
        while (cut < written_ && is_utf8_continuation(static_cast<unsigned char>(buffer_[slot(cut)]))) ++cut;
        discarded_ = cut;
    }
}

// Swapping with an empty string frees the memory. Setting all three offsets equal makes `size()`
// 0, and a later append starts again at index 0.
void RetainedText::release() {
    std::string().swap(buffer_);
    origin_ = discarded_ = written_;
}

std::string RetainedText::substr(std::size_t pos, std::size_t count) const {
    const std::size_t from = slot(discarded_ + pos);
    // While the buffer is still growing, or the range does not cross the end, one slice is enough.
    // Otherwise the range is copied in two pieces. Example: capacity 10, from 8, count 5 gives
    // slots 8..9, then 0..2.
    if (buffer_.size() < capacity_ || from + count <= capacity_) return buffer_.substr(from, count);
    std::string out;
    out.reserve(count);
    out.append(buffer_, from, capacity_ - from).append(buffer_, 0, count - (capacity_ - from));
    return out;
}

void append_runtime_terminal_output(RuntimeTerminal& record, std::string_view batch) {
    // Once retention stops, batches are ignored completely, including the filter state.
    if (!record.retaining) return;
    record.text.append(filter_terminal_output(record, batch));
    // The counts are copied so that listings can read them without touching the ring.
    record.total_bytes = record.text.written();
    record.discarded_bytes = record.text.discarded();
    record.retained_bytes = record.text.size();
}

std::string format_runtime_output_cursor(const RuntimeTerminal& record, std::uint64_t offset) {
    return record.id + ":" + std::to_string(offset);
}

RuntimeTerminalInfo runtime_terminal_info(const RuntimeTerminal& r) {
    // Positional aggregate initialization: this list must follow the field order of
    // `RuntimeTerminalInfo`.
    return RuntimeTerminalInfo{r.id,       r.session_id, r.project_path, r.label,         r.kind,
                               r.agent_id, r.pid,        r.status,       r.exit_code,     r.started_at,
                               r.ended_at, r.retained_bytes, r.total_bytes};
}

std::string_view runtime_output_error_code(RuntimeOutputError error) {
    switch (error) {
        case RuntimeOutputError::NotFound: return "terminal_not_found";
        case RuntimeOutputError::InvalidCursor: return "invalid_cursor";
        case RuntimeOutputError::InvalidParams: return "invalid_params";
    }
    return "invalid_params";
}

std::expected<RuntimeOutputRead, RuntimeOutputError> read_retained_output(const RuntimeTerminal& record,
                                                                          const std::optional<std::string>& cursor,
                                                                          std::uint64_t tail, std::uint64_t limit) {
    // Limit must be 4..65536 and tail 1..10000, even when a cursor makes tail unused.
    if (limit < kMinRuntimeReadLimit || limit > kMaxRuntimeReadLimit || tail < kMinRuntimeReadTail ||
        tail > kMaxRuntimeReadTail)
        return std::unexpected(RuntimeOutputError::InvalidParams);

    const RetainedText& text = record.text;
    std::uint64_t requested = 0;
    if (cursor) {
        // The last colon splits the cursor, so an id holding ':' still parses. The prefix must
        // equal this record's id, which refuses a cursor from another terminal.
        const auto colon = cursor->rfind(':');
        if (colon == std::string::npos || std::string_view(*cursor).substr(0, colon) != record.id)
            return std::unexpected(RuntimeOutputError::InvalidCursor);
        auto offset = parse_decimal_u64(std::string_view(*cursor).substr(colon + 1));
        if (!offset) return std::unexpected(RuntimeOutputError::InvalidCursor);
        requested = *offset;
    } else {
        std::size_t end = text.size();
        // A final newline is skipped so it does not count as an empty last line. Example: for
        // "a\nb\nc\n" with tail 2, the scan stops at the newline at index 1, start is 2, and the
        // window is "b\nc\n". With fewer newlines than `tail`, start stays 0.
        if (end > 0 && text[end - 1] == '\n') --end;
        std::size_t start = 0;
        std::uint64_t seen = 0;
        for (std::size_t i = end; i > 0; --i) {
            if (text[i - 1] == '\n' && ++seen == tail) {
                start = i;
                break;
            }
        }
        requested = record.discarded_bytes + start;
    }
    // An offset past everything ever written is refused. An offset equal to `total_bytes` reads
    // empty text.
    if (requested > record.total_bytes) return std::unexpected(RuntimeOutputError::InvalidCursor);

    // An offset that is already discarded is moved forward to the oldest kept byte; `truncated`
    // reports this.
    const std::uint64_t effective = std::max(requested, record.discarded_bytes);
    const std::size_t r = static_cast<std::size_t>(effective - record.discarded_bytes);
    // A kept offset must start a character. A moved offset equals `discarded_`, which `append`
    // places on a character start.
    if (requested >= record.discarded_bytes && r < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[r])))
        return std::unexpected(RuntimeOutputError::InvalidCursor);

    // The end is moved back off continuation bytes so the window ends on a whole character. When
    // `r` starts a character, a limit of at least 4 keeps at least one character in the window, so
    // paging with `next_cursor` advances.
    std::size_t e = static_cast<std::size_t>(std::min<std::uint64_t>(r + limit, text.size()));
    while (e < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[e]))) --e;

    RuntimeOutputRead read;
    read.terminal = runtime_terminal_info(record);
    read.text = text.substr(r, e - r);
    read.start_cursor = format_runtime_output_cursor(record, effective);
    read.next_cursor = format_runtime_output_cursor(record, record.discarded_bytes + e);
    read.has_more = e < text.size();
    // With a cursor, this is true when the requested bytes were discarded. Without one, it is true
    // whenever the window starts after stream offset 0, because earlier output exists that is not
    // shown.
    read.truncated = cursor ? requested < record.discarded_bytes : effective != 0;
    return read;
}

// "C:\a\b\" becomes "C:/a/b". A path made only of slashes becomes empty.
std::string slash_normalized_path(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// ---- JSON ------------------------------------------------------------------------------------------

Result<RuntimeTerminalKind> JsonCodec<RuntimeTerminalKind>::read(const json& v) {
    if (!v.is_string()) return type_mismatch(v, "enum RuntimeTerminalKind");
    const auto& word = v.get_ref<const std::string&>();
    if (word == "agent") return RuntimeTerminalKind::Agent;
    if (word == "terminal") return RuntimeTerminalKind::Terminal;
    if (word == "runner") return RuntimeTerminalKind::Runner;
    // The message names the value and lists the three accepted words.
    return fail(fmt::format("unknown variant `{}`, expected one of `agent`, `terminal`, `runner`", word));
}

Result<RuntimeTerminalMetadata> JsonCodec<RuntimeTerminalMetadata>::read(const json& v) {
    RuntimeTerminalMetadata out;
    // Two forms are accepted: a two-element array [label, kind], or an object.
    if (v.is_array()) {
        if (v.size() != 2)
            return fail(fmt::format("invalid length {}, expected struct RuntimeTerminalMetadata with 2 elements", v.size()));
        auto label = JsonCodec<std::string>::read(v[0]);
        if (!label) return fail(label.error());
        auto kind = JsonCodec<RuntimeTerminalKind>::read(v[1]);
        if (!kind) return fail(kind.error());
        return RuntimeTerminalMetadata{std::move(*label), *kind};
    }
    if (!v.is_object()) return type_mismatch(v, "struct RuntimeTerminalMetadata");
    bool has_label = false;
    bool has_kind = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        // The member named `kDuplicateKeysMember` is skipped rather than refused as unknown.
        // Unknown keys are refused before repeats, and repeats are detected through
        // `has_duplicate_key`.
        if (key == kDuplicateKeysMember) continue;
        if (key != "label" && key != "kind") return fail(fmt::format("unknown field `{}`, expected `label` or `kind`", key));
        if (has_duplicate_key(v, key)) return fail(fmt::format("duplicate field `{}`", key));
        if (key == "label") {
            auto label = JsonCodec<std::string>::read(it.value());
            if (!label) return fail(label.error());
            out.label = std::move(*label);
            has_label = true;
        } else {
            auto kind = JsonCodec<RuntimeTerminalKind>::read(it.value());
            if (!kind) return fail(kind.error());
            out.kind = *kind;
            has_kind = true;
        }
    }
    // Both fields are required in the object form.
    if (!has_label) return fail("missing field `label`");
    if (!has_kind) return fail("missing field `kind`");
    return out;
}

// It always writes the object form with the kind as its word, which `read` accepts back unchanged.
json JsonCodec<RuntimeTerminalMetadata>::write(const RuntimeTerminalMetadata& m) {
    return json{{"label", m.label}, {"kind", std::string(runtime_terminal_kind_word(m.kind))}};
}

}  // namespace mivora
