/*
 * Tracks each agent session's status from hook events, in a bounded table guarded by one mutex,
 * and turns accepted changes into agent-status events and session-event notices. apply_hook_event
 * normalizes a payload, then drops duplicates, stale or late events and events the agent's
 * correlation gate refuses. It updates the entry and emits outside the lock. A completion is not
 * announced at once: a DeferredNotice is scheduled and delivered only if the entry's turn,
 * activity and revision are still the same. Sub-agent events update only the sub-agent sets and
 * the activity counter, which hold back or cancel completion notices. infer_user_response and
 * infer_interrupt move an entry forward only for a caller holding the matching revision.
 */
#include "agents/hook_ingest/hook_status_runtime.hpp"

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "agents/agent_profiles.hpp"
#include "core/time.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

// A counter at the maximum stays there instead of wrapping to 0, so a revision or turn never
// matches an old value again.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// a - b without overflow.
__int128 difference(std::int64_t a, std::int64_t b) { return static_cast<__int128>(a) - static_cast<__int128>(b); }

// Forgets any pending permission and the last tool start, as if no tool call were open.
void clear_correlation(HookStatusEntry& entry) {
    entry.pending_permission.reset();
    entry.permission_pending = false;
    entry.last_tool_start.reset();
}

// The agent's correlation gate; true accepts the event.
bool pass_correlation_gate(HookStatusEntry& entry, const NormalizedHookEvent& event) {
    // An agent with no profile gets AcceptAll.
    const AgentProfile* profile = agent_profile(event.agent);
    switch (profile ? profile->quirks.correlation_gate : AgentCorrelationGate::AcceptAll) {
        // Tool activity that releases a pending permission is accepted at once. Anything else
        // falls through to the correlated check.
        case AgentCorrelationGate::ToolActivityReleasesPermission:
            if (release_permission_on_tool_activity(entry, event.correlation_kind, event.correlation)) return true;
            [[fallthrough]];
        case AgentCorrelationGate::Correlated:
            return gate_correlated_event(entry, event.correlation_kind, event.correlation, event.status);
        // Events with a correlation kind go through tool correlation. Others are accepted, and the
        // correlation state is reset when their status overrides a pending permission.
        case AgentCorrelationGate::ToolCalls:
            if (event.correlation_kind) return correlate_tool_event(entry, *event.correlation_kind, event.correlation);
            if (overrides_pending_permission(entry, event.status)) clear_correlation(entry);
            return true;
        case AgentCorrelationGate::AcceptAll: return true;
    }
    return true;
}

// Only the waiting and error states with a type raise a notice, and session start, abort and end
// are excluded. For example, waiting with permission_request gives true, while error with
// session_end or any completed update gives false.
bool raises_notice(const AgentStatusUpdate& update) {
    if (update.state != "waiting" && update.state != "error") return false;
    if (!update.event_type) return false;
    const std::string& type = *update.event_type;
    return type != "session_start" && type != "agent_aborted" && type != "session_end";
}

}  // namespace

// Each notice gets its own detached thread that sleeps for the delay and then runs the task on
// that thread.
NoticeScheduler thread_notice_scheduler() {
    return [](std::chrono::milliseconds delay, std::function<void()> task) {
        try {
            std::thread([delay, task = std::move(task)] {
                std::this_thread::sleep_for(delay);
                task();
            }).detach();
        } catch (const std::exception&) {
            // No thread, no notice: the status itself is already recorded.
        }
    };
}

// The result and any exception are discarded, so a failed emit never stops status handling.
void emit_agent_status(host::App& app, const AgentStatusUpdate& update) {
    try {
        (void)app.emit(std::string(kAgentStatusEventName), write_json_of(update));
    } catch (const std::exception&) {
    }
}

// Any other type, including none, keeps the default: a process error at error severity.
SessionEvent status_notification_for(const AgentStatusUpdate& update) {
    struct Notice {
        SessionEventType type;
        SessionEventSeverity severity;
        std::string_view title;
    };
    const std::string type = update.event_type.value_or("");
    Notice notice{SessionEventType::ProcessError, SessionEventSeverity::Error, "{} 会话发生错误"};
    if (type == "assistant_complete")
        notice = {SessionEventType::AssistantComplete, SessionEventSeverity::Info, "{} 已完成本轮响应"};
    else if (type == "permission_request")
        notice = {SessionEventType::PermissionRequest, SessionEventSeverity::Warning, "{} 正在等待你的授权"};
    else if (type == "waiting_input")
        notice = {SessionEventType::WaitingInput, SessionEventSeverity::Warning, "{} 正在等待你的操作"};
    else if (type == "hook_error")
        notice = {SessionEventType::HookError, SessionEventSeverity::Error, "{} 状态连接发生错误"};

    // The dedupe key equals the event id, so a repeated completion id such as task-complete:abc:3
    // is treated as the same notice.
    return make_session_event(
        {
            .id = update.event_id,
            .source = fmt::format("{}_hook", update.agent),
            .session_id = update.session_id,
            .project_path = update.project_path,
            .session_name = update.session_name,
            .created_at = update.created_at,
            .revision = update.revision,
            .dedupe_key = update.event_id,
            .metadata = update.metadata,
        },
        {
            .event_type = notice.type,
            .severity = notice.severity,
            .title = fmt::format(fmt::runtime(notice.title), agent_display_name(update.agent)),
            .body = update.session_name,
            .requires_attention = true,
            .actionable = true,
        });
}

void publish_status_notification(host::App& app, const AgentStatusUpdate& update) {
    emit_session_event(app, status_notification_for(update));
}

// Fills in a thread-based scheduler and the wall clock when the options leave them empty.
HookStatusRuntime::HookStatusRuntime(HookStatusRuntimeOptions options) : options_(std::move(options)) {
    if (!options_.scheduler) options_.scheduler = thread_notice_scheduler();
    if (!options_.clock) options_.clock = [] { return now_unix_ms(); };
}

// Must be called with mutex_ held. A missing session gets a default-built entry, after one entry
// is removed if the table is at kMaxSessions.
HookStatusEntry& HookStatusRuntime::entry_for(const std::string& session_id) {
    if (auto it = table_.find(session_id); it != table_.end()) return it->second;
    // No recency order: the first entry the table yields makes room.
    if (table_.size() >= kMaxSessions) table_.erase(table_.begin());
    return table_[session_id];
}

void HookStatusRuntime::apply_subagent_event(const NormalizedHookEvent& event) {
    std::lock_guard lock(mutex_);
    // The sub-agent path keeps to the same bound as every other event.
    HookStatusEntry& entry = entry_for(event.session_id);
    const std::int64_t t = event.created_at;
    // An event timed before the current turn began belongs to an earlier turn and is dropped.
    if (t < entry.turn_started_at) return;  // of an earlier turn
    entry.subagent_seen = true;
    // An event with no named actor marks the turn as having an anonymous sub-agent, which blocks
    // every completion notice for the rest of the turn.
    if (!event.explicit_actor) {
        entry.anonymous_subagent_seen = true;
        entry.activity = saturating_increment(entry.activity);
        return;
    }
    const std::string& actor = *event.explicit_actor;
    // Stop records older than the grace window are pruned on each named event. With grace G, a
    // stop at 1000 is pruned by an event at 1001 + G.
    std::erase_if(entry.stopped_subagents,
                  [&](const auto& stopped) { return difference(t, stopped.second) > kSubagentStopGraceMs; });
    // A start moves the actor into active and clears its stop record. Any other lifecycle counts
    // as a stop and records the time.
    if (event.lifecycle == ClaudeLifecycleKind::SubagentStart) {
        entry.active_subagents.insert(actor);
        entry.stopped_subagents.erase(actor);
    } else {
        entry.active_subagents.erase(actor);
        entry.stopped_subagents[actor] = t;
    }
    entry.activity = saturating_increment(entry.activity);
}

void HookStatusRuntime::apply_hook_event(host::App& app, const HookIngressPayload& payload) {
    // The clock's current time is passed to normalization. A payload that does not normalize is
    // ignored.
    auto normalized = normalize_hook_event(payload, options_.clock());
    if (!normalized) return;
    const NormalizedHookEvent& event = *normalized;
    if (event.is_subagent_event()) {
        apply_subagent_event(event);
        return;
    }

    AgentStatusUpdate update;
    bool changed_status = false;
    std::optional<DeferredNotice> deferred;
    {
        std::lock_guard lock(mutex_);
        HookStatusEntry& entry = entry_for(event.session_id);
        const std::int64_t t = event.created_at;

        // Duplicates and stale events.
        if (entry.last_event_id == event.event_id || t < entry.updated_at) return;

        // A turn end reported by a sub-agent that is running or stopped only just now.
        if (event.lifecycle == ClaudeLifecycleKind::TurnEnd && event.explicit_actor) {
            const std::string& actor = *event.explicit_actor;
            // A turn end from a sub-agent that is still running, or that stopped within the grace
            // window, is dropped. With a stop at 5000, a turn end at 5000 + G is dropped and one a
            // millisecond later passes.
            if (entry.active_subagents.contains(actor)) return;
            if (auto stopped = entry.stopped_subagents.find(actor);
                stopped != entry.stopped_subagents.end() && difference(t, stopped->second) <= kSubagentStopGraceMs)
                return;
        }

        // Late reports do not revive a finished or interrupted agent.
        if (event.status == "completed" && entry.event_type == "interrupted") return;
        // A running report from a finished or failed tool does not reopen a completed or
        // interrupted session.
        if (event.status == "running" &&
            (event.correlation_kind == CorrelationKind::ToolFinished ||
             event.correlation_kind == CorrelationKind::ToolFailed) &&
            (entry.status == "completed" || entry.event_type == "interrupted"))
            return;

        // The gate may change the correlation fields even when it refuses, and those changes stay.
        if (!pass_correlation_gate(entry, event)) return;

        // An event that changes neither status nor type updates nothing, not even the event id,
        // but the gate's changes stay.
        changed_status = entry.status != event.status;
        const bool changed_type = entry.event_type != event.event_type;
        if (!changed_status && !changed_type) return;
        // A question does not hide a pending permission request.
        if (!changed_status && event.status == "waiting" && entry.event_type == "permission_request" &&
            event.event_type == "waiting_input")
            return;

        // The previous status is kept to decide below whether this event starts a new turn.
        const std::optional<std::string> previous_status = entry.status;
        entry.last_event_id = event.event_id;
        entry.status = event.status;
        entry.event_type = event.event_type;
        entry.updated_at = t;
        entry.revision = saturating_increment(entry.revision);

        // A new turn starts on a prompt submit, on the first running event, or on running after
        // completed or error, and the turn's sub-agent tracking is reset. For example, completed
        // followed by a running tool event moves turn 1 to turn 2.
        if (event.status == "running" &&
            (event.correlation_kind == CorrelationKind::PromptSubmit || entry.turn == 0 ||
             previous_status == "completed" || previous_status == "error")) {
            entry.turn = saturating_increment(entry.turn);
            entry.turn_started_at = t;
            entry.active_subagents.clear();
            entry.stopped_subagents.clear();
            entry.subagent_seen = false;
            entry.anonymous_subagent_seen = false;
        }
        // Every accepted change that is not a completion bumps activity, which cancels a pending
        // completion notice.
        if (event.status != "completed") entry.activity = saturating_increment(entry.activity);

        update.event_id = event.event_id;
        update.revision = entry.revision;
        update.session_id = event.session_id;
        update.project_path = event.project_path;
        update.session_name = event.session_name;
        update.agent = event.agent;
        update.state = event.status;
        update.event_type = event.event_type;
        update.created_at = t;
        update.agent_session_id = event.agent_session_id;

        // A completion is announced only for a started turn not yet announced, with no active or
        // anonymous sub-agent. If sub-agents were seen, the completion must also name its actor.
        // Otherwise the entry is updated but nothing is emitted, not even the status.
        if (event.status == "completed") {
            const bool eligible = entry.turn > 0 && entry.notified_turn != entry.turn &&
                                  entry.active_subagents.empty() && !entry.anonymous_subagent_seen &&
                                  !(!event.explicit_actor && entry.subagent_seen);
            if (!eligible) return;  // recorded, never announced
            // The id is fixed per turn, for example task-complete:abc:3, so it also serves as a
            // stable dedupe key.
            update.event_id = fmt::format("task-complete:{}:{}", event.session_id, entry.turn);
            // A turn started at 1000 and completed at 4500 gives durationMs 3500 and durationSec
            // 3.5. A negative span gives 0, and a span too large for int64 gives its maximum.
            if (entry.turn_started_at > 0) {
                const __int128 span = difference(t, entry.turn_started_at);
                const std::int64_t duration =
                    span < 0 ? 0
                             : static_cast<std::int64_t>(std::min<__int128>(span, std::numeric_limits<std::int64_t>::max()));
                update.duration_ms = duration;
                update.metadata = json{{"durationMs", duration}, {"durationSec", static_cast<double>(duration) / 1000.0}};
            }
            // Captures the turn, activity and revision that delivery must find unchanged.
            deferred = DeferredNotice{update, entry.turn, entry.activity, entry.revision};
        }
    }

    // A completion emits nothing now, and status and notice both wait for delivery. The weak
    // pointer drops the notice if the runtime is gone, while the app pointer is used as it stands.
    if (deferred) {
        std::weak_ptr<HookStatusRuntime> weak = weak_from_this();
        host::App* app_handle = &app;
        options_.scheduler(options_.completion_notice_delay, [weak, app_handle, notice = std::move(*deferred)] {
            if (auto self = weak.lock()) self->deliver_deferred_notification(*app_handle, notice);
        });
        return;
    }
    // The status is emitted only when it changed. A change of type alone can still raise a notice.
    if (changed_status) emit_agent_status(app, update);
    if (raises_notice(update)) publish_status_notification(app, update);
}

// Checks under the lock whether the turn, activity, notification mark and sub-agent state still
// allow the notice, and marks the turn so it is announced at most once.
void HookStatusRuntime::deliver_deferred_notification(host::App& app, const DeferredNotice& notice) {
    bool marked = false;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(notice.update.session_id);
        if (it == table_.end()) return;
        HookStatusEntry& entry = it->second;
        if (entry.turn == notice.turn && entry.activity == notice.activity && entry.notified_turn != notice.turn &&
            entry.active_subagents.empty() && !entry.anonymous_subagent_seen) {
            entry.notified_turn = notice.turn;
            marked = true;
        }
        revision = entry.revision;
    }
    // Both conditions are needed: an unchanged revision means no accepted event, user response or
    // interrupt has arrived since the notice was scheduled.
    if (!marked || revision != notice.revision) return;
    emit_agent_status(app, notice.update);
    publish_status_notification(app, notice.update);
}

// Succeeds only for a waiting entry at the baseline revision whose type matches and is
// permission_request or waiting_input. It returns the new revision, for example 8 from a baseline
// of 7. Turn and activity are left as they were.
std::optional<std::uint64_t> HookStatusRuntime::infer_user_response(const std::string& session_id,
                                                                    std::uint64_t baseline_revision,
                                                                    const std::string& expected_event_type) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(session_id);
    if (it == table_.end()) return std::nullopt;
    HookStatusEntry& entry = it->second;
    // A stale baseline or a moved state returns nullopt and changes nothing.
    if (entry.revision != baseline_revision || entry.status != "waiting" || entry.event_type != expected_event_type)
        return std::nullopt;
    if (expected_event_type != "permission_request" && expected_event_type != "waiting_input") return std::nullopt;
    clear_correlation(entry);
    entry.revision = saturating_increment(entry.revision);
    entry.status = "running";
    entry.event_type = "user_response";
    entry.updated_at = options_.clock();
    // A synthetic event id means a hook event repeating the last real id is no longer seen as a
    // duplicate.
    entry.last_event_id = fmt::format("user-response:{}:{}", session_id, entry.revision);
    return entry.revision;
}

// Marks a running session as interrupted when its terminal runs a known agent.
std::optional<AgentInterruptResult> HookStatusRuntime::infer_interrupt(const std::string& session_id,
                                                                       std::optional<std::uint64_t> baseline_revision,
                                                                       const LiveTerminalSessions& sessions) {
    // The terminal manager's lock is taken and released inside this call, before the table's.
    const std::optional<std::string> agent = sessions.live_agent_id(session_id);
    if (!agent || !is_known_agent_id(*agent)) return std::nullopt;

    std::lock_guard lock(mutex_);
    auto it = table_.find(session_id);
    if (it != table_.end()) {
        const HookStatusEntry& entry = it->second;
        // An existing entry needs the matching revision, a running status and no sub-agent
        // activity.
        if (!baseline_revision || *baseline_revision != entry.revision || entry.status != "running" ||
            !entry.active_subagents.empty() || entry.anonymous_subagent_seen)
            return std::nullopt;
    } else {
        // An unknown session gets a new entry only when the table has room and the baseline is
        // absent or 0.
        if (table_.size() >= kMaxSessions || baseline_revision.value_or(0) != 0) return std::nullopt;
        it = table_.emplace(session_id, HookStatusEntry{}).first;
    }
    HookStatusEntry& entry = it->second;
    const std::int64_t now = options_.clock();
    entry.revision = saturating_increment(entry.revision);
    entry.status = "waiting";
    entry.event_type = "interrupted";
    entry.updated_at = now;
    entry.last_event_id = fmt::format("interrupt:{}:{}", session_id, entry.revision);
    clear_correlation(entry);
    entry.activity = saturating_increment(entry.activity);  // cancels a completion notice still waiting
    return AgentInterruptResult{entry.revision, now};
}

// Returns a copy, so the caller reads it without holding the lock.
std::optional<HookStatusEntry> HookStatusRuntime::entry(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(session_id);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

// Holds the lock only long enough to read the size.
std::size_t HookStatusRuntime::session_count() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

// Forwards to the runtime, and the optional result becomes the success value.
Result<std::optional<std::uint64_t>> infer_agent_user_response(const std::string& session_id,
                                                               std::uint64_t baseline_revision,
                                                               const std::string& expected_event_type,
                                                               HookStatusRuntime& runtime) {
    return runtime.infer_user_response(session_id, baseline_revision, expected_event_type);
}

// Forwards to the runtime with the live terminal sessions, and the optional result becomes the
// success value.
Result<std::optional<AgentInterruptResult>> infer_agent_interrupt(const std::string& session_id,
                                                                  std::optional<std::uint64_t> baseline_revision,
                                                                  LiveTerminalSessions& sessions,
                                                                  HookStatusRuntime& runtime) {
    return runtime.infer_interrupt(session_id, baseline_revision, sessions);
}

}  // namespace mivora
