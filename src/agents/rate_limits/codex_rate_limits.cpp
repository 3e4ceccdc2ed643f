/*
 * Reads the Codex quota by running the Codex CLI's app server over JSON-RPC and turns its reply
 * into a snapshot kept by QuotaCache. read fingerprints the auth file and hands query to the
 * cache. query takes the account identity from that file, decides whether the server needs asking
 * and runs the initialize, initialized and account/rateLimits/read exchange under one deadline.
 * The id 2 reply then goes to codex_snapshot_from_response. Failures inside query come back as
 * snapshots with status "error" or "unavailable" that still carry the identity, and the IPC
 * command runs read on the blocking pool and broadcasts the record.
 */
#include "agents/rate_limits/codex_rate_limits.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/agent_profiles.hpp"
#include "agents/agent_rpc_session.hpp"
#include "core/task_runtime.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

// Absent values become JSON null, keeping every key present in the written record.
template <class T>
json optional_value(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Null-tolerant lookup: a null pointer, a non-object or a missing key all give nullptr, so lookups
// can be chained without checks, as in member(member(x, "a"), "b").
const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// A missing window is written as null rather than as an object with default numbers.
json window_json(const std::optional<CodexRateLimitWindow>& w) {
    if (!w) return nullptr;
    json out = json::object();
    out["usedPercent"] = finite_or_null(w->used_percent);
    out["windowMinutes"] = w->window_minutes;
    out["resetsAt"] = optional_value(w->resets_at);
    out["resetDescription"] = optional_value(w->reset_description);
    return out;
}

// Each credit is written as an object holding only "expiresAt", which is null when its expiry
// could not be read.
json credits_json(const std::optional<CodexRateLimitResetCredits>& c) {
    if (!c) return nullptr;
    json out = json::object();
    out["availableCount"] = c->available_count;
    out["totalEarnedCount"] = optional_value(c->total_earned_count);
    out["nextExpiresAt"] = optional_value(c->next_expires_at);
    json list = json::array();
    for (const auto& credit : c->credits) list.push_back(json{{"expiresAt", optional_value(credit.expires_at)}});
    out["credits"] = std::move(list);
    return out;
}

// Trimming uses Unicode spaces, not only ASCII whitespace.
std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// The member when it is a string, trimmed; empty counts as absent.
std::optional<std::string> string_field(const json* object, std::string_view key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string s = trimmed(v->get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    return s;
}

// Binary mode keeps the bytes unchanged. A missing file or a stream error gives none, so callers
// cannot tell an unreadable file from an absent one.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

// Accepts the optional text of read_text_file directly, so an unreadable file and unparsable text
// both give none.
std::optional<json> parse_json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = parse_json_tracking_duplicates(*text);
    if (!parsed) return std::nullopt;
    strip_duplicate_markers(*parsed);
    return *parsed;
}

// Strict whole-string parse: one leading '+' is allowed, and any other leftover character fails.
// For example, "+42" gives 42, while "+", "42x" and " 42" give none.
template <class Int>
std::optional<Int> parse_integer_text(std::string_view s) {
    Int value{};
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Fills only status, error, time and identity; quota, windows and credits keep their defaults.
CodexRateLimitSnapshotData failure_snapshot(std::string status, std::string message,
                                            const CodexAccountIdentity& identity, std::int64_t now_ms) {
    CodexRateLimitSnapshotData data;
    data.status = std::move(status);
    data.error = std::move(message);
    data.updated_at = now_ms;
    data.identity = identity;
    return data;
}

// Only a non-blank string at error.message counts. An error object without a usable message is not
// detected here.
std::optional<std::string> rpc_error_text(const json& response) {
    return string_field(member(&response, "error"), "message");
}

// None when the Codex home directory cannot be resolved; this makes query report "Codex auth path
// is unavailable".
std::optional<std::filesystem::path> default_auth_path() {
    auto home = agent_config_dir(AgentConfigLocation::CodexHome);
    if (!home) return std::nullopt;
    return *home / "auth.json";
}

// Mixes the path and the file's full text, so signing in, signing out or switching accounts
// changes the value. A missing or unreadable file adds an empty optional rather than failing.
std::uint64_t fingerprint_of(const std::optional<std::filesystem::path>& path) {
    Fingerprint f;
    f.add_optional(path ? std::optional<std::string>(path->string()) : std::nullopt);
    if (path) f.add_optional(read_text_file(*path));
    return f.value();
}

}  // namespace

json JsonCodec<CodexRateLimitSnapshot>::write(const CodexRateLimitSnapshot& s) {
    json out = json::object();
    write_quota_fields(out, s.data.quota);
    out["session"] = window_json(s.data.session);
    out["weekly"] = window_json(s.data.weekly);
    out["rateLimitResetCredits"] = credits_json(s.data.reset_credits);
    out["updatedAt"] = s.data.updated_at;
    out["error"] = optional_value(s.data.error);
    out["status"] = s.data.status;
    out["accountLabel"] = optional_value(s.data.identity.account_label);
    out["accountId"] = optional_value(s.data.identity.account_id);
    out["nextRetryAt"] = optional_value(s.next_retry_at);
    out["checkedAt"] = s.checked_at;
    return out;
}

// Decodes only the second dot-separated segment, the JWT payload, as base64 in either the URL-safe
// or the standard alphabet. Decoding stops at '=' and drops leftover bits. Any other character,
// invalid UTF-8 or unparsable JSON gives none, and the signature is not checked.
std::optional<json> decode_jwt_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view segment = token.substr(first + 1);
    if (auto second = segment.find('.'); second != std::string_view::npos) segment = segment.substr(0, second);
    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : segment) {
        if (c == '=') break;
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-' || c == '+') v = 62;
        else if (c == '_' || c == '/') v = 63;
        else return std::nullopt;
        // Six bits are added per character, and a byte is emitted each time eight are pending.
        // Four characters give 24 bits, which is three bytes.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    if (find_utf8_error(bytes)) return std::nullopt;
    auto parsed = parse_json(bytes);
    return parsed;
}

// A non-blank OPENAI_API_KEY wins and gives the label "API key" with no account id. Otherwise the
// id comes from the tokens object, or from the ID token's claims when tokens lack it. The email
// and workspace come from the claims or their profile member. Unparsable auth text gives an empty
// identity.
CodexAccountIdentity codex_account_identity(const std::optional<std::string>& auth_text) {
    CodexAccountIdentity identity;
    auto auth = parse_json(auth_text);
    if (!auth) return identity;
    if (const json* key = member(&*auth, "OPENAI_API_KEY"); key && key->is_string() && !trimmed(key->get<std::string>()).empty()) {
        identity.account_label = "API key";
        return identity;
    }
    const json* tokens = member(&*auth, "tokens");
    identity.account_id = string_field(tokens, "account_id");
    if (!identity.account_id) identity.account_id = string_field(tokens, "accountId");
    auto id_token = string_field(tokens, "id_token");
    if (!id_token) id_token = string_field(tokens, "idToken");
    std::optional<json> claims = id_token ? decode_jwt_claims(*id_token) : std::nullopt;
    const json* c = claims ? &*claims : nullptr;
    const json* auth_claims = member(c, "https://api.openai.com/auth");
    const json* profile = member(c, "https://api.openai.com/profile");
    auto email = string_field(c, "email");
    if (!email) email = string_field(profile, "email");
    auto workspace = string_field(auth_claims, "workspace_name");
    if (!workspace) workspace = string_field(profile, "workspace_name");
    if (!identity.account_id) {
        identity.account_id = string_field(auth_claims, "chatgpt_account_id");
        if (!identity.account_id) identity.account_id = string_field(c, "chatgpt_account_id");
    }
    // For example, email "a@x" and workspace "Team" give "a@x (Team)". Without a workspace the
    // label is the email alone, and without an email it is the account id, which may also be
    // absent.
    if (email && workspace) identity.account_label = *email + " (" + *workspace + ")";
    else if (email) identity.account_label = email;
    else identity.account_label = identity.account_id;
    return identity;
}

// Accepts unsigned or non-negative integers, non-negative finite floats (truncated, with values at
// or above the 64-bit maximum saturated) and trimmed numeric strings. Negative values and other
// types give none.
std::optional<std::uint64_t> lenient_unsigned(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d) || d < 0) return std::nullopt;
        if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::trunc(d));
    }
    if (v->is_string()) {
        const std::string t = trimmed(v->get<std::string>());
        if (t.empty() || t.front() == '-') return std::nullopt;
        return parse_integer_text<std::uint64_t>(t);
    }
    return std::nullopt;
}

// Integers, positive finite floats and integer strings are read first, with unsigned values above
// the signed maximum rejected. Values under 10^10 are then taken as seconds, for example
// 1700000000 becomes 1700000000000. Larger values are kept as milliseconds.
std::optional<std::int64_t> lenient_epoch_ms(const json* v) {
    if (!v) return std::nullopt;
    std::optional<std::int64_t> n;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) n = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        n = v->get<std::int64_t>();
    } else if (v->is_number_float()) {
        const double d = v->get<double>();
        if (std::isfinite(d) && d > 0)
            n = d >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(std::trunc(d));
    } else if (v->is_string()) {
        n = parse_integer_text<std::int64_t>(trimmed(v->get<std::string>()));
    }
    if (!n) return std::nullopt;
    if (*n < 10'000'000'000) {
        // Seconds; an overflowing product is out of range.
        if (*n < std::numeric_limits<std::int64_t>::min() / 1000) return std::nullopt;
        return *n * 1000;
    }
    return n;
}

// For strings, epoch digits are tried first and RFC 3339 text second, so "1700000000" is read as
// seconds, not as a date.
std::optional<std::int64_t> lenient_timestamp_ms(const json* v) {
    if (v && v->is_string()) {
        if (auto n = lenient_epoch_ms(v)) return n;
        return parse_rfc3339_ms(trimmed(v->get<std::string>()));
    }
    return lenient_epoch_ms(v);
}

// usedPercent may be a number or a trimmed numeric string, and non-finite values reject the whole
// window. The value is clamped to 0..100, so 130 becomes 100. An out-of-range or unreadable
// duration leaves window_minutes at 0, and resetsAt takes only epoch values, not RFC 3339 text.
std::optional<CodexRateLimitWindow> parse_codex_rate_limit_window(const json* value) {
    if (!value) return std::nullopt;
    const json* used = member(value, "usedPercent");
    std::optional<double> p;
    if (used && used->is_number()) {
        p = used->get<double>();
    } else if (used && used->is_string()) {
        const json text = trimmed(used->get<std::string>());
        p = read_finite_number(&text);
    }
    if (!p || !std::isfinite(*p)) return std::nullopt;
    CodexRateLimitWindow w;
    w.used_percent = std::clamp(*p, 0.0, 100.0);
    if (auto minutes = lenient_unsigned(member(value, "windowDurationMins")); minutes && *minutes >= 1 && *minutes <= 4294967295ULL)
        w.window_minutes = static_cast<std::uint32_t>(*minutes);
    w.resets_at = lenient_epoch_ms(member(value, "resetsAt"));
    return w;
}

CodexRateLimitSnapshotData codex_snapshot_from_response(const json& response, const CodexAccountIdentity& identity,
                                                        std::int64_t now_ms) {
    // An RPC error message takes priority over any result that arrives alongside it.
    if (auto text = rpc_error_text(response)) return failure_snapshot("error", *text, identity, now_ms);
    const json* result = member(&response, "result");
    static const json null_value = nullptr;
    const json& t = result ? *result : null_value;

    // The result must be an object in which at least one of the listed keys holds an object or
    // null. Otherwise the reply is reported as invalid even though the call succeeded.
    bool valid = t.is_object();
    if (valid) {
        valid = false;
        for (const char* key : {"rateLimits", "rateLimitsByLimitId", "rateLimitResetCredits", "primary", "secondary", "credits"}) {
            const json* m = member(&t, key);
            if (m && (m->is_object() || m->is_null())) valid = true;
        }
    }
    if (!valid) return failure_snapshot("error", "Invalid Codex quota response", identity, now_ms);

    CodexRateLimitSnapshotData data;
    data.quota = parse_codex_rate_limit_map(t);
    const json* limits = member(&t, "rateLimits");
    // The windows are read from "rateLimits" when present, else from the result itself.
    const json* w = limits ? limits : &t;
    for (const char* key : {"primary", "secondary"}) {
        auto window = parse_codex_rate_limit_window(member(w, key));
        if (!window) continue;
        // Primary is checked before secondary. A 300-minute window becomes the session and a
        // 10080-minute window becomes the weekly one, the first match wins each slot, and windows
        // of any other length are dropped.
        if (window->window_minutes == 300 && !data.session) data.session = window;
        else if (window->window_minutes == 10080 && !data.weekly) data.weekly = window;
    }
    if (const json* c = member(&t, "rateLimitResetCredits")) {
        // Credits are recorded only when availableCount is readable; without it the whole credits
        // block is ignored.
        if (auto available = lenient_unsigned(member(c, "availableCount"))) {
            CodexRateLimitResetCredits credits;
            credits.available_count = static_cast<std::uint32_t>(*available);
            if (auto total = lenient_unsigned(member(c, "totalEarnedCount")))
                credits.total_earned_count = static_cast<std::uint32_t>(*total);
            credits.next_expires_at = lenient_timestamp_ms(member(c, "nextExpiresAt"));
            if (const json* list = member(c, "credits"); list && list->is_array()) {
                for (const auto& e : *list) {
                    // Entries that are not objects are skipped rather than recorded with no
                    // expiry.
                    if (!e.is_object()) continue;
                    credits.credits.push_back({lenient_timestamp_ms(member(&e, "expiresAt"))});
                }
            }
            data.reset_credits = std::move(credits);
        }
    }
    data.status = "ok";
    data.updated_at = now_ms;
    data.identity = identity;
    return data;
}

// The cache gets the clock; an empty clock is handled by QuotaCache.
CodexRateLimitReader::CodexRateLimitReader(CodexReaderOptions options, std::function<std::int64_t()> clock)
    : options_(std::move(options)), cache_(std::move(clock)) {}

// An explicit path in the options overrides the Codex home default.
std::optional<std::filesystem::path> CodexRateLimitReader::auth_path() const {
    if (options_.auth_path) return options_.auth_path;
    return default_auth_path();
}

CodexRateLimitSnapshotData CodexRateLimitReader::query(const std::optional<std::filesystem::path>& path) {
    // The auth text is read once, before any other check, so every failure snapshot below can
    // still carry the account identity.
    const std::optional<std::string> text = path ? read_text_file(*path) : std::nullopt;
    const CodexAccountIdentity identity = codex_account_identity(text);
    auto now = [this] { return cache_.now(); };
    if (!path) return failure_snapshot("unavailable", "Codex auth path is unavailable", identity, now());
    std::error_code ec;
    // symlink_status means a dangling link still counts as present; only a path that does not
    // exist at all gives "Codex not signed in".
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) )
        return failure_snapshot("unavailable", "Codex not signed in", identity, now());

    // A string auth_mode decides alone: only "apikey" skips the query. Without one, a non-null
    // tokens member means asking, and otherwise a non-empty API key means not asking. Unparsable
    // auth text leaves the default of asking.
    bool ask = true;
    if (auto auth = parse_json(text); auth && auth->is_object()) {
        const json* mode = member(&*auth, "auth_mode");
        if (mode && mode->is_string()) {
            ask = mode->get<std::string>() != "apikey";
        } else {
            const json* tokens = member(&*auth, "tokens");
            const json* key = member(&*auth, "OPENAI_API_KEY");
            if (tokens && !tokens->is_null()) ask = true;
            else ask = !(key && key->is_string() && !key->get<std::string>().empty());
        }
    }
    // API-key billing has no plan quota, so an "ok" snapshot with the empty reason "apiBilling" is
    // returned without starting the CLI.
    if (!ask) {
        CodexRateLimitSnapshotData data;
        data.status = "ok";
        data.quota.empty_reason = "apiBilling";
        data.updated_at = now();
        data.identity = identity;
        return data;
    }

    auto program = resolve_agent_cli("codex");
    if (!program) return failure_snapshot("unavailable", "Codex CLI not found", identity, now());
    // The app server is started with the arguments "-s read-only -a never app-server"; the three
    // start-failure kinds are reported separately below.
    auto started = start_agent_rpc_session(*program, {"-s", "read-only", "-a", "never", "app-server"});
    if (!started) {
        switch (started.error().kind) {
            case AgentRpcStartFailure::Kind::Start:
                return failure_snapshot("error", "Failed to start Codex app-server: " + started.error().detail, identity, now());
            case AgentRpcStartFailure::Kind::Stdin:
                return failure_snapshot("error", "Codex RPC stdin unavailable", identity, now());
            case AgentRpcStartFailure::Kind::Stdout:
                return failure_snapshot("error", "Codex RPC stdout unavailable", identity, now());
        }
    }
    AgentRpcSession& session = **started;

    // Appends the session's error tail to the message. Only its last line is checked for HTML, and
    // if it looks like HTML a fixed phrase replaces the raw page; otherwise the trimmed tail is
    // summarized.
    auto failure_text = [&](std::string_view message) {
        const std::string tail = session_error_tail(session);
        const std::string_view trimmed_tail = trim_unicode_space(tail);
        if (trimmed_tail.empty()) return std::string(message);
        std::string_view last = trimmed_tail;
        if (auto nl = last.rfind('\n'); nl != std::string_view::npos) last = last.substr(nl + 1);
        if (looks_like_html(trim_unicode_space(last)))
            return std::string(message) + ": Codex service returned an HTML error response";
        return std::string(message) + ": " + summarize_error_tail(trimmed_tail);
    };
    // Request 1 carries the client info that initialize needs, and every other request sends an
    // empty params object.
    auto write_request = [&](std::uint64_t id, std::string_view method) -> Unit {
        json request = json::object();
        request["jsonrpc"] = "2.0";
        request["id"] = id;
        request["method"] = method;
        if (id == 1) request["params"] = json{{"clientInfo", json{{"name", "mivora"}, {"version", "1.0.0"}}}};
        else request["params"] = json::object();
        if (auto written = write_session_line(session, to_json_text(request)); !written)
            return fail("Failed to write Codex RPC request: " + written.error());
        return {};
    };

    // One deadline covers the whole exchange, not each line, so slow replies use up a shared
    // budget.
    const auto deadline = std::chrono::steady_clock::now() + options_.deadline;
    if (auto written = write_request(1, "initialize"); !written)
        return failure_snapshot("error", written.error(), identity, now());
    bool requested = false;
    for (;;) {
        SessionLine next = next_session_line(session, deadline);
        if (std::holds_alternative<SessionDeadlinePassed>(next))
            return failure_snapshot("error", failure_text("RPC timeout"), identity, now());
        if (std::holds_alternative<SessionChildEnded>(next))
            return failure_snapshot("error", failure_text("RPC process exited unexpectedly"), identity, now());
        // Lines that do not parse as an object, or that lack an unsigned id, such as
        // notifications, are skipped, and the loop keeps waiting until the deadline or the child's
        // exit.
        auto parsed = parse_json_tracking_duplicates(trim_unicode_space(std::get<std::string>(next)));
        if (!parsed || !parsed->is_object()) continue;
        strip_duplicate_markers(*parsed);
        const json* id = member(&*parsed, "id");
        if (!id || !id->is_number_unsigned()) continue;
        const auto which = id->get<std::uint64_t>();
        // The initialize reply triggers the "initialized" notification and then request 2. The
        // requested flag makes a reply with id 2 count only after that request was sent.
        if (which == 1) {
            if (auto text = rpc_error_text(*parsed)) return failure_snapshot("error", *text, identity, now());
            json notification = json::object();
            notification["jsonrpc"] = "2.0";
            notification["method"] = "initialized";
            notification["params"] = json::object();
            if (auto written = write_session_line(session, to_json_text(notification)); !written)
                return failure_snapshot("error", "Failed to write Codex RPC notification: " + written.error(), identity, now());
            if (auto written = write_request(2, "account/rateLimits/read"); !written)
                return failure_snapshot("error", written.error(), identity, now());
            requested = true;
        } else if (which == 2 && requested) {
            return codex_snapshot_from_response(*parsed, identity, now());
        }
    }
}

// The fingerprint taken before the query is passed to the cache with the request. The fetch fails
// with kCodexAccountChanged if the auth file changes while the server is being asked, so a reply
// is never reported against a changed file.
Result<CodexRateLimitSnapshot> CodexRateLimitReader::read(std::int64_t requested_at_ms, bool force_refresh) {
    const auto path = auth_path();
    const std::uint64_t before = fingerprint_of(path);
    return cache_.request(
        before, 0, requested_at_ms, force_refresh,
        [&]() -> Result<CodexRateLimitSnapshotData> {
            CodexRateLimitSnapshotData data = query(path);
            if (fingerprint_of(path) != before) return fail(std::string(kCodexAccountChanged));
            return data;
        },
        [](const CodexRateLimitSnapshotData& good, const CodexRateLimitSnapshotData& fresh) {
            // The last good data is merged only when the account ids match. Two absent ids also
            // match, while any switch of account drops the old figures.
            return good.identity.account_id == fresh.identity.account_id ? LastGoodUse::Merge : LastGoodUse::Drop;
        });
}

// One function-local reader, created on first use and shared by every command call.
CodexRateLimitReader& codex_rate_limit_reader() {
    static CodexRateLimitReader reader;
    return reader;
}

namespace {

Result<json> get_codex_rate_limits(std::optional<bool> force_refresh, host::App& app) {
    // The request time is taken on the calling thread, before the task is queued, so queue delay
    // does not shift it.
    const std::int64_t requested_at = now_unix_ms();
    const bool force = force_refresh.value_or(false);
    auto answer = TaskRuntime::shared().run_blocking<CodexRateLimitSnapshot>(
        "get_codex_rate_limits", [&]() -> Result<CodexRateLimitSnapshot> {
            try {
                return codex_rate_limit_reader().read(requested_at, force);
            } catch (const std::exception& ex) {
                // Exceptions from read become a failure prefixed with kCodexRateLimitTaskFailed
                // instead of escaping the pool.
                return fail_with(kCodexRateLimitTaskFailed, ex.what());
            }
        });
    if (!answer) return fail(answer.error());
    // The same JSON record is broadcast and returned, so listeners and the caller see identical
    // content.
    json record = JsonCodec<CodexRateLimitSnapshot>::write(*answer);
    try {
        (void)app.emit(std::string(kCodexRateLimitsUpdatedEvent), record);
    } catch (const std::exception&) {
        // A failed emission changes nothing.
    }
    return record;
}

}  // namespace

void register_codex_rate_limit_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Starts the Codex app server and waits for its answer (at most 10 s) on the blocking pool.
    t.async("get_codex_rate_limits", get_codex_rate_limits, arg<std::optional<bool>>("forceRefresh"), app_handle());
}

}  // namespace mivora
