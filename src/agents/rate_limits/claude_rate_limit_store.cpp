#include "agents/rate_limits/claude_rate_limit_store.hpp"

#include <algorithm>

#include "core/time.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

template <class T>
json optional_value(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

json optional_window(const std::optional<ClaudeRateLimitWindow>& w) {
    return w ? claude_rate_limit_window_to_json(*w) : json(nullptr);
}

}  // namespace

ClaudeRateLimitSnapshotData default_claude_rate_limit_data() { return ClaudeRateLimitSnapshotData{}; }

json claude_rate_limit_window_to_json(const ClaudeRateLimitWindow& w) {
    json out = json::object();
    out["usedPercent"] = finite_or_null(w.used_percent);
    out["windowMinutes"] = w.window_minutes;
    out["resetsAt"] = optional_value(w.resets_at);
    out["resetDescription"] = optional_value(w.reset_description);
    return out;
}

json JsonCodec<ClaudeRateLimitSnapshot>::write(const ClaudeRateLimitSnapshot& s) {
    json out = json::object();
    write_quota_fields(out, s.data.quota);
    out["session"] = optional_window(s.data.session);
    out["weekly"] = optional_window(s.data.weekly);
    out["updatedAt"] = s.data.updated_at;
    out["error"] = optional_value(s.data.error);
    out["status"] = s.data.status;
    out["nextRetryAt"] = optional_value(s.next_retry_at);
    out["checkedAt"] = s.checked_at;
    return out;
}

ClaudeRateLimitStore::ClaudeRateLimitStore(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return now_unix_ms(); };
}

template <class Fn>
Result<ClaudeRateLimitSnapshot> ClaudeRateLimitStore::locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(std::string(kClaudeUsageLockPoisoned));
    try {
        return fn();
    } catch (const std::exception&) {
        poisoned_ = true;
        return fail(std::string(kClaudeUsageLockPoisoned));
    }
}

ClaudeRateLimitStore::Entry& ClaudeRateLimitStore::entry_for(const std::string& session_id) {
    if (auto it = entries_.find(session_id); it != entries_.end()) return it->second;
    if (entries_.size() >= kMaxSessions) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.last_checked_at_ms < b.second.last_checked_at_ms;
        });
        entries_.erase(oldest);
    }
    return entries_[session_id];
}

ClaudeRateLimitSnapshot ClaudeRateLimitStore::make_answer(const Entry& entry,
                                                          const ClaudeRateLimitSnapshotData& data) const {
    ClaudeRateLimitSnapshot answer;
    answer.data = data;
    if (entry.next_refresh_at_ms != kRefreshNever) answer.next_retry_at = entry.next_refresh_at_ms;
    answer.checked_at = clock_();
    return answer;
}

Result<ClaudeRateLimitSnapshot> ClaudeRateLimitStore::record_snapshot(const std::string& session_id,
                                                                      ClaudeRateLimitSnapshotData data) {
    return locked([&]() -> Result<ClaudeRateLimitSnapshot> {
        Entry& entry = entry_for(session_id);
        const auto& recorded = record_quota_refresh(entry, std::move(data), clock_());
        return make_answer(entry, recorded);
    });
}

Result<ClaudeRateLimitSnapshot> ClaudeRateLimitStore::answer_request(const std::string& session_id,
                                                                     std::int64_t requested_at_ms, bool force_refresh) {
    return locked([&]() -> Result<ClaudeRateLimitSnapshot> {
        if (auto it = entries_.find(session_id); it != entries_.end() && it->second.latest) {
            Entry& entry = it->second;
            const std::int64_t now = clock_();
            if (!quota_refresh_due(entry, requested_at_ms, force_refresh, now)) return make_answer(entry, *entry.latest);
            // Nothing can be fetched for Claude: a refresh re-arms the timing with the same data.
            const auto& recorded = record_quota_refresh(entry, *entry.latest, now);
            return make_answer(entry, recorded);
        }
        // No data yet: the default snapshot, recorded under the same holding of the lock so that a
        // report arriving meanwhile is never overwritten by it.
        Entry& entry = entry_for(session_id);
        const auto& recorded = record_quota_refresh(entry, default_claude_rate_limit_data(), clock_());
        return make_answer(entry, recorded);
    });
}

std::size_t ClaudeRateLimitStore::session_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool ClaudeRateLimitStore::contains(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(session_id);
}

json claude_rate_limits_update_payload(const ClaudeRateLimitSnapshot& answer, const std::string& session_id) {
    json payload = json{{"sessionId", session_id}};
    payload.update(JsonCodec<ClaudeRateLimitSnapshot>::write(answer));
    return payload;
}

Unit emit_claude_rate_limits_update(host::App& app, const ClaudeRateLimitSnapshot& answer,
                                    const std::string& session_id) {
    try {
        return app.emit(std::string(kClaudeRateLimitsUpdateEvent), claude_rate_limits_update_payload(answer, session_id));
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

Result<ClaudeRateLimitSnapshot> get_claude_rate_limits(const std::string& session_id,
                                                       std::optional<bool> force_refresh,
                                                       ClaudeRateLimitStore& store, host::App& app) {
    if (!is_valid_session_id(session_id)) return fail(std::string(kInvalidClaudeRateLimitSessionId));
    const std::int64_t requested_at = store.now();
    auto answer = store.answer_request(session_id, requested_at, force_refresh.value_or(false));
    if (!answer) return answer;
    (void)emit_claude_rate_limits_update(app, *answer, session_id);
    return answer;
}

void register_claude_rate_limit_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.sync("get_claude_rate_limits", get_claude_rate_limits, arg<std::string>("sessionId"),
           arg<std::optional<bool>>("forceRefresh"), state<ClaudeRateLimitStore>("store"), app_handle());
}

}  // namespace mivora
