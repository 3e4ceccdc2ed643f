/*
 * Decides, for each tool or permission event, whether a session's status entry may change. It
 * compares the event's correlation record with the stored last tool start and pending permission
 * request. correlation_matches is the shared comparison, and correlate_tool_event applies it per
 * kind, storing, back-filling or clearing those two records. gate_correlated_event sends status
 * changes that have no kind to overrides_pending_permission instead.
 * release_permission_on_tool_activity is a separate path that ends the wait on tool activity with
 * no explicit actor. The waiting test always reads the entry's current status and event type, that
 * is, the state from before this event is applied.
 */
#include "agents/hook_ingest/tool_correlation.hpp"

namespace mivora {

namespace {

// The session waits on a permission request (the entry as it was before this event).
bool waiting_on_permission(const HookStatusEntry& entry) {
    return entry.status == "waiting" && entry.event_type == "permission_request";
}

// The record and the flag are always cleared together. The flag can be set with no record, because
// a permission request that arrives without a record stores an empty optional but still raises the
// flag.
void clear_pending(HookStatusEntry& entry) {
    entry.pending_permission.reset();
    entry.permission_pending = false;
}

}  // namespace

// An incoming record older than the stored one never matches. Otherwise the first rule whose
// fields both sides have decides. Permission fingerprints decide alone. Next, tool_use_ids must be
// equal, and tool fingerprints then decide if both are present. Last, tool fingerprints must both
// exist and agree, and so must the actor. Example: stored {tool_use_id "a"} against incoming
// {tool_use_id "a", no tool fingerprint} matches; incoming "b" fails even when the tool
// fingerprints agree.
bool correlation_matches(const ToolCorrelation& stored, const ToolCorrelation& incoming) {
    if (incoming.created_at < stored.created_at) return false;
    if (stored.permission_fingerprint && incoming.permission_fingerprint)
        return *stored.permission_fingerprint == *incoming.permission_fingerprint;
    if (stored.tool_use_id && incoming.tool_use_id) {
        if (*stored.tool_use_id != *incoming.tool_use_id) return false;
        if (stored.tool_fingerprint && incoming.tool_fingerprint)
            return *stored.tool_fingerprint == *incoming.tool_fingerprint;
        return true;
    }
    if (!stored.tool_fingerprint || !incoming.tool_fingerprint) return false;
    if (*stored.tool_fingerprint != *incoming.tool_fingerprint) return false;
    // A stored record without an explicit actor matches only an incoming record without one,
    // whatever the actor fingerprints hold.
    if (!stored.has_explicit_actor) return !incoming.has_explicit_actor;
    return incoming.has_explicit_actor && stored.actor_fingerprint == incoming.actor_fingerprint;
}

bool correlate_tool_event(HookStatusEntry& entry, CorrelationKind kind, std::optional<ToolCorrelation> incoming) {
    // Sampled before any case changes the entry, so clearing the pending state inside a case
    // cannot turn the refusal of an unmatched event into acceptance.
    const bool waiting = waiting_on_permission(entry);
    switch (kind) {
        case CorrelationKind::ToolStart: {
            const bool matched =
                entry.pending_permission && incoming && correlation_matches(*entry.pending_permission, *incoming);
            // The incoming start replaces the last one even when the event is refused, so a later
            // permission request can still borrow its tool_use_id.
            entry.last_tool_start = std::move(incoming);
            if (matched) {
                // The permitted tool has started.
                clear_pending(entry);
                entry.last_tool_start.reset();
                return true;
            }
            // An unmatched start is refused only while the session waits on a permission request,
            // so unrelated tool activity cannot end the wait.
            return !waiting;
        }
        case CorrelationKind::PermissionRequest: {
            // A permission request with no tool_use_id inherits the last start's id when it is not
            // older and its tool and actor fingerprints equal the start's. Later finish events
            // carrying that id can then match it by tool_use_id.
            if (entry.last_tool_start && incoming) {
                const ToolCorrelation& started = *entry.last_tool_start;
                if (incoming->created_at >= started.created_at && incoming->tool_fingerprint &&
                    incoming->tool_fingerprint == started.tool_fingerprint &&
                    incoming->actor_fingerprint == started.actor_fingerprint && !incoming->tool_use_id)
                    incoming->tool_use_id = started.tool_use_id;
            }
            // Always accepted: it replaces any earlier pending request, and the flag is set even
            // when no record came with it.
            entry.pending_permission = std::move(incoming);
            entry.permission_pending = true;
            return true;
        }
        case CorrelationKind::PermissionReplied: {
            // A reply that does not match, or that arrives without either record, is accepted only
            // when the session is not waiting, and the pending request then stays in place.
            if (entry.pending_permission && incoming) {
                if (correlation_matches(*entry.pending_permission, *incoming)) {
                    clear_pending(entry);
                    return true;
                }
                return !waiting;
            }
            return !waiting;
        }
        case CorrelationKind::PermissionDenied: {
            // A denial is refused only when it is provably about another request: the session is
            // waiting, both records are present, and they do not match. Any other denial clears
            // both records.
            if (waiting && entry.pending_permission && incoming &&
                !correlation_matches(*entry.pending_permission, *incoming))
                return false;
            entry.last_tool_start.reset();
            clear_pending(entry);
            return true;
        }
        case CorrelationKind::ToolFinished:
        case CorrelationKind::ToolFailed: {
            // While waiting, a finish or failure must match the pending request, and with no
            // record to compare it is refused. When not waiting it is accepted, and it clears the
            // pending request only on a match.
            if (entry.pending_permission && incoming) {
                const bool matched = correlation_matches(*entry.pending_permission, *incoming);
                if (waiting && !matched) return false;
                if (matched) clear_pending(entry);
            } else if (waiting) {
                return false;
            }
            // The last start is dropped only when this finish matches it, so the finish of another
            // call leaves it in place for a later permission request to borrow from.
            if (entry.last_tool_start && incoming && correlation_matches(*entry.last_tool_start, *incoming))
                entry.last_tool_start.reset();
            return true;
        }
        case CorrelationKind::PromptSubmit:
        case CorrelationKind::TurnEnd:
            // A new prompt or the end of a turn drops all correlation state unconditionally.
            entry.last_tool_start.reset();
            clear_pending(entry);
            return true;
    }
    return true;
}

bool gate_correlated_event(HookStatusEntry& entry, std::optional<CorrelationKind> kind,
                           std::optional<ToolCorrelation> incoming, std::string_view new_status) {
    if (kind) return correlate_tool_event(entry, *kind, std::move(incoming));
    return !overrides_pending_permission(entry, new_status);
}

bool overrides_pending_permission(const HookStatusEntry& entry, std::string_view new_status) {
    // Both the waiting status and the flag are required. A waiting status whose flag was already
    // cleared lets "running" through.
    return new_status == "running" && waiting_on_permission(entry) && entry.permission_pending;
}

bool release_permission_on_tool_activity(HookStatusEntry& entry, std::optional<CorrelationKind> kind,
                                         const std::optional<ToolCorrelation>& incoming) {
    // Returns false without touching the entry unless the session waits, the flag is set, and the
    // event has both a kind and a record.
    if (!waiting_on_permission(entry) || !kind || !incoming || !entry.permission_pending) return false;
    if (*kind != CorrelationKind::ToolStart && *kind != CorrelationKind::ToolFinished &&
        *kind != CorrelationKind::ToolFailed)
        return false;
    // Activity with an explicit actor is left to the ordinary rules. Activity without one clears
    // both records with no correlation check at all.
    if (incoming->has_explicit_actor) return false;
    clear_pending(entry);
    entry.last_tool_start.reset();
    return true;
}

}  // namespace mivora
