/*
 * Turns a Codex session log, fed one JSON line at a time, into aggregated token usage. Each line
 * is screened by substring, parsed, and routed by its "type": session metadata sets the session id
 * and fork point, turn context sets the current model, and token-usage records and token-count
 * events each become an event holding one turn's breakdown. finish() then works over all events at
 * once: it takes compacted turns out of later running totals, pairs each token-count event with
 * the record of the same turn so that turn counts once, trims totals-derived counts by the records
 * of their interval, and adds the rest after the cutoff to the stats. All add_line calls must come
 * before finish.
 */
#include "features/agent_usage/codex_session_log.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace mivora {
namespace {

constexpr std::string_view kSessionKey = "codex-session";

// Yields the string member with surrounding whitespace trimmed; a missing, non-string or
// all-whitespace value gives nullopt, so callers can treat blank ids and models as absent.
std::optional<std::string> text_of(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string_view s = it->get_ref<const std::string&>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// Null when the value is not an object or lacks the key, so lookups can be chained on arbitrary
// JSON without type checks.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<UsageInstant> time_of(const json& object, const char* key) {
    auto t = text_of(object, key);
    return t ? parse_rfc3339(*t) : std::nullopt;
}

using U128 = unsigned __int128;

// Sums the five parts but not `total`, in 128 bits so that the 100× and 98× comparisons in
// token_count cannot overflow even with counts near the 64-bit limit.
U128 sum5(const CodexTokenUsage& u) {
    return U128(u.input) + u.cached + u.cache_write + u.output + u.reasoning;
}

bool equal5(const CodexTokenUsage& a, const CodexTokenUsage& b) {
    return a.input == b.input && a.cached == b.cached && a.cache_write == b.cache_write && a.output == b.output &&
           a.reasoning == b.reasoning;
}

bool lower_in_any(const CodexTokenUsage& a, const CodexTokenUsage& b) {
    return a.input < b.input || a.cached < b.cached || a.cache_write < b.cache_write || a.output < b.output ||
           a.reasoning < b.reasoning;
}

// Subtraction that floors at zero instead of wrapping, e.g. sub0(5, 8) is 0.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

CodexTokenUsage minus(const CodexTokenUsage& a, const CodexTokenUsage& b) {
    return {sub0(a.input, b.input), sub0(a.cached, b.cached), sub0(a.cache_write, b.cache_write),
            sub0(a.output, b.output), sub0(a.reasoning, b.reasoning), sub0(a.total, b.total)};
}

CodexTokenUsage plus(const CodexTokenUsage& a, const CodexTokenUsage& b) {
    return {saturating_add(a.input, b.input), saturating_add(a.cached, b.cached),
            saturating_add(a.cache_write, b.cache_write), saturating_add(a.output, b.output),
            saturating_add(a.reasoning, b.reasoning), saturating_add(a.total, b.total)};
}

// Splits a raw usage into disjoint parts. Example: input 1000, cached 600, cache_write 100, output
// 300, reasoning 50, total 1400 gives input 300, cache read 600, cache creation 100, reasoning 50,
// output 250 and other 100 (1400 − 1300).
AgentUsageTokenBreakdown breakdown_of(const CodexTokenUsage& u) {
    AgentUsageTokenBreakdown b;
    b.cache_read_tokens = u.cached;
    b.cache_creation_tokens = u.cache_write;
    b.input_tokens = sub0(u.input, saturating_add(u.cached, u.cache_write));
    // Clamping reasoning to output keeps the unchecked subtraction on the next line from wrapping.
    b.reasoning_output_tokens = std::min(u.reasoning, u.output);
    b.output_tokens = u.output - b.reasoning_output_tokens;
    std::uint64_t io = saturating_add(u.input, u.output);
    b.other_tokens = u.total > io ? u.total - io : 0;
    b.recompute_total();
    return b;
}

// The turn's own counts, as compared when pairing: whole input, whole output, cached, reasoning, other.
struct PairCounts {
    std::uint64_t input, output, cached, reasoning, other;
    // The defaulted ordering lets PairCounts serve as a std::multimap key in finish().
    auto operator<=>(const PairCounts&) const = default;
};

// Rebuilds the whole input and output from a breakdown, so a record and a token-count event of one
// turn compare equal even when their raw fields were split differently.
PairCounts pair_counts(const AgentUsageTokenBreakdown& b) {
    return {saturating_add(saturating_add(b.input_tokens, b.cache_read_tokens), b.cache_creation_tokens),
            saturating_add(b.output_tokens, b.reasoning_output_tokens), b.cache_read_tokens,
            b.reasoning_output_tokens, b.other_tokens};
}

void subtract_parts(AgentUsageTokenBreakdown& from, const AgentUsageTokenBreakdown& what) {
    from.input_tokens = sub0(from.input_tokens, what.input_tokens);
    from.output_tokens = sub0(from.output_tokens, what.output_tokens);
    from.cache_read_tokens = sub0(from.cache_read_tokens, what.cache_read_tokens);
    from.cache_creation_tokens = sub0(from.cache_creation_tokens, what.cache_creation_tokens);
    from.reasoning_output_tokens = sub0(from.reasoning_output_tokens, what.reasoning_output_tokens);
    from.other_tokens = sub0(from.other_tokens, what.other_tokens);
    from.recompute_total();
}

std::int64_t abs_ms(UsageInstant a, UsageInstant b) {
    auto d = usage_instant_ms(a) - usage_instant_ms(b);
    return d < 0 ? -d : d;
}

}  // namespace

// Cached is clamped to input and cache_write to what input leaves, so breakdown_of never sees
// parts larger than the input. A missing or zero total falls back to input + output.
CodexTokenUsage read_codex_token_usage(const json& usage) {
    CodexTokenUsage u;
    u.input = lenient_count(member(usage, "input_tokens"));
    const json* cached = member(usage, "cached_input_tokens");
    if (cached == nullptr) cached = member(usage, "cache_read_input_tokens");
    u.cached = std::min(lenient_count(cached), u.input);
    u.cache_write = std::min(lenient_count(member(usage, "cache_write_input_tokens")), u.input - u.cached);
    u.output = lenient_count(member(usage, "output_tokens"));
    u.reasoning = lenient_count(member(usage, "reasoning_output_tokens"));
    u.total = lenient_count(member(usage, "total_tokens"));
    if (u.total == 0) u.total = saturating_add(u.input, u.output);
    return u;
}

// Looks for the model first at the top level, then under "info" and its "metadata", then under
// top-level "metadata", and returns the first non-blank one.
std::optional<std::string> read_codex_model_name(const json& payload) {
    if (auto m = text_of(payload, "model")) return m;
    if (auto m = text_of(payload, "model_name")) return m;
    if (const json* info = member(payload, "info"); info && info->is_object()) {
        if (auto m = text_of(*info, "model")) return m;
        if (auto m = text_of(*info, "model_name")) return m;
        if (const json* meta = member(*info, "metadata"))
            if (auto m = text_of(*meta, "model")) return m;
    }
    if (const json* meta = member(payload, "metadata"))
        if (auto m = text_of(*meta, "model")) return m;
    return std::nullopt;
}

// A cheap test applied before any JSON parsing. Lines that name none of these types are skipped; a
// false positive only costs a parse.
bool codex_line_may_carry_usage(std::string_view line) {
    // Every name the interpreter compares "type" with is made of lower-case letters and "_"; JSON can
    // spell such a character otherwise only as an escape "\u00XX".
    for (std::string_view needle : {"token_count", "token_usage_record", "turn_context", "session_meta", "compacted", "\\u00"})
        if (line.find(needle) != std::string_view::npos) return true;
    return false;
}

// Per-reader parsing state plus the list of events that finish() reconciles.
struct CodexSessionLogReader::State {
    struct Event {
        // The running session totals reported with the event, used in pairing; compaction may
        // reduce or drop them.
        std::optional<CodexTokenUsage> cumulative;
        AgentUsageTokenBreakdown usage;
        // The usage as read, kept for records so compaction can subtract it from later totals.
        CodexTokenUsage raw;
        std::string model;
        UsageInstant time;
        std::optional<UsageInstant> previous_time;
        bool from_record = false;
        bool compaction = false;
        bool from_totals = false;
        // The log line number, counting every line including the ones skipped, so a "compacted"
        // line can be matched to the line just before it.
        std::uint64_t line = 0;
        bool left_out = false;
        bool paired = false;
        bool attributed = false;
    };
    // Events at or before this instant (ms) are left out of the stats but still take part in
    // pairing and trimming.
    std::optional<std::int64_t> cleared_at_ms;
    std::optional<std::string> session_id;
    std::optional<UsageInstant> fork_time;
    bool forked = false;
    std::optional<std::string> current_model;
    // The last accepted cumulative totals; token-count events are measured against this baseline.
    std::optional<CodexTokenUsage> prev;
    // Time of the last token-count event that yielded usage; it becomes the lower bound of the
    // next event's interval.
    std::optional<UsageInstant> previous_count_time;
    // Response ids already seen, so a repeated record is counted only once.
    std::unordered_set<std::string> responses;
    std::vector<Event> events;
    std::uint64_t line_number = 0;

    std::string model_for(const json& payload) const {
        if (auto m = read_codex_model_name(payload)) return *m;
        // Falls back to the model from the latest turn_context, or "unknown" before any.
        return current_model.value_or("unknown");
    }

    void line(std::string_view text) {
        ++line_number;
        if (!codex_line_may_carry_usage(text)) return;
        json value = json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) return;
        auto type = value.find("type");
        if (type == value.end() || !type->is_string()) return;
        auto payload_it = value.find("payload");
        if (payload_it == value.end()) return;
        const json& payload = *payload_it;
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "session_meta") {
            // Only the first session_meta counts; later ones, such as those copied from a parent
            // session, are ignored.
            if (session_id) return;
            session_id = text_of(payload, "id");
            if (text_of(payload, "forked_from_id")) {
                forked = true;
                fork_time = time_of(payload, "timestamp");
            }
        } else if (kind == "turn_context") {
            if (auto m = read_codex_model_name(payload)) current_model = m;
        } else if (kind == "compacted") {
            // Marks a record as compacted only when it sits on the line directly before this one
            // and this line has a timestamp.
            if (time_of(value, "timestamp") && !events.empty() && events.back().from_record &&
                events.back().line + 1 == line_number)
                events.back().compaction = true;
        } else if (kind == "token_usage_record") {
            record(value, payload);
        } else if (kind == "event_msg" && text_of(payload, "type") == "token_count") {
            token_count(value, payload);
        }
    }

    // Drops records stamped before the fork point, from another thread, without usage, with a zero
    // total, or without a response id or with one already seen.
    void record(const json& value, const json& payload) {
        auto at = time_of(value, "timestamp");
        if (!at || (fork_time && *at < *fork_time)) return;
        if (auto thread = text_of(payload, "thread_id"); thread && session_id && *thread != *session_id) return;
        const json* usage = member(payload, "usage");
        if (usage == nullptr || !usage->is_object()) return;
        auto u = read_codex_token_usage(*usage);
        auto response = text_of(payload, "response_id");
        // insert(...).second is false for a duplicate response id, which drops the record.
        if (u.total == 0 || !response || !responses.insert(*response).second) return;
        Event e;
        e.usage = breakdown_of(u);
        e.raw = u;
        if (const json* thread = member(payload, "thread_token_usage"); thread && thread->is_object())
            e.cumulative = read_codex_token_usage(*thread);
        e.model = model_for(payload);
        e.time = *at;
        e.from_record = true;
        e.line = line_number;
        events.push_back(std::move(e));
    }

    void token_count(const json& value, const json& payload) {
        auto at = time_of(value, "timestamp");
        const json* info = member(payload, "info");
        if (!at || info == nullptr || !info->is_object()) return;
        std::optional<CodexTokenUsage> total, last;
        if (const json* t = member(*info, "total_token_usage"); t && t->is_object()) total = read_codex_token_usage(*t);
        if (const json* l = member(*info, "last_token_usage"); l && l->is_object()) last = read_codex_token_usage(*l);
        // Captured before any update, so the event's interval starts at the previous counted
        // event.
        auto previous = previous_count_time;

        std::optional<CodexTokenUsage> usage;
        bool from_totals = false;
        // An event with zero input and output but a nonzero total adds no usage; it only moves the
        // baseline to its totals.
        if (last && last->input == 0 && last->output == 0 && last->total != 0) {
            if (total) prev = total;
            return;
        }
        // The first token-count event after a fork that has totals but no per-turn usage and no
        // baseline carries the parent's totals; it becomes the baseline and adds nothing.
        if (forked) {
            forked = false;
            if (!last && total && !prev) {
                prev = total;
                return;
            }
        }
        if (total && last) {
            // Unchanged totals mean a repeat of the last count.
            if (prev && equal5(*prev, *total)) return;
            // Totals that fell in some part are taken as a repeat when they are within 2% of the
            // baseline or when adding twice the turn's usage reaches it. Example: baseline sum
            // 10000 and new sum 9900: 990000 ≥ 980000, so the event is skipped.
            if (prev && lower_in_any(*total, *prev) && sum5(*last) != 0 && sum5(*total) != 0 && sum5(*prev) != 0) {
                if (sum5(*total) * 100 >= sum5(*prev) * 98 || sum5(*total) + 2 * sum5(*last) >= sum5(*prev)) return;
            }
            usage = last;
            prev = total;
        } else if (total) {
            if (prev && equal5(*prev, *total)) return;
            if (prev) {
                // With totals only, a drop is taken as a reset: the new totals become the baseline
                // and no usage is counted.
                if (lower_in_any(*total, *prev)) {
                    prev = total;
                    return;
                }
                usage = minus(*total, *prev);
            } else {
                usage = total;
            }
            prev = total;
            from_totals = true;
        } else if (last) {
            usage = last;
            // With per-turn usage only, the baseline moves forward by that usage, but only once a
            // baseline exists.
            if (prev) prev = plus(*prev, *last);
        } else {
            return;
        }
        bool nonzero = usage->input || usage->cached || usage->output || usage->reasoning || usage->total;
        if (!nonzero) return;
        // Updated before the fork check, so counts from before the fork still bound the next
        // interval.
        previous_count_time = *at;
        if (fork_time && *at < *fork_time) return;
        Event e;
        e.cumulative = total;
        e.usage = breakdown_of(*usage);
        e.model = model_for(payload);
        e.time = *at;
        e.previous_time = previous;
        e.from_totals = from_totals;
        e.line = line_number;
        events.push_back(std::move(e));
    }

    // With no cutoff, every instant counts.
    bool after_cutoff(UsageInstant at) const { return !cleared_at_ms || usage_instant_ms(at) > *cleared_at_ms; }

    AggregatedTranscriptStats finish() {
        AggregatedTranscriptStats stats;
        // Compaction: a compacted turn's usage is not part of later running totals.
        CodexTokenUsage compacted{};
        // Walks records in log order: a compacted record's raw usage is added to the running sum
        // and its totals dropped; each later record has that sum taken out of its totals.
        for (auto& e : events) {
            if (!e.from_record) continue;
            if (e.compaction) {
                compacted = plus(compacted, e.raw);
                e.cumulative.reset();
            } else if (e.cumulative) {
                e.cumulative = minus(*e.cumulative, compacted);
            }
        }
        // Pairing of a token-count event with the record of the same turn.
        std::multimap<PairCounts, std::size_t> records;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].from_record && !events[i].compaction) records.emplace(pair_counts(events[i].usage), i);
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto& e = events[i];
            if (e.from_record) continue;
            auto [lo, hi] = records.equal_range(pair_counts(e.usage));
            std::optional<std::size_t> best;
            std::tuple<std::int64_t, std::size_t, std::size_t> best_rank{};
            for (auto it = lo; it != hi; ++it) {
                auto& r = events[it->second];
                if (r.paired) continue;
                bool ok;
                // When both sides carry totals they must agree on input, cached, output, reasoning
                // and total; otherwise they must lie within 1000 ms of each other.
                if (r.cumulative && e.cumulative) {
                    const auto &a = *r.cumulative, &b = *e.cumulative;
                    ok = a.input == b.input && a.cached == b.cached && a.output == b.output && a.reasoning == b.reasoning &&
                         a.total == b.total;
                } else {
                    ok = abs_ms(r.time, e.time) < 1001;
                }
                if (!ok) continue;
                std::size_t distance = it->second > i ? it->second - i : i - it->second;
                // Picks the closest in time, then the nearest in log position, then the lowest
                // index, so ties resolve the same way every run.
                std::tuple rank{abs_ms(r.time, e.time), distance, it->second};
                if (!best || rank < best_rank) {
                    best = it->second;
                    best_rank = rank;
                }
            }
            if (!best) continue;
            auto& r = events[*best];
            r.paired = true;
            e.paired = true;
            // The token-count side of a pair is left out and the record is kept, so the turn is
            // counted once.
            e.left_out = true;
            // A pair matched by time alone is uncertain, so the result is marked incomplete when
            // the record falls after the cutoff.
            if ((!r.cumulative || !e.cumulative) && after_cutoff(r.time)) stats.token_data_incomplete = true;
        }
        // Token-count events derived from totals lose what records of their interval reported.
        for (auto& e : events) {
            // An unpaired event derived from totals covers everything since the previous counted
            // event; records stamped in (previous_time, time] are taken out of it so they are not
            // counted twice, and each record is taken out of at most one event.
            if (e.from_record || e.paired || !e.from_totals) continue;
            for (auto& r : events) {
                if (!r.from_record || r.compaction || r.attributed) continue;
                if (e.previous_time && r.time <= *e.previous_time) continue;
                if (r.time > e.time) continue;
                subtract_parts(e.usage, r.usage);
                r.attributed = true;
            }
        }
        std::optional<UsageInstant> earliest_record;
        for (const auto& e : events)
            if (e.from_record && (!earliest_record || e.time < *earliest_record)) earliest_record = e.time;
        UsageSessionSpans spans;
        for (const auto& e : events) {
            if (e.left_out) continue;
            // A token-count event at or after the first record shows that records and counts
            // overlap, which marks the data incomplete even when the event falls before the
            // cutoff.
            if (!e.from_record && earliest_record && e.time >= *earliest_record) stats.token_data_incomplete = true;
            if (!after_cutoff(e.time)) continue;
            UsageEvent u;
            // Every event shares one session key, so the whole log counts as one session for the
            // span grouping.
            u.session_key = std::string(kSessionKey);
            u.model = e.model;
            u.tokens = e.usage;
            u.total_tokens = e.usage.total_tokens;
            u.timestamp = e.time;
            add_usage_event(stats, spans, u);
        }
        // Closes the spans that add_usage_event left open.
        close_usage_sessions(stats, spans);
        return stats;
    }
};

// Each reader owns a fresh State; the cutoff is fixed for the reader's life.
CodexSessionLogReader::CodexSessionLogReader(std::optional<std::int64_t> cleared_at_ms)
    : state_(std::make_unique<State>()) {
    state_->cleared_at_ms = cleared_at_ms;
}
CodexSessionLogReader::~CodexSessionLogReader() = default;
void CodexSessionLogReader::add_line(std::string_view line) { state_->line(line); }
AggregatedTranscriptStats CodexSessionLogReader::finish() { return state_->finish(); }

// Feeds the text to a reader line by line, split on '\n'. A trailing newline adds no empty line,
// and empty text yields an empty result.
AggregatedTranscriptStats build_codex_session_snapshot(std::string_view text, std::optional<std::int64_t> cleared_at_ms) {
    CodexSessionLogReader reader(cleared_at_ms);
    while (!text.empty()) {
        auto nl = text.find('\n');
        reader.add_line(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return reader.finish();
}

}  // namespace mivora
