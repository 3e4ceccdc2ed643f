/*
 * Serves Claude rate-limit answers per session from a keyed QuotaCache and turns them into JSON.
 * Reports from the hook endpoint come in through record_snapshot. Interface requests come in
 * through get_claude_rate_limits, which checks the session id, asks answer_request and broadcasts
 * the answer. Both paths work on the entry inside cache_.with_entry, so reading and recording
 * happen under one holding of the cache's lock. make_answer then joins the stored data with the
 * entry's next retry and check times.
 */
#include "agents/rate_limits/claude_rate_limit_store.hpp"

#include "core/time.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

// An empty optional becomes JSON null, so the key is always present in the output instead of being
// left out.
template <class T>
json optional_value(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Same rule as optional_value, but a present window is written in its nested object form.
json optional_window(const std::optional<ClaudeRateLimitWindow>& w) {
    return w ? claude_rate_limit_window_to_json(*w) : json(nullptr);
}

}  // namespace

// A value-initialised record: no windows, no error, updated_at 0 and status "unavailable".
ClaudeRateLimitSnapshotData default_claude_rate_limit_data() { return ClaudeRateLimitSnapshotData{}; }

// used_percent goes through finite_or_null; the resets and description members are null when
// absent.
json claude_rate_limit_window_to_json(const ClaudeRateLimitWindow& w) {
    json out = json::object();
    out["usedPercent"] = finite_or_null(w.used_percent);
    out["windowMinutes"] = w.window_minutes;
    out["resetsAt"] = optional_value(w.resets_at);
    out["resetDescription"] = optional_value(w.reset_description);
    return out;
}

// Writes the shared quota fields first, then the Claude members in the order the header lists.
// nextRetryAt and checkedAt come from the answer, the rest from the stored data.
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

// The poisoned-lock text handed to the cache is the error text that with_entry's callers get back.
ClaudeRateLimitStore::ClaudeRateLimitStore(std::function<std::int64_t()> clock)
    : cache_(std::move(clock), std::string(kClaudeUsageLockPoisoned)) {}

// The cache builds the shared answer from the entry's timing; its parts are moved into the Claude
// answer type.
ClaudeRateLimitSnapshot ClaudeRateLimitStore::make_answer(const Cache::Entry& entry,
                                                          const ClaudeRateLimitSnapshotData& data) const {
    auto shared = cache_.answer(entry, data);
    return ClaudeRateLimitSnapshot{std::move(shared.data), shared.next_retry_at, shared.checked_at};
}

// The new data replaces the entry's and is stamped with the cache clock, not with any time the
// report carries.
Result<ClaudeRateLimitSnapshot> ClaudeRateLimitStore::record_snapshot(const std::string& session_id,
                                                                      ClaudeRateLimitSnapshotData data) {
    return cache_.with_entry(session_id, [&](Cache::Entry& entry) -> Result<ClaudeRateLimitSnapshot> {
        const auto& recorded = record_quota_refresh(entry, std::move(data), cache_.now());
        return make_answer(entry, recorded);
    });
}

Result<ClaudeRateLimitSnapshot> ClaudeRateLimitStore::answer_request(const std::string& session_id,
                                                                     std::int64_t requested_at_ms, bool force_refresh) {
    return cache_.with_entry(session_id, [&](Cache::Entry& entry) -> Result<ClaudeRateLimitSnapshot> {
        if (entry.latest) {
            const std::int64_t now = cache_.now();
            // When no refresh is due, the stored data is answered with the entry's timing
            // unchanged.
            if (!quota_refresh_due(entry, requested_at_ms, force_refresh, now)) return make_answer(entry, *entry.latest);
            // Nothing can be fetched for Claude: a refresh re-arms the timing with the same data.
            const auto& recorded = record_quota_refresh(entry, *entry.latest, now);
            return make_answer(entry, recorded);
        }
        // No data yet: the default snapshot, recorded under the same holding of the lock so that a
        // report arriving meanwhile is never overwritten by it.
        const auto& recorded = record_quota_refresh(entry, default_claude_rate_limit_data(), cache_.now());
        return make_answer(entry, recorded);
    });
}

std::size_t ClaudeRateLimitStore::session_count() const { return cache_.size(); }

bool ClaudeRateLimitStore::contains(const std::string& session_id) const { return cache_.contains(session_id); }

// update() adds the answer's members after "sessionId", so the payload holds the session id plus
// every member the codec writes.
json claude_rate_limits_update_payload(const ClaudeRateLimitSnapshot& answer, const std::string& session_id) {
    json payload = json{{"sessionId", session_id}};
    payload.update(JsonCodec<ClaudeRateLimitSnapshot>::write(answer));
    return payload;
}

// Any exception from the host's emit is turned into a failed Unit carrying its message, so callers
// see a result instead of a throw.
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
    // An invalid id is rejected before the store is touched, so no cache entry is ever created for
    // it.
    if (!is_valid_session_id(session_id)) return fail(std::string(kInvalidClaudeRateLimitSessionId));
    // The request time comes from the store's own clock, so answer_request compares it with times
    // on the same clock.
    const std::int64_t requested_at = store.now();
    auto answer = store.answer_request(session_id, requested_at, force_refresh.value_or(false));
    if (!answer) return answer;
    (void)emit_claude_rate_limits_update(app, *answer, session_id);
    return answer;
}

void register_claude_rate_limit_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // A synchronous command; the store comes from the app's registered state and the app handle is
    // passed through for the broadcast.
    t.sync("get_claude_rate_limits", get_claude_rate_limits, arg<std::string>("sessionId"),
           arg<std::optional<bool>>("forceRefresh"), state<ClaudeRateLimitStore>("store"), app_handle());
}

}  // namespace mivora
