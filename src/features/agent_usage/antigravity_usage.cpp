/*
 * Gathers antigravity token usage from two kinds of local files under one base folder.
 * Conversation databases are read with SQLite and their protocol-buffer generation blobs decoded
 * into exact token counts. Those rows sit in a process-wide cache keyed by path and checked
 * against a size and modification-time fingerprint. Conversations whose database gave no
 * generations fall back to transcript JSONL files, whose tokens are estimated from character
 * counts and marked as estimates. Both paths feed usage events into AntigravityUsageStats, and an
 * unreadable file sets incomplete instead of failing the whole read.
 */
#include "features/agent_usage/antigravity_usage.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "core/paths.hpp"
#include "core/utf8_text.hpp"
#include "features/agent_usage/usage_ledger.hpp"
#include "features/agent_usage/usage_lines.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Fingerprints are equal only when size and nanosecond modification time match and the -wal file
// is absent in both or matches in both, so writes still in the WAL also invalidate a cached read.
struct Fingerprint {
    std::int64_t size = 0, mtime_ns = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> wal;
    bool operator==(const Fingerprint&) const = default;
};

std::optional<std::pair<std::int64_t, std::int64_t>> stat_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds of st_mtim are folded into one nanosecond count.
    return std::pair<std::int64_t, std::int64_t>{st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<Fingerprint> store_file_fingerprint(const fs::path& path) {
    auto main = stat_of(path);
    if (!main) return std::nullopt;
    // A missing -wal file is not an error; it only leaves wal empty.
    Fingerprint f{main->first, main->second, stat_of(path.string() + "-wal")};
    return f;
}

struct Generation {
    std::string label;
    std::int64_t seconds = 0;
    std::uint64_t input = 0, output = 0, cache_read = 0;
};

// unusable records that at least one row could not be decoded. It later marks the whole result
// incomplete, while the good rows still count.
struct CacheEntry {
    Fingerprint fingerprint;
    std::vector<Generation> generations;
    bool unusable = false;
};

// Process-wide; read_antigravity_usage_stats holds this mutex across its whole database phase.
std::mutex cache_mutex;
std::map<std::string, CacheEntry> cache;
// Counts every call of read_database, that is, each time the cache could not answer.
std::atomic<std::uint64_t> database_reads{0};

// Reads a varint at `pos`; none when longer than ten bytes, overflowing or cut off.
std::optional<std::uint64_t> varint(std::string_view b, std::size_t& pos) {
    // Protocol-buffer varint: seven bits per byte, low group first, high bit set while more
    // follow. The tenth byte may add only one bit, which keeps the value within 64 bits. For bytes
    // 0x96 0x01 the value is 0x16 + (1 << 7) = 150.
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= b.size()) return std::nullopt;
        auto byte = static_cast<unsigned char>(b[pos++]);
        std::uint64_t part = byte & 0x7f;
        if (i == 9 && part > 1) return std::nullopt;
        value |= part << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

struct Field {
    int wire;
    std::uint64_t value;       // wire 0
    std::string_view bytes;    // wire 2
};

// Walks the fields in order and returns the first whose number matches, skipping fixed 64- and
// 32-bit fields. Any of these stops the scan with none, even if the wanted field comes later: a
// group wire type, a key below 8 (field number 0), a truncated value, or a length running past the
// end.
std::optional<Field> find_field(std::string_view b, std::uint64_t number) {
    std::size_t pos = 0;
    while (pos < b.size()) {
        auto key = varint(b, pos);
        if (!key || *key < 8) return std::nullopt;
        auto wire = static_cast<int>(*key & 7);
        auto n = *key >> 3;
        Field f{wire, 0, {}};
        if (wire == 0) {
            auto v = varint(b, pos);
            if (!v) return std::nullopt;
            f.value = *v;
        } else if (wire == 1 || wire == 5) {
            std::size_t skip = wire == 1 ? 8 : 4;
            if (b.size() - pos < skip) return std::nullopt;
            pos += skip;
        } else if (wire == 2) {
            auto len = varint(b, pos);
            // The length is compared with the bytes left rather than added to pos, so a huge
            // length cannot wrap around.
            if (!len || *len > b.size() - pos) return std::nullopt;
            f.bytes = b.substr(pos, *len);
            pos += *len;
        } else {
            return std::nullopt;
        }
        // Only the first occurrence counts; a repeated field number yields its first value.
        if (n == number) return f;
    }
    return std::nullopt;
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// A SQL NULL gives none and leaves error untouched. Any other non-blob type sets error, which
// makes read_database give up on the whole file.
std::optional<std::string> blob(sqlite3_stmt* s, int i, bool& error) {
    int type = sqlite3_column_type(s, i);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_BLOB) {
        error = true;
        return std::nullopt;
    }
    auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// One database's generations; none when the read failed.
std::optional<CacheEntry> read_database(const fs::path& path, const Fingerprint& before) {
    ++database_reads;
    sqlite3* db = nullptr;
    // The handle is closed even when opening fails, because SQLite may allocate one anyway; after
    // that, Closer closes it on every return path.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close(db); }
    } closer{db};
    // Waits up to 250 ms for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 250);
    sqlite3_stmt* probe = nullptr;
    // Decides whether the query can join steps.metadata; a probe that yields no row abandons the
    // file.
    if (sqlite3_prepare_v2(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('steps') WHERE name='metadata')", -1, &probe,
                           nullptr) != SQLITE_OK)
        return std::nullopt;
    bool has_metadata = false;
    int rc = sqlite3_step(probe);
    if (rc == SQLITE_ROW) has_metadata = sqlite3_column_int(probe, 0) != 0;
    sqlite3_finalize(probe);
    if (rc != SQLITE_ROW) return std::nullopt;
    // Blobs longer than 1,048,576 bytes come back as NULL through the CASE. An oversized data
    // column therefore marks the entry unusable, and an oversized metadata column is just
    // unavailable as a time source.
    std::string sql = fmt::format(
        "SELECT CASE WHEN length(data)<=?1 THEN data END, {} FROM gen_metadata g WHERE data IS NOT NULL ORDER BY idx",
        has_metadata ? "(SELECT CASE WHEN length(metadata)<=1048576 THEN metadata END FROM steps WHERE idx=g.idx)" : "NULL");
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return std::nullopt;
    sqlite3_bind_int64(s, 1, 1'048'576);
    CacheEntry entry;
    entry.fingerprint = before;
    bool error = false;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto data = blob(s, 0, error);
        auto metadata = blob(s, 1, error);
        // A wrong column type ends the loop, and the read then fails as a whole.
        if (error) break;
        if (!data) {
            entry.unusable = true;
            continue;
        }
        // Field 1 of data is the generation message and its field 4 the usage counts; fields 19
        // and 21 supply the model label.
        auto g = proto_message_field(*data, 1);
        bool model_a = g && proto_text_field(*g, 19).has_value();
        bool model_b = g && proto_text_field(*g, 21).has_value();
        auto u = g ? proto_message_field(*g, 4) : std::nullopt;
        // A row with no label whose usage has only field 1 set is skipped without marking the
        // entry unusable; any other row lacking either message is unusable.
        if (g && !model_a && !model_b && u && proto_varint_field(*u, 1) != 0 && proto_varint_field(*u, 2) == 0 &&
            proto_varint_field(*u, 3) == 0 && proto_varint_field(*u, 5) == 0)
            continue;
        if (!g || !u) {
            entry.unusable = true;
            continue;
        }
        auto a = proto_text_field(*g, 19), b = proto_text_field(*g, 21);
        // A field 19 label ending in -default gives way to field 21 when that exists; otherwise
        // field 19 wins and field 21 is the fallback.
        std::optional<std::string> model = a && a->ends_with("-default") ? (b ? b : a) : (a ? a : b);
        std::uint64_t f1 = proto_varint_field(*u, 1), f2 = proto_varint_field(*u, 2), f3 = proto_varint_field(*u, 3),
                      f5 = proto_varint_field(*u, 5);
        // Sums are formed in 128 bits so overflow can be seen. With fields 1, 2, 3 and 5 at 100,
        // 20, 30 and 5, input is 120 and the total 155. The row is unusable in three cases: input
        // or total passes 64 bits; the total is zero or negative as a signed 64-bit value; or the
        // row has no label and counts only field 1.
        unsigned __int128 input = static_cast<unsigned __int128>(f1) + f2;
        unsigned __int128 sum = input + f3 + f5;
        if (input > UINT64_MAX || (!model && f2 == 0 && f3 == 0 && f5 == 0) || sum > UINT64_MAX ||
            static_cast<std::int64_t>(static_cast<std::uint64_t>(sum)) <= 0) {
            entry.unusable = true;
            continue;
        }
        // The time comes from field 4 of the generation's field 9, else from field 1 of the step
        // metadata; seconds sit in field 1 of either.
        auto seconds = proto_timestamp_seconds(proto_message_field(proto_message_field(*g, 9).value_or(""), 4));
        if (!seconds && metadata) seconds = proto_timestamp_seconds(proto_message_field(*metadata, 1));
        if (!seconds) {
            entry.unusable = true;
            continue;
        }
        Generation gen;
        gen.label = model.value_or("antigravity-unknown");
        // Only a trailing -tiered is cut here; full normalising happens when events are built.
        if (gen.label.ends_with("-tiered")) gen.label.resize(gen.label.size() - 7);
        gen.seconds = *seconds;
        gen.input = static_cast<std::uint64_t>(input);
        gen.output = f3;
        gen.cache_read = f5;
        entry.generations.push_back(std::move(gen));
    }
    sqlite3_finalize(s);
    // Any step error, including a database still busy after the timeout, discards the whole file's
    // rows.
    if (error || rc != SQLITE_DONE) return std::nullopt;
    return entry;
}

// A missing folder is silently empty. One that exists but cannot be opened or iterated sets
// incomplete and stops early, and a dangling symlink counts as existing and so ends the same way.
void list_dir(const fs::path& dir, bool& incomplete, const std::function<void(const fs::directory_entry&)>& each) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        incomplete = true;
        return;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            incomplete = true;
            return;
        }
        each(*it);
    }
}

std::optional<std::string> settings_model(const fs::path& agent_folder) {
    // Gives none when settings.json is missing, cannot be parsed or lacks a string model; parse is
    // called without exceptions.
    std::ifstream in(agent_folder / "settings.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    json v = json::parse(text, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    auto m = v.find("model");
    if (m == v.end() || !m->is_string()) return std::nullopt;
    return normalize_model_label(m->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string_view> proto_message_field(std::string_view bytes, std::uint64_t number) {
    auto f = find_field(bytes, number);
    // Only a length-delimited field counts as a message; a field of another wire type reads as
    // absent.
    if (!f || f->wire != 2) return std::nullopt;
    return f->bytes;
}

std::optional<std::string> proto_text_field(std::string_view bytes, std::uint64_t number) {
    auto f = proto_message_field(bytes, number);
    // Text must be valid UTF-8 and not blank after trimming.
    if (!f || find_utf8_error(*f)) return std::nullopt;
    auto t = trim(*f);
    if (t.empty()) return std::nullopt;
    return t;
}

std::uint64_t proto_varint_field(std::string_view bytes, std::uint64_t number) {
    auto f = find_field(bytes, number);
    // Absent fields and fields of another wire type both read as 0, the same as an explicit zero.
    return f && f->wire == 0 ? f->value : 0;
}

std::optional<std::int64_t> proto_timestamp_seconds(std::optional<std::string_view> bytes) {
    if (!bytes) return std::nullopt;
    // Field 1 holds the seconds; zero or a value above the fixed upper limit is rejected.
    auto s = proto_varint_field(*bytes, 1);
    if (s == 0 || s > 253402300799ULL) return std::nullopt;
    return static_cast<std::int64_t>(s);
}

std::optional<std::string> normalize_model_label(std::string_view text) {
    // Lowercases ASCII, splits on whitespace, drops the listed effort words and joins the rest
    // with hyphens. Every byte that is not an ASCII letter, digit or dot becomes a hyphen;
    // continuation bytes are dropped, so a multi-byte character becomes one hyphen. Runs of
    // hyphens collapse, listed suffixes are checked in order and removed, and edge hyphens go.
    // "Foo Bar High" becomes foo-bar and is returned as antigravity-foo-bar.
    std::string lower = trim(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string joined;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        while (pos < lower.size() && std::isspace(static_cast<unsigned char>(lower[pos]))) ++pos;
        std::size_t start = pos;
        while (pos < lower.size() && !std::isspace(static_cast<unsigned char>(lower[pos]))) ++pos;
        auto word = lower.substr(start, pos - start);
        if (word.empty() || word == "thinking" || word == "xhigh" || word == "high" || word == "medium" || word == "low" || word == "fast")
            continue;
        if (!joined.empty()) joined += "-";
        joined += word;
    }
    std::string out;
    for (unsigned char c : joined) {
        if (is_utf8_continuation(c)) continue;
        out += (std::isalnum(c) && c < 0x80) || c == '.' ? static_cast<char>(c) : '-';
    }
    for (auto p = out.find("--"); p != std::string::npos; p = out.find("--")) out.erase(p, 1);
    for (const char* end : {"-thinking", "-xhigh", "-high", "-medium", "-low", "-fast"})
        if (out.ends_with(end)) out.resize(out.size() - std::strlen(end));
    while (!out.empty() && out.front() == '-') out.erase(0, 1);
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.empty()) return std::nullopt;
    // Family names are tried in list order, not by position in the label, and the first one found
    // cuts off everything before it; a label with none gets the antigravity- prefix.
    for (const char* family : {"gemini", "claude", "gpt"})
        if (auto p = out.find(family); p != std::string::npos) return out.substr(p);
    return "antigravity-" + out;
}

std::uint64_t estimate_text_tokens(std::string_view text) {
    std::uint64_t cjk = 0, other = 0;
    std::size_t i = 0;
    // Decodes UTF-8 leniently from the lead byte alone. Each character in the CJK ideograph and
    // kana ranges counts as one token, and every other character as a quarter token rounded up.
    // Two ASCII letters and one ideograph give 1 + (2 + 3) / 4 = 2.
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && i + 3 < text.size()) {
            len = 4;
            cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            len = 3;
            cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            len = 2;
            cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
        }
        i += len;
        if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3040 && cp <= 0x30FF))
            ++cjk;
        else
            ++other;
    }
    return cjk + (other + 3) / 4;
}

std::uint64_t estimate_json_tokens(const json* value) {
    // Strings are estimated on their own text and any other value on its serialised JSON; absent
    // or null counts nothing.
    if (value == nullptr || value->is_null()) return 0;
    if (value->is_string()) return estimate_text_tokens(value->get_ref<const std::string&>());
    return estimate_text_tokens(to_json_text(*value));
}

std::uint64_t antigravity_database_reads() { return database_reads.load(); }

std::optional<fs::path> antigravity_usage_base() {
    // The first of the three variables that is set and non-empty wins; otherwise .gemini under the
    // home folder, and none when no home is known.
    for (const char* name : {"MIVORA_ANTIGRAVITY_HOME", "ANTIGRAVITY_HOME", "GEMINI_HOME"})
        if (const char* v = std::getenv(name); v && *v) return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".gemini";
}

AntigravityUsageStats read_antigravity_usage_stats(const fs::path& base) {
    AntigravityUsageStats out;
    // Session keys of databases that produced generations, so their transcripts are not estimated
    // again below.
    std::set<std::string> with_generations;
    {
        std::lock_guard lock(cache_mutex);
        // Canonical paths collapse links and repeated listings onto one database and fix the
        // reading order.
        std::set<fs::path> databases;
        list_dir(base, out.incomplete, [&](const fs::directory_entry& agent) {
            if (!decode_utf8_lossy(agent.path().filename().string()).starts_with("antigravity")) return;
            list_dir(agent.path() / "conversations", out.incomplete, [&](const fs::directory_entry& file) {
                if (file.path().extension() != ".db") return;
                std::error_code ec;
                auto canonical = fs::canonical(file.path(), ec);
                if (ec) {
                    out.incomplete = true;
                    return;
                }
                databases.insert(canonical);
            });
        });
        UsageSessionSpans spans;
        for (const auto& path : databases) {
            auto fingerprint = store_file_fingerprint(path);
            if (!fingerprint) {
                out.incomplete = true;
                continue;
            }
            const CacheEntry* entry = nullptr;
            CacheEntry fresh;
            auto cached = cache.find(path.string());
            // A cache hit needs an identical fingerprint; anything else rereads the file.
            if (cached != cache.end() && cached->second.fingerprint == *fingerprint) {
                entry = &cached->second;
            } else {
                auto read = read_database(path, *fingerprint);
                if (!read) {
                    out.incomplete = true;
                    // A failed read also drops the old entry, so an earlier result is not served
                    // for a file that now fails.
                    cache.erase(path.string());
                    continue;
                }
                fresh = std::move(*read);
                // The fingerprint is taken again after reading. The result is cached only when the
                // file did not change meanwhile; otherwise it serves this call alone and the next
                // call rereads.
                if (store_file_fingerprint(path) == *fingerprint) {
                    entry = &(cache[path.string()] = fresh);
                } else {
                    entry = &fresh;
                }
            }
            if (entry->unusable) out.incomplete = true;
            auto key = usage_path_key(path);
            if (!entry->generations.empty()) with_generations.insert(key);
            for (const auto& g : entry->generations) {
                UsageEvent e;
                e.session_key = key;
                // Labels are normalised after the cache, so cached rows keep the decoded label;
                // one that normalises to nothing stays as it was.
                e.model = normalize_model_label(g.label).value_or(g.label);
                // Every event of one database shares its path key as the session key.
                e.total_tokens = g.input + g.output + g.cache_read;
                e.tokens.input_tokens = g.input;
                e.tokens.output_tokens = g.output;
                e.tokens.cache_read_tokens = g.cache_read;
                e.tokens.recompute_total();
                e.timestamp = UsageInstant(std::chrono::seconds(g.seconds));
                add_usage_event(out.stats, spans, e);
            }
        }
        // Sessions are closed once, after all databases, since spans collects across all of them.
        close_usage_sessions(out.stats, spans);
    }

    std::map<std::string, fs::path> transcripts;
    // Listing errors in the transcript phase do not make the result incomplete; only a transcript
    // that fails to read does.
    bool ignored = false;
    list_dir(base, ignored, [&](const fs::directory_entry& agent) {
        if (!decode_utf8_lossy(agent.path().filename().string()).starts_with("antigravity")) return;
        bool skip = false;
        list_dir(agent.path() / "brain", skip, [&](const fs::directory_entry& conversation) {
            auto logs = conversation.path() / ".system_generated" / "logs";
            std::error_code ec;
            // transcript_full.jsonl is preferred when present; when the chosen file is missing,
            // canonical fails and the conversation is skipped.
            auto chosen = fs::exists(logs / "transcript_full.jsonl", ec) ? logs / "transcript_full.jsonl" : logs / "transcript.jsonl";
            auto canonical = fs::canonical(chosen, ec);
            if (ec) return;
            transcripts[usage_path_key(canonical)] = canonical;
        });
    });
    // Captures the model named after "to" in a settings-change line, case-insensitively, stopping
    // before an optional parenthesised note and the closing period.
    static const std::regex model_change(R"(changed setting `Model Selection` from .*? to ([^`\n]+?)(?:\s*\([^)]*\))?\.(?:\s+|$))",
                                         std::regex::icase);
    for (const auto& [key, path] : transcripts) {
        // Three parents up from the log file is the conversation folder, and two more is the
        // antigravity folder.
        auto conversation_folder = path.parent_path().parent_path().parent_path();
        auto agent_folder = conversation_folder.parent_path().parent_path();
        auto id_text = conversation_folder.filename().string();
        std::string conversation = id_text.empty() || find_utf8_error(id_text) ? "unknown" : id_text;
        std::error_code ec;
        auto db = fs::canonical(agent_folder / "conversations" / (conversation + ".db"), ec);
        // A conversation whose database already gave exact generations is not estimated, so its
        // tokens are not counted twice.
        if (!ec && with_generations.contains(usage_path_key(db))) continue;
        AggregatedTranscriptStats stats;
        UsageSessionSpans spans;
        // Starts from settings.json and is replaced whenever a line names a new model, so each
        // estimate carries the model in force at that line.
        std::optional<std::string> model = settings_model(agent_folder);
        std::uint64_t running = 0, mark = 0;
        auto read = read_usage_lines(path, [&](std::string_view line, std::uint64_t) {
            json v = json::parse(line, nullptr, false);
            if (!v.is_object()) return true;
            auto type_it = v.find("type");
            if (type_it == v.end() || !type_it->is_string()) return true;
            const auto& type = type_it->get_ref<const std::string&>();
            auto member = [&](const char* k) -> const json* {
                auto it = v.find(k);
                return it == v.end() ? nullptr : &*it;
            };
            if (type == "USER_INPUT" || type == "USER_SETTINGS_CHANGE") {
                const json* content = member("content");
                // Content over 65,536 bytes is not searched for a model change.
                if (content && content->is_string() && content->get_ref<const std::string&>().size() <= 65536) {
                    std::smatch m;
                    const auto& text = content->get_ref<const std::string&>();
                    if (std::regex_search(text, m, model_change))
                        if (auto label = normalize_model_label(m[1].str())) model = label;
                }
            }
            std::uint64_t c = estimate_json_tokens(member("content")), t = estimate_json_tokens(member("tool_calls"));
            if (type == "PLANNER_RESPONSE") {
                const json* created = member("created_at");
                auto at = created && created->is_string() ? parse_rfc3339(created->get_ref<const std::string&>()) : std::nullopt;
                if (at) {
                    // A planner response is charged its own tool calls, content and thinking, plus
                    // the content and tool-call tokens of all lines since the previous charged
                    // response. A user line of 40, then a response with content 10, tool calls 5
                    // and thinking 20, gives 5 + 40 + 10 + 20 = 75. The next response is also
                    // charged that response's 15.
                    std::uint64_t e = t + (running > mark ? running - mark : 0) + c + estimate_json_tokens(member("thinking"));
                    mark = running;
                    if (e > 0) {
                        stats.estimated_tokens = saturating_add(stats.estimated_tokens, e);
                        // The estimate goes only to estimated_tokens, and the data is flagged
                        // incomplete because these counts are not exact.
                        stats.token_data_incomplete = true;
                        UsageEvent ev;
                        ev.session_key = conversation;
                        ev.model = model.value_or("antigravity-unknown");
                        ev.timestamp = *at;
                        add_usage_event(stats, spans, ev);
                    }
                }
            }
            // Advanced after the charge, so a line's own tokens never count as earlier input to
            // itself.
            running = saturating_add(running, c + t);
            return true;
        });
        if (!read) {
            out.incomplete = true;
            continue;
        }
        close_usage_sessions(stats, spans);
        if (stats.estimated_tokens != 0) out.has_transcript_estimates = true;
        merge_usage_stats(out.stats, stats);
    }
    // Incompleteness from either phase is copied onto the statistics, so the token data shows it.
    if (out.incomplete) out.stats.token_data_incomplete = true;
    return out;
}

}  // namespace mivora
