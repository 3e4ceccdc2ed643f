#pragma once
// One session's status entry, and the rules that decide whether a tool or permission event may
// change it while a permission request is pending. The rules see only digests and opaque ids, never
// tool names or arguments. Everything here runs under the status table's lock.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/hook_ingest/hook_event.hpp"

namespace mivora {

struct HookStatusEntry {
    std::optional<std::string> status;
    // The normalised event type of the last change, or "user_response" / "interrupted".
    std::optional<std::string> event_type;
    std::uint64_t revision = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> last_event_id;
    std::uint64_t turn = 0;
    std::int64_t turn_started_at = 0;
    std::uint64_t activity = 0;
    std::optional<std::uint64_t> notified_turn;
    std::set<std::string> active_subagents;
    std::map<std::string, std::int64_t> stopped_subagents;
    bool subagent_seen = false;
    bool anonymous_subagent_seen = false;

    // Tool and permission correlation.
    std::optional<ToolCorrelation> last_tool_start;
    std::optional<ToolCorrelation> pending_permission;
    bool permission_pending = false;
};

// Whether an incoming record is about the same tool call or permission as a stored one.
bool correlation_matches(const ToolCorrelation& stored, const ToolCorrelation& incoming);

// The rules by correlation kind; true accepts the event. May store the incoming record.
bool correlate_tool_event(HookStatusEntry& entry, CorrelationKind kind, std::optional<ToolCorrelation> incoming);

// With a kind, `correlate_tool_event`; without one, refuses exactly what would override a pending
// permission request.
bool gate_correlated_event(HookStatusEntry& entry, std::optional<CorrelationKind> kind,
                           std::optional<ToolCorrelation> incoming, std::string_view new_status);

// A "running" status arriving while the session waits on a pending permission request.
bool overrides_pending_permission(const HookStatusEntry& entry, std::string_view new_status);

// Agents that report no permission reply (Codex, Qoder): tool activity of the main agent ends the
// wait. True when it accepted the event and cleared the pending state; false decides nothing.
bool release_permission_on_tool_activity(HookStatusEntry& entry, std::optional<CorrelationKind> kind,
                                         const std::optional<ToolCorrelation>& incoming);

}  // namespace mivora
