#pragma once
// The records of recent terminals that the runtime link lists and reads: who ran, how it ended, and
// the last mebibyte of its output as plain text (escape sequences removed, line ends made uniform),
// addressed by cursors of absolute byte offsets.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

enum class RuntimeTerminalKind { Agent, Terminal, Runner };

std::string_view runtime_terminal_kind_word(RuntimeTerminalKind kind);

// The optional `runtimeMetadata` of a spawn: exactly "label" and "kind", both required.
struct RuntimeTerminalMetadata {
    std::string label;
    RuntimeTerminalKind kind = RuntimeTerminalKind::Agent;
};

enum class RuntimeTerminalStatus { Running, Exited, Closed };

std::string_view runtime_terminal_status_word(RuntimeTerminalStatus status);

// State of the output filter carried from one batch to the next.
enum class EscapeState { Ground, Escape, Intermediate, Csi, String, StringEscape };

inline constexpr std::uint64_t kMaxRetainedBytes = 1'048'576;
inline constexpr std::size_t kMaxRuntimeTerminalLabelChars = 256;

// The newest bytes of a stream, at most `capacity`, never starting inside a UTF-8 character.
// Bytes are addressed from the oldest one kept (0 .. size()). The buffer grows with what is kept
// and, once full, is a ring: appending moves nothing that is already there.
class RetainedText {
public:
    explicit RetainedText(std::size_t capacity = kMaxRetainedBytes) : capacity_(capacity) {}

    void append(std::string_view bytes);
    // Forgets everything and gives the memory back; the counts stay.
    void release();

    std::size_t size() const { return static_cast<std::size_t>(written_ - discarded_); }
    bool empty() const { return size() == 0; }
    // Bytes ever appended, and those of them no longer kept.
    std::uint64_t written() const { return written_; }
    std::uint64_t discarded() const { return discarded_; }

    char operator[](std::size_t i) const { return buffer_[slot(discarded_ + i)]; }
    // `count` bytes from `pos` (both within what is kept), in order.
    std::string substr(std::size_t pos, std::size_t count) const;
    std::string str() const { return substr(0, size()); }

private:
    // Where byte `offset` of the stream is (or goes) in the buffer.
    std::size_t slot(std::uint64_t offset) const { return static_cast<std::size_t>((offset - origin_) % capacity_); }

    std::size_t capacity_;
    std::string buffer_;       // grows to the capacity; then slot(o) wraps
    std::uint64_t origin_ = 0;  // the stream offset of buffer_[0]
    std::uint64_t written_ = 0;
    std::uint64_t discarded_ = 0;
};

// One terminal's record. Every field is guarded by `mutex`.
struct RuntimeTerminal {
    mutable std::mutex mutex;

    std::string id;  // terminal id prefix, "-", instance id
    std::string session_id;
    std::string project_path;
    std::string label;
    RuntimeTerminalKind kind = RuntimeTerminalKind::Agent;
    std::string agent_id;
    std::uint32_t pid = 0;
    RuntimeTerminalStatus status = RuntimeTerminalStatus::Running;
    std::optional<std::int32_t> exit_code;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> ended_at;

    // The retained plain text; the three counts below follow it.
    RetainedText text;
    std::uint64_t retained_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t discarded_bytes = 0;
    std::uint64_t instance_id = 0;

    bool after_cr = false;
    EscapeState escape_state = EscapeState::Ground;
    bool string_is_osc = false;
    bool retaining = true;
};

// The label as stored: characters below U+0020 and in U+007F..U+009F dropped, then at most the first
// 256 characters.
std::string sanitize_runtime_terminal_label(std::string_view label);

// The wall clock in milliseconds since 1970, 0 for a clock set earlier.
std::int64_t terminal_now_unix_ms();

// Ends a running record (the caller holds its mutex): "closed" when `closed`, else "exited", with the
// given code and the end time. A record that has already ended is left alone.
void mark_runtime_terminal_ended(RuntimeTerminal& record, std::optional<std::int32_t> exit_code, bool closed);

// Filters `batch` and appends the plain text (the caller holds the record's mutex). Skipped once the
// record is no longer retained. The text keeps its newest 1 MiB, never starting inside a character.
void append_runtime_terminal_output(RuntimeTerminal& record, std::string_view batch);

// "<id>:<offset>"
std::string format_runtime_output_cursor(const RuntimeTerminal& record, std::uint64_t offset);

// A snapshot of the listing fields.
struct RuntimeTerminalInfo {
    std::string id;
    std::string session_id;
    std::string project_path;
    std::string label;
    RuntimeTerminalKind kind = RuntimeTerminalKind::Agent;
    std::string agent_id;
    std::uint32_t pid = 0;
    RuntimeTerminalStatus status = RuntimeTerminalStatus::Running;
    std::optional<std::int32_t> exit_code;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> ended_at;
    std::uint64_t retained_bytes = 0;
    std::uint64_t total_bytes = 0;
};

// Copied from a record whose mutex the caller holds.
RuntimeTerminalInfo runtime_terminal_info(const RuntimeTerminal& record);

struct RuntimeOutputRead {
    RuntimeTerminalInfo terminal;
    std::string text;
    std::string start_cursor;
    std::string next_cursor;
    bool has_more = false;
    bool truncated = false;
};

enum class RuntimeOutputError { NotFound, InvalidCursor, InvalidParams };

// "terminal_not_found", "invalid_cursor", "invalid_params": the codes the runtime link answers with.
std::string_view runtime_output_error_code(RuntimeOutputError error);

inline constexpr std::uint32_t kMinRuntimeReadLimit = 4;
inline constexpr std::uint32_t kMaxRuntimeReadLimit = 65'536;
inline constexpr std::uint32_t kMinRuntimeReadTail = 1;
inline constexpr std::uint32_t kMaxRuntimeReadTail = 10'000;

// A window of a record's retained text (the caller holds the record's mutex): from `cursor`, or
// without one the last `tail` lines; at most `limit` bytes.
std::expected<RuntimeOutputRead, RuntimeOutputError> read_retained_output(const RuntimeTerminal& record,
                                                                          const std::optional<std::string>& cursor,
                                                                          std::uint64_t tail, std::uint64_t limit);

// Every "\" becomes "/", then trailing "/" are removed. Paths are compared exactly on this system, so
// no letter case is folded.
std::string slash_normalized_path(std::string_view path);

}  // namespace mivora

// ---- JSON forms ----------------------------------------------------------------------------------

template <>
struct mivora::JsonCodec<mivora::RuntimeTerminalKind> {
    static Result<RuntimeTerminalKind> read(const json& v);
    static json write(RuntimeTerminalKind kind) { return std::string(runtime_terminal_kind_word(kind)); }
};

template <>
struct mivora::JsonCodec<mivora::RuntimeTerminalStatus> {
    static json write(RuntimeTerminalStatus status) { return std::string(runtime_terminal_status_word(status)); }
};

// Strict: an unknown key, a repeated key or a missing one is refused.
template <>
struct mivora::JsonCodec<mivora::RuntimeTerminalMetadata> {
    static Result<RuntimeTerminalMetadata> read(const json& v);
    static json write(const RuntimeTerminalMetadata& m);
};

template <>
struct mivora::JsonRecord<mivora::RuntimeTerminalInfo> {
    static constexpr std::string_view name = "RuntimeTerminalInfo";
    static constexpr auto fields = std::make_tuple(
        field("id", &RuntimeTerminalInfo::id), field("sessionId", &RuntimeTerminalInfo::session_id),
        field("projectPath", &RuntimeTerminalInfo::project_path), field("label", &RuntimeTerminalInfo::label),
        field("kind", &RuntimeTerminalInfo::kind), field("agentId", &RuntimeTerminalInfo::agent_id),
        field("pid", &RuntimeTerminalInfo::pid), field("status", &RuntimeTerminalInfo::status),
        field("exitCode", &RuntimeTerminalInfo::exit_code), field("startedAt", &RuntimeTerminalInfo::started_at),
        field("endedAt", &RuntimeTerminalInfo::ended_at), field("retainedBytes", &RuntimeTerminalInfo::retained_bytes),
        field("totalBytes", &RuntimeTerminalInfo::total_bytes));
};

template <>
struct mivora::JsonRecord<mivora::RuntimeOutputRead> {
    static constexpr std::string_view name = "RuntimeOutputRead";
    static constexpr auto fields = std::make_tuple(
        field("terminal", &RuntimeOutputRead::terminal), field("text", &RuntimeOutputRead::text),
        field("startCursor", &RuntimeOutputRead::start_cursor), field("nextCursor", &RuntimeOutputRead::next_cursor),
        field("hasMore", &RuntimeOutputRead::has_more), field("truncated", &RuntimeOutputRead::truncated));
};
