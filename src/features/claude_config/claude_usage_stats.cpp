/*
 * Gathers Claude usage statistics from the transcripts and the statistics cache.
 * collect_claude_transcripts walks the projects tree without descending links.
 * read_claude_transcript streams each file line by line through TranscriptLineFields, a handler
 * that keeps only the members the statistics use, and de-duplicates entries across all files
 * through one shared key index. build_transcript_stats condenses the entries into totals, daily,
 * hourly and per-model counts. combine_claude_stats adds from the cache only what exceeds the
 * transcripts' own count up to the cache's last computed date. read_claude_usage_stats drives the
 * order: cache, then sorted transcripts, then the merge.
 */
#include "features/claude_config/claude_usage_stats.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "agents/agent_config/agent_config_paths.hpp"
#include "features/agent_usage/usage_lines.hpp"
#include "features/agent_usage/usage_local_time.hpp"

namespace mivora {
namespace fs = std::filesystem;

bool is_subagent_transcript(const fs::path& path) {
    auto name = path.filename().string();
    if (!name.starts_with("agent-") || !name.ends_with(".jsonl")) return false;
    // Every ancestor component is checked, so projects/p/s/subagents/x/agent-1.jsonl qualifies;
    // the file name itself is never tested against "subagents".
    for (const auto& part : path.parent_path())
        if (part == "subagents") return true;
    return false;
}

Unit collect_claude_transcripts(const fs::path& folder, const fs::path& root, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail_with("读取 Claude transcript 目录失败: ", ec.message());
    // increment(ec) reports failures through ec instead of throwing. The check at the top of the
    // body catches a failed step that still yields an entry, and the check after the loop catches
    // one that ended the iteration.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail_with("读取 Claude transcript 条目失败: ", ec.message());
        const auto& entry = *it;
        std::error_code kind_ec;
        // symlink_status describes the link itself, so a link to a directory is not treated as a
        // directory here and is never descended.
        auto status = entry.symlink_status(kind_ec);
        if (kind_ec) return fail_with("读取 Claude transcript 条目失败: ", kind_ec.message());
        if (fs::is_directory(status)) {
            // Recursion keeps the same root, so the first listing error anywhere below aborts the
            // whole walk.
            if (auto r = collect_claude_transcripts(entry.path(), root, out); !r) return r;
            continue;
        }
        const auto& path = entry.path();
        bool in_project = path.extension() == ".jsonl" && path.parent_path().parent_path() == root;
        if (in_project || is_subagent_transcript(path)) out.push_back(path);
    }
    if (ec) return fail_with("读取 Claude transcript 条目失败: ", ec.message());
    return {};
}

namespace {

// Normalises message ids, so ids that differ only by surrounding whitespace share one
// de-duplication key.
std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// The members of one transcript line that the statistics use, read as the parser meets them, without
// building the line's tree. A repeated key keeps its last value, as the tree reader does, and a
// repeated "message" or "usage" object replaces the earlier one whole.
class TranscriptLineFields {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // When present is false, value may still hold text from an earlier line or an earlier
    // assignment, so read value only when present is set.
    struct Text {
        bool present = false;  // the member is there and is a string
        std::string value;
    };

    // Set as soon as the line's outermost value opens an object; read_claude_transcript treats
    // every other line as unreadable.
    bool top_is_object = false;
    Text type, timestamp, uuid;
    // True only when isSidechain held the literal true; false, a string, a number or null all
    // leave it false.
    bool sidechain = false;
    bool message_is_object = false;
    Text model, id;
    bool usage_is_object = false;
    // A negative integer is stored as 0, and a fraction or a non-number also leaves 0.
    std::uint64_t counts[4] = {};  // input, output, cache read, cache creation

    // Must run before each line, because one handler is reused for the whole file and a line that
    // failed mid-parse would otherwise leave depth, slots and fields behind.
    void reset() {
        depth_ = 0;
        top_is_object = false;
        type.present = timestamp.present = uuid.present = false;
        sidechain = false;
        clear_message();
        pending_ = Slot::None;
        in_message_ = in_usage_ = false;
    }

    // Each scalar event goes to the slot named by the key just before it. Only strings, counts and
    // true carry a value; any other kind still clears what that slot held.
    bool null() { return scalar(Kind::Other, nullptr, 0); }
    bool boolean(bool v) { return scalar(v ? Kind::True : Kind::Other, nullptr, 0); }
    // For example, "input_tokens": -5 stores 0 rather than wrapping to a huge unsigned count.
    bool number_integer(number_integer_t v) { return scalar(Kind::Count, nullptr, v < 0 ? 0 : static_cast<std::uint64_t>(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Kind::Count, nullptr, v); }
    bool number_float(number_float_t, const string_t&) { return scalar(Kind::Other, nullptr, 0); }
    bool string(string_t& v) { return scalar(Kind::String, &v, 0); }
    bool binary(binary_t&) { return scalar(Kind::Other, nullptr, 0); }

    // depth_ is the number of containers already open: 0 for the line itself, 1 for a top-level
    // member's value, 2 inside message. A message or usage object first clears the previous one,
    // so a repeated member replaces it whole; any other object clears the slot it was assigned to.
    bool start_object(std::size_t) {
        if (depth_ == 0) top_is_object = true;
        Slot slot = take();
        if (slot == Slot::Message) {
            clear_message();
            message_is_object = true;
            in_message_ = true;
        } else if (slot == Slot::Usage) {
            clear_usage();
            usage_is_object = true;
            in_usage_ = true;
        } else {
            other_value(slot);
        }
        ++depth_;
        return true;
    }
    // After closing usage, depth is back to 2, and after closing message it is back to 1. The
    // depth test keeps a nested object inside message or usage from ending either early.
    bool end_object() {
        --depth_;
        if (depth_ == 2 && in_usage_) in_usage_ = false;
        else if (depth_ == 1 && in_message_) in_message_ = false;
        return true;
    }
    // An array is never a wanted value. It still clears its slot, and because take() emptied
    // pending_, its elements are assigned nowhere.
    bool start_array(std::size_t) {
        other_value(take());
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    // Keys are matched only at the depth and inside the object where they matter, so "model" at
    // the top level or inside usage is ignored. Every key first clears any pending slot.
    bool key(string_t& k) {
        pending_ = Slot::None;
        if (depth_ == 1) {
            if (k == "type") pending_ = Slot::Type;
            else if (k == "timestamp") pending_ = Slot::Timestamp;
            else if (k == "uuid") pending_ = Slot::Uuid;
            else if (k == "isSidechain") pending_ = Slot::Sidechain;
            else if (k == "message") pending_ = Slot::Message;
        } else if (depth_ == 2 && in_message_) {
            if (k == "model") pending_ = Slot::Model;
            else if (k == "id") pending_ = Slot::Id;
            else if (k == "usage") pending_ = Slot::Usage;
        } else if (depth_ == 3 && in_usage_) {
            if (k == "input_tokens") pending_ = Slot::Input;
            else if (k == "output_tokens") pending_ = Slot::Output;
            else if (k == "cache_read_input_tokens") pending_ = Slot::CacheRead;
            else if (k == "cache_creation_input_tokens") pending_ = Slot::CacheCreation;
        }
        return true;
    }
    // Returning false makes sax_parse stop and return false, and the caller then marks the line
    // unreadable.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Slot { None, Type, Timestamp, Uuid, Sidechain, Message, Model, Id, Usage, Input, Output, CacheRead, CacheCreation };
    enum class Kind { String, Count, True, Other };

    std::size_t depth_ = 0;
    // The member that the next value belongs to. take() clears it, so only the value right after a
    // key is assigned, never the values nested inside it.
    Slot pending_ = Slot::None;
    bool in_message_ = false, in_usage_ = false;

    Slot take() {
        Slot s = pending_;
        pending_ = Slot::None;
        return s;
    }
    void clear_usage() {
        usage_is_object = false;
        for (auto& c : counts) c = 0;
    }
    void clear_message() {
        message_is_object = false;
        model.present = id.present = false;
        clear_usage();
    }
    static void set_text(Text& t, std::string* v) {
        t.present = v != nullptr;
        // The text is swapped out of the parser's string rather than copied.
        if (v) t.value.swap(*v);
    }
    // A value that is not the kind a slot wants still replaces what the slot held.
    void other_value(Slot slot) { assign(slot, Kind::Other, nullptr, 0); }
    bool scalar(Kind kind, std::string* text, std::uint64_t count) {
        assign(take(), kind, text, count);
        return true;
    }
    // Message and Usage reach this switch only for non-object values, because start_object handles
    // objects. So a string or number "usage" wipes an earlier usage object, and a non-true
    // isSidechain resets sidechain.
    void assign(Slot slot, Kind kind, std::string* text, std::uint64_t count) {
        std::string* s = kind == Kind::String ? text : nullptr;
        std::uint64_t n = kind == Kind::Count ? count : 0;
        switch (slot) {
            case Slot::None: break;
            case Slot::Type: set_text(type, s); break;
            case Slot::Timestamp: set_text(timestamp, s); break;
            case Slot::Uuid: set_text(uuid, s); break;
            case Slot::Sidechain: sidechain = kind == Kind::True; break;
            case Slot::Message: clear_message(); break;
            case Slot::Model: set_text(model, s); break;
            case Slot::Id: set_text(id, s); break;
            case Slot::Usage: clear_usage(); break;
            case Slot::Input: counts[0] = n; break;
            case Slot::Output: counts[1] = n; break;
            case Slot::CacheRead: counts[2] = n; break;
            case Slot::CacheCreation: counts[3] = n; break;
        }
    }
};

}  // namespace

void read_claude_transcript(const fs::path& path, std::vector<TranscriptUsageEntry>& entries,
                            std::unordered_map<std::string, std::size_t>& index, bool& incomplete) {
    // The session id is the full transcript path, so each file, including each sub-agent file, is
    // its own session.
    const bool subagent = is_subagent_transcript(path);
    const std::string session = path.string();
    TranscriptLineFields fields;
    auto read = read_usage_lines(path, [&](std::string_view line, std::uint64_t number) {
        // A blank or whitespace-only line is skipped without marking the data incomplete.
        if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
        fields.reset();
        // A line that is not JSON, or whose top value is not an object, marks the data incomplete;
        // reading goes on with the next line.
        if (!json::sax_parse(line.begin(), line.end(), &fields) || !fields.top_is_object) {
            incomplete = true;
            return true;
        }
        // A line without a string type, or with any other type, is dropped without affecting
        // completeness.
        if (!fields.type.present) return true;
        const auto& type = fields.type.value;
        if (type != "assistant" && type != "user" && type != "system" && type != "attachment") return true;
        // In a main transcript, sidechain lines are skipped; in a sub-agent transcript, they are
        // kept.
        if (!subagent && fields.sidechain) return true;
        TranscriptUsageEntry entry;
        entry.session_id = session;
        entry.subagent = subagent;
        if (fields.timestamp.present) entry.timestamp = parse_rfc3339(fields.timestamp.value);
        // A missing or unparsable timestamp marks the data incomplete, but the entry is still kept
        // and later counted as undated.
        if (!entry.timestamp) incomplete = true;
        const bool message = fields.message_is_object;
        if (type == "assistant") {
            bool synthetic = false;
            if (message) {
                // A missing or empty model is recorded as "unknown". A "<synthetic>" model never
                // carries usage and does not mark the data incomplete.
                std::string model = "unknown";
                if (fields.model.present && !fields.model.value.empty()) model = fields.model.value;
                synthetic = model == "<synthetic>";
                if (fields.usage_is_object && !synthetic) {
                    entry.usage = TranscriptUsageEntry::Usage{std::move(model), fields.counts[0], fields.counts[1],
                                                              fields.counts[2], fields.counts[3]};
                }
            }
            if (!entry.usage && !synthetic) incomplete = true;
        }
        // The de-duplication key is chosen in order: the trimmed message id (for example " msg_1 "
        // becomes "message:msg_1"), else the uuid, else the path plus the line number, which no
        // other line shares. The index spans all files, so one message id seen in two transcripts
        // collapses into a single entry that keeps the first file's session and sub-agent flag.
        std::string key;
        if (message && fields.id.present) {
            auto t = trimmed(fields.id.value);
            if (!t.empty()) key = "message:" + t;
        }
        if (key.empty()) {
            if (fields.uuid.present)
                key = "uuid:" + fields.uuid.value;
            else
                key = session + ":" + std::to_string(number);
        }
        // The entry's future position in entries is stored as the index value before the push, so
        // the value always points at this entry.
        auto [it, fresh] = index.try_emplace(key, entries.size());
        if (fresh) {
            entries.push_back(std::move(entry));
            return true;
        }
        auto& kept = entries[it->second];
        // A repeat keeps the earliest time. Each usage count keeps its own maximum, and the first
        // model name stays: for example, input 12 and output 3, followed by input 10 and output 5,
        // gives input 12 and output 5.
        if (entry.timestamp && (!kept.timestamp || *entry.timestamp < *kept.timestamp)) kept.timestamp = entry.timestamp;
        if (entry.usage) {
            if (!kept.usage) {
                kept.usage = entry.usage;
            } else {
                kept.usage->input = std::max(kept.usage->input, entry.usage->input);
                kept.usage->output = std::max(kept.usage->output, entry.usage->output);
                kept.usage->cache_read = std::max(kept.usage->cache_read, entry.usage->cache_read);
                kept.usage->cache_creation = std::max(kept.usage->cache_creation, entry.usage->cache_creation);
            }
        }
        return true;
    });
    // A file that could not be read, or that had over-long lines skipped, marks the data
    // incomplete.
    if (!read || read->skipped_long_lines > 0) incomplete = true;
}

AggregatedTranscriptStats build_transcript_stats(const std::vector<TranscriptUsageEntry>& entries, bool incomplete,
                                                 const std::optional<std::string>& cutoff) {
    AggregatedTranscriptStats stats;
    stats.token_data_incomplete = incomplete;
    UsageSessionSpans spans;
    std::set<std::string> undated;
    for (const auto& entry : entries) {
        // Stays empty for undated entries. The cut-off below never drops an undated entry; it
        // compares date keys as strings.
        std::optional<LocalDateHour> keys;
        if (entry.timestamp) {
            keys = local_date_hour(*entry.timestamp);
            if (cutoff && keys->date > *cutoff) continue;
        }
        // Each kept entry counts as one message, whatever its type, including sub-agent lines.
        stats.total_messages = saturating_add(stats.total_messages, 1);
        if (keys) {
            auto& day = stats.daily_activity[keys->date];
            day.date = keys->date;
            day.message_count = saturating_add(day.message_count, 1);
            stats.hour_counts[keys->hour] = saturating_add(stats.hour_counts[keys->hour], 1);
            // Only dated entries widen a session's span.
            widen_usage_session(spans, entry.session_id, *entry.timestamp);
        } else {
            // A session id seen here may still have dated entries elsewhere; the check after the
            // loop handles that.
            undated.insert(entry.session_id);
        }
        if (entry.usage) {
            const auto& u = *entry.usage;
            // The sum saturates instead of wrapping. An entry whose four counts are all 0 adds
            // nothing to any token total, and the continue only skips the token bookkeeping that
            // follows.
            std::uint64_t t = saturating_add(saturating_add(u.input, u.output), saturating_add(u.cache_read, u.cache_creation));
            if (t == 0) continue;
            AgentUsageTokenBreakdown parts;
            parts.input_tokens = u.input;
            parts.output_tokens = u.output;
            parts.cache_read_tokens = u.cache_read;
            parts.cache_creation_tokens = u.cache_creation;
            stats.token_breakdown.add(parts);
            auto& model = stats.model_usage[u.model];
            model.input_tokens = saturating_add(model.input_tokens, u.input);
            model.output_tokens = saturating_add(model.output_tokens, u.output);
            model.cache_read_input_tokens = saturating_add(model.cache_read_input_tokens, u.cache_read);
            model.cache_creation_input_tokens = saturating_add(model.cache_creation_input_tokens, u.cache_creation);
            if (keys) {
                // The daily figure per model is the sum of all four counts. Entries without a date
                // add that sum to undated_tokens instead.
                auto& day = stats.daily_model_tokens[keys->date][u.model];
                day = saturating_add(day, t);
            } else {
                stats.undated_tokens = saturating_add(stats.undated_tokens, t);
            }
        }
    }
    close_usage_sessions(stats, spans);
    // A session whose entries are all undated has no span, so it is counted here once. A session
    // with any dated entry is left to close_usage_sessions.
    for (const auto& session : undated)
        if (!spans.contains(session)) stats.total_sessions = saturating_add(stats.total_sessions, 1);
    return stats;
}

namespace {
// The amount the cache holds beyond what the transcripts counted, never below zero. For example,
// cache 130 and counted 100 gives 30; cache 100 and counted 130 gives 0.
std::uint64_t excess(std::uint64_t cache, std::uint64_t counted) { return cache > counted ? cache - counted : 0; }

// Accepts the YYYY-MM-DD shape with a month of 1–12 and a day of 1–31. The day is not checked
// against the month, so 2024-02-31 passes. stoi only ever sees the digits checked above.
bool is_date_key(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    int month = std::stoi(text.substr(5, 2)), day = std::stoi(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}
}  // namespace

AggregatedTranscriptStats combine_claude_stats(const std::vector<TranscriptUsageEntry>& entries, bool incomplete,
                                               const std::optional<ClaudeStatsCache>& cache) {
    // Statistics over every transcript entry form the result; the cache can only add to them.
    auto full = build_transcript_stats(entries, incomplete, std::nullopt);
    if (!cache) return full;
    std::optional<std::string> cutoff;
    // Without a valid last_computed_date there is no cut-off, so upto equals full and the result
    // is marked incomplete.
    if (cache->last_computed_date && is_date_key(*cache->last_computed_date)) cutoff = cache->last_computed_date;
    if (!cutoff) full.token_data_incomplete = true;
    auto upto = cutoff ? build_transcript_stats(entries, incomplete, cutoff) : full;

    // Per model, only tokens the cache reports beyond the transcripts' count up to the cut-off are
    // added, with undated entries included in that count. For example, cached input 1000 against
    // 600 counted adds 400. Because the cache gives no day for those tokens, they go to
    // undated_tokens, and the result is marked incomplete.
    for (const auto& [model, cached] : cache->model_usage) {
        ClaudeStatsModelUsage counted;
        if (auto it = upto.model_usage.find(model); it != upto.model_usage.end()) counted = it->second;
        ClaudeStatsModelUsage extra{excess(cached.input_tokens, counted.input_tokens),
                                    excess(cached.output_tokens, counted.output_tokens),
                                    excess(cached.cache_read_input_tokens, counted.cache_read_input_tokens),
                                    excess(cached.cache_creation_input_tokens, counted.cache_creation_input_tokens)};
        if (extra.sum() == 0) continue;
        merge_model_usage(full.model_usage, {{model, extra}});
        AgentUsageTokenBreakdown parts;
        parts.input_tokens = extra.input_tokens;
        parts.output_tokens = extra.output_tokens;
        parts.cache_read_tokens = extra.cache_read_input_tokens;
        parts.cache_creation_tokens = extra.cache_creation_input_tokens;
        full.token_breakdown.add(parts);
        full.undated_tokens = saturating_add(full.undated_tokens, extra.sum());
        full.token_data_incomplete = true;
    }
    std::optional<std::string> cache_first = cache->first_session_date, cache_last = cache->last_session_date;
    // Days with any message or session become historical active dates. A first or last session
    // date missing from the cache is taken as the smallest or largest daily date, compared as
    // strings.
    for (const auto& day : cache->daily_activity) {
        if (day.message_count.value_or(0) > 0 || day.session_count.value_or(0) > 0)
            full.historical_active_dates.insert(day.date);
        if (!cache->first_session_date && (!cache_first || day.date < *cache_first)) cache_first = day.date;
        if (!cache->last_session_date && (!cache_last || day.date > *cache_last)) cache_last = day.date;
    }

    std::uint64_t counted_messages = 0;
    std::set<std::string> counted_sessions;
    // This count uses last_computed_date even when it fails is_date_key, and it leaves out
    // sub-agent and undated entries. Without a last_computed_date nothing is counted, so the
    // cache's whole totals are added.
    if (cache->last_computed_date) {
        for (const auto& entry : entries) {
            if (entry.subagent || !entry.timestamp) continue;
            if (local_date_key(*entry.timestamp) > *cache->last_computed_date) continue;
            ++counted_messages;
            counted_sessions.insert(entry.session_id);
        }
    }
    auto cache_messages = cache->total_messages.value_or(0), cache_sessions = cache->total_sessions.value_or(0);
    // For example, 500 cached messages against 420 counted adds 80, and the result is marked
    // incomplete.
    full.total_messages = saturating_add(full.total_messages, excess(cache_messages, counted_messages));
    full.total_sessions = saturating_add(full.total_sessions, excess(cache_sessions, counted_sessions.size()));
    if (cache_messages > counted_messages || cache_sessions > counted_sessions.size()) full.token_data_incomplete = true;

    // The longest session and the first and last dates only ever widen the transcript figures.
    if (cache->longest_session) full.longest_session_ms = std::max(full.longest_session_ms, cache->longest_session->duration);
    if (cache_first && (!full.first_session_date || *cache_first < *full.first_session_date)) full.first_session_date = cache_first;
    if (cache_last && (!full.last_session_date || *cache_last > *full.last_session_date)) full.last_session_date = cache_last;
    return full;
}

Result<AggregatedTranscriptStats> read_claude_usage_stats(const fs::path& claude_dir) {
    std::optional<ClaudeStatsCache> cache;
    auto cache_path = claude_dir / "stats-cache.json";
    std::error_code ec;
    // A cache path that is present as a link counts even when the link points nowhere. An
    // unreadable or unparsable cache fails the whole call.
    if (fs::exists(fs::symlink_status(cache_path, ec))) {
        std::ifstream in(cache_path, std::ios::binary);
        std::ostringstream text;
        if (!in || !(text << in.rdbuf()) || in.bad()) {
            // errno is read right after the failed open or read, before anything else can change
            // it.
            std::error_code open_ec(errno, std::generic_category());
            return fail_with("读取 Claude 统计缓存失败: ", open_ec.message());
        }
        auto parsed = parse_claude_stats_cache(text.str());
        if (!parsed) return fail_with("解析 Claude 统计缓存失败: ", parsed.error());
        cache = std::move(*parsed);
    }
    std::vector<TranscriptUsageEntry> entries;
    bool incomplete = false;
    auto projects = claude_dir / "projects";
    // Without a projects folder, the result comes from the cache alone, or is empty when there is
    // no cache either.
    if (fs::is_directory(projects, ec)) {
        std::vector<fs::path> files;
        if (auto r = collect_claude_transcripts(projects, projects, files); !r) return fail(r.error());
        // Sorting fixes the reading order, so a message shared by several files always belongs to
        // the one with the smallest path.
        std::sort(files.begin(), files.end());
        std::unordered_map<std::string, std::size_t> index;
        // One index serves every file, so de-duplication works across transcripts.
        for (const auto& file : files) read_claude_transcript(file, entries, index, incomplete);
    }
    return combine_claude_stats(entries, incomplete, cache);
}

Result<AggregatedTranscriptStats> read_claude_usage_stats() {
    // A failure to resolve the folder is passed on unchanged.
    auto dir = agent_config_dir(AgentConfigLocation::ClaudeConfigDir);
    if (!dir) return fail(dir.error());
    return read_claude_usage_stats(*dir);
}

}  // namespace mivora
