#pragma once
// The agents' live status per terminal session: every hook event becomes at most one status change,
// announced as "agent-status", with user notices ("session-event") when an agent waits, fails or
// finishes a turn. Completion notices are held back briefly and dropped when anything happens
// meanwhile.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_codec.hpp"
#include "agents/hook_ingest/hook_event.hpp"
#include "agents/hook_ingest/session_event.hpp"
#include "agents/hook_ingest/tool_correlation.hpp"

namespace mivora {

namespace host {
class App;
}

inline constexpr std::string_view kAgentStatusEventName = "agent-status";

// The payload of "agent-status".
struct AgentStatusUpdate {
    std::string event_id;
    std::uint64_t revision = 0;
    std::string session_id;
    std::string project_path;
    std::string session_name;
    std::string agent;
    std::string state;
    std::optional<std::string> event_type;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> agent_session_id;
    json metadata = json::object();
};

template <>
struct JsonRecord<AgentStatusUpdate> {
    static constexpr std::string_view name = "AgentStatusUpdate";
    static constexpr auto fields = std::make_tuple(
        field("eventId", &AgentStatusUpdate::event_id), field("revision", &AgentStatusUpdate::revision),
        field("sessionId", &AgentStatusUpdate::session_id), field("projectPath", &AgentStatusUpdate::project_path),
        field("sessionName", &AgentStatusUpdate::session_name), field("agent", &AgentStatusUpdate::agent),
        field("state", &AgentStatusUpdate::state), field("eventType", &AgentStatusUpdate::event_type),
        field("createdAt", &AgentStatusUpdate::created_at), field("durationMs", &AgentStatusUpdate::duration_ms),
        field("agentSessionId", &AgentStatusUpdate::agent_session_id),
        field("metadata", &AgentStatusUpdate::metadata));
};

struct AgentInterruptResult {
    std::uint64_t revision = 0;
    std::int64_t created_at = 0;
};

template <>
struct JsonRecord<AgentInterruptResult> {
    static constexpr std::string_view name = "AgentInterruptResult";
    static constexpr auto fields = std::make_tuple(field("revision", &AgentInterruptResult::revision),
                                                   field("createdAt", &AgentInterruptResult::created_at));
};

// What the status runtime needs of the terminal manager: whether a terminal session is live, and
// the agent it runs. Implemented over the manager's session map, under its own session lock.
class LiveTerminalSessions {
public:
    virtual ~LiveTerminalSessions() = default;
    // None when no live session has this id; otherwise the session's agent id (empty when the
    // session has none).
    virtual std::optional<std::string> live_agent_id(std::string_view session_id) const = 0;
};

// Runs `task` once after `delay`, on a thread of its own (or however a test arranges it).
using NoticeScheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// One short-lived thread per task that sleeps for the delay and then runs it.
NoticeScheduler thread_notice_scheduler();

struct HookStatusRuntimeOptions {
    NoticeScheduler scheduler;  // empty: thread_notice_scheduler()
    std::chrono::milliseconds completion_notice_delay{1500};
    std::function<std::int64_t()> clock;  // empty: now_unix_ms
};

// Emits "agent-status" to every window; failures are ignored.
void emit_agent_status(host::App& app, const AgentStatusUpdate& update);

// The notice for an update (waiting, failing or finished agent), as a "session-event".
SessionEvent status_notification_for(const AgentStatusUpdate& update);
void publish_status_notification(host::App& app, const AgentStatusUpdate& update);

// Shared, created empty at start-up. Always owned by a shared_ptr (deferred notices hold a weak one).
class HookStatusRuntime : public std::enable_shared_from_this<HookStatusRuntime> {
public:
    static constexpr std::size_t kMaxSessions = 2048;
    static constexpr std::int64_t kSubagentStopGraceMs = 15'000;

    explicit HookStatusRuntime(HookStatusRuntimeOptions options = {});

    // One parsed hook event; emits after the table lock is released.
    void apply_hook_event(host::App& app, const HookIngressPayload& payload);

    // The user answered what the session waited for: the new revision, or none.
    std::optional<std::uint64_t> infer_user_response(const std::string& session_id, std::uint64_t baseline_revision,
                                                     const std::string& expected_event_type);

    // The user interrupted the agent of a live terminal: the new revision and time, or none.
    std::optional<AgentInterruptResult> infer_interrupt(const std::string& session_id,
                                                        std::optional<std::uint64_t> baseline_revision,
                                                        const LiveTerminalSessions& sessions);

    // A copy of the session's entry.
    std::optional<HookStatusEntry> entry(const std::string& session_id) const;
    std::size_t session_count() const;

private:
    struct DeferredNotice {
        AgentStatusUpdate update;
        std::uint64_t turn = 0;
        std::uint64_t activity = 0;
        std::uint64_t revision = 0;
    };

    void apply_subagent_event(const NormalizedHookEvent& event);
    // The session's entry, evicting another one first when the table is full.
    HookStatusEntry& entry_for(const std::string& session_id);
    void deliver_deferred_notification(host::App& app, const DeferredNotice& notice);

    HookStatusRuntimeOptions options_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, HookStatusEntry> table_;
};

// IPC command bodies.
Result<std::optional<std::uint64_t>> infer_agent_user_response(const std::string& session_id,
                                                               std::uint64_t baseline_revision,
                                                               const std::string& expected_event_type,
                                                               HookStatusRuntime& runtime);
Result<std::optional<AgentInterruptResult>> infer_agent_interrupt(const std::string& session_id,
                                                                  std::optional<std::uint64_t> baseline_revision,
                                                                  LiveTerminalSessions& sessions,
                                                                  HookStatusRuntime& runtime);

}  // namespace mivora
