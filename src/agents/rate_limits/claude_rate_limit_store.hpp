#pragma once
// Claude's rate limits per terminal session, as Claude's status line last reported them through the
// hook endpoint. Every change is broadcast as "claude-rate-limits-update"; the interface reads a
// session's figures with `get_claude_rate_limits`. Memory only, at most 2048 sessions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agents/rate_limits/quota_fields.hpp"
#include "agents/rate_limits/quota_cache.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

namespace host {
class App;
}

inline constexpr std::string_view kClaudeRateLimitsUpdateEvent = "claude-rate-limits-update";
inline constexpr std::string_view kClaudeUsageLockPoisoned = "Claude usage cache lock poisoned";
inline constexpr std::string_view kInvalidClaudeRateLimitSessionId = "invalid Claude rate-limit session ID";

struct ClaudeRateLimitWindow {
    double used_percent = 0;  // 0 to 100
    std::uint32_t window_minutes = 0;
    std::optional<std::int64_t> resets_at;
    std::optional<std::string> reset_description;
    friend bool operator==(const ClaudeRateLimitWindow&, const ClaudeRateLimitWindow&) = default;
};

// What the store keeps per session: a snapshot without its answer fields.
struct ClaudeRateLimitSnapshotData {
    QuotaFields quota;
    std::optional<ClaudeRateLimitWindow> session;
    std::optional<ClaudeRateLimitWindow> weekly;
    std::int64_t updated_at = 0;
    std::optional<std::string> error;
    std::string status = "unavailable";  // "ok" or "unavailable"
    friend bool operator==(const ClaudeRateLimitSnapshotData&, const ClaudeRateLimitSnapshotData&) = default;
};

// Nothing known about the session.
ClaudeRateLimitSnapshotData default_claude_rate_limit_data();

// An answer: the data, the next refresh (none when never) and the time the answer was made.
struct ClaudeRateLimitSnapshot {
    ClaudeRateLimitSnapshotData data;
    std::optional<std::int64_t> next_retry_at;
    std::int64_t checked_at = 0;
};

json claude_rate_limit_window_to_json(const ClaudeRateLimitWindow& window);

template <>
struct JsonCodec<ClaudeRateLimitSnapshot> {
    // quotaWindows, balances, planType, limitReached, emptyReason, session, weekly, updatedAt, error,
    // status, nextRetryAt, checkedAt.
    static json write(const ClaudeRateLimitSnapshot& snapshot);
};

class ClaudeRateLimitStore {
public:
    static constexpr std::size_t kMaxSessions = 2048;

    // `clock` gives the current Unix ms (now_unix_ms when empty).
    explicit ClaudeRateLimitStore(std::function<std::int64_t()> clock = {});

    // Records a report's data for the session (evicting the session checked longest ago when a new
    // session finds the store full) and returns the merged answer.
    Result<ClaudeRateLimitSnapshot> record_snapshot(const std::string& session_id, ClaudeRateLimitSnapshotData data);

    // The answer of `get_claude_rate_limits` for a request made at `requested_at_ms`: from the cache,
    // re-armed when due, or the default data for a session without any. The session id is checked
    // by the caller.
    Result<ClaudeRateLimitSnapshot> answer_request(const std::string& session_id, std::int64_t requested_at_ms,
                                                   bool force_refresh);

    std::int64_t now() const { return cache_.now(); }
    std::size_t session_count() const;
    bool contains(const std::string& session_id) const;

private:
    using Cache = QuotaCache<ClaudeRateLimitSnapshotData, std::string>;
    ClaudeRateLimitSnapshot make_answer(const Cache::Entry& entry, const ClaudeRateLimitSnapshotData& data) const;

    Cache cache_;
};

// The payload of "claude-rate-limits-update": "sessionId", then the answer's members in their order.
json claude_rate_limits_update_payload(const ClaudeRateLimitSnapshot& answer, const std::string& session_id);

// Broadcasts the answer with "sessionId" first.
Unit emit_claude_rate_limits_update(host::App& app, const ClaudeRateLimitSnapshot& answer,
                                    const std::string& session_id);

// IPC command: the session's figures, also broadcast.
Result<ClaudeRateLimitSnapshot> get_claude_rate_limits(const std::string& session_id,
                                                       std::optional<bool> force_refresh,
                                                       ClaudeRateLimitStore& store, host::App& app);

void register_claude_rate_limit_commands(ipc::CommandTable& table);

}  // namespace mivora
