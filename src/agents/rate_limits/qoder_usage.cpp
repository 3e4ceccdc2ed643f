/*
 * Reads the quota of the signed-in CLI account by starting the CLI with stream-JSON on both pipes,
 * sending an initialize control request, then sending a get_usage_info request once initialize is
 * answered, and turning that answer into a QoderUsageSnapshotData. QoderUsageReader::read keys its
 * QuotaCache by a fingerprint of the home folder and two auth file stamps. It runs query() under
 * the cache lock and discards the result if the fingerprint changed meanwhile. Most failures
 * become snapshots with status "error" or "unavailable", so they are cached and returned like
 * data. The get_qoder_usage command runs read on the blocking pool, serialises the answer with
 * JsonCodec and emits it as an event before returning it.
 */
#include "agents/rate_limits/qoder_usage.hpp"

#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/agent_profiles.hpp"
#include "agents/agent_rpc_session.hpp"
#include "agents/rate_limits/quota_fields.hpp"
#include "core/task_runtime.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

// An absent optional becomes JSON null, so every key is still written; a present value goes
// through the json constructor.
template <class T>
json optional_value(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Like optional_value, but a present NaN or infinity also becomes null through finite_or_null,
// because JSON has no text for those values.
json optional_number(const std::optional<double>& v) { return v ? finite_or_null(*v) : json(nullptr); }

// Tolerates null: a null or non-object input gives null, so lookups can chain, as in
// member(member(x, "a"), "b"), without checks between the steps.
const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// An absent bucket is written as null; a present one always carries all seven keys, each of them
// null when its field is absent.
json bucket_json(const std::optional<QoderQuotaBucket>& b) {
    if (!b) return nullptr;
    json out = json::object();
    out["total"] = optional_number(b->total);
    out["cap"] = optional_number(b->cap);
    out["used"] = optional_number(b->used);
    out["remaining"] = optional_number(b->remaining);
    out["percentage"] = optional_number(b->percentage);
    out["available"] = optional_value(b->available);
    out["unit"] = optional_value(b->unit);
    return out;
}

// Only a JSON string counts, and it is trimmed of Unicode spaces; a string that trims to empty,
// such as "  ", counts as absent.
std::optional<std::string> string_field(const json* object, std::string_view key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string s(trim_unicode_space(v->get_ref<const std::string&>()));
    if (s.empty()) return std::nullopt;
    return s;
}

// Any JSON number, integer or float, is read as a double; a numeric string such as "5" gives
// nullopt here, unlike read_finite_number.
std::optional<double> number_field(const json* object, std::string_view key) {
    const json* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> bool_field(const json* object, std::string_view key) {
    const json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Each field is read on its own, so an object with none of these keys still gives a bucket whose
// fields are all absent, not nullopt.
std::optional<QoderQuotaBucket> parse_bucket(const json* v) {
    if (!v || !v->is_object()) return std::nullopt;
    QoderQuotaBucket b;
    b.total = number_field(v, "total");
    b.cap = number_field(v, "cap");
    b.used = number_field(v, "used");
    b.remaining = number_field(v, "remaining");
    b.percentage = number_field(v, "percentage");
    b.available = bool_field(v, "available");
    b.unit = string_field(v, "unit");
    return b;
}

// Used when the CLI cannot be resolved, before any account label is known.
QoderUsageSnapshotData unavailable(std::string message, std::int64_t now_ms) {
    QoderUsageSnapshotData d;
    d.status = "unavailable";
    d.error = std::move(message);
    d.updated_at = now_ms;
    return d;
}

// The label is carried so that the last-good rule in read can compare the failed check's account
// with the cached one.
QoderUsageSnapshotData error_snapshot(std::string message, std::optional<std::string> label, std::int64_t now_ms) {
    QoderUsageSnapshotData d;
    d.status = "error";
    d.error = std::move(message);
    d.account_label = std::move(label);
    d.updated_at = now_ms;
    return d;
}

// The failure text of a control response, when it reports one.
std::optional<std::string> control_error(const json* response) {
    // Only a subtype of exactly "error" counts as a failure; a missing or non-string error text
    // falls back to a generic message.
    const json* subtype = member(response, "subtype");
    if (!subtype || !subtype->is_string() || subtype->get<std::string>() != "error") return std::nullopt;
    const json* error = member(response, "error");
    if (error && error->is_string()) return error->get<std::string>();
    return std::string("Qoder control request failed");
}

// The stamp of a file: whether its modification time could be read, and that time.
void add_file_stamp(Fingerprint& f, const std::filesystem::path& path) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    Fingerprint stamp;
    // The read flag is hashed first, so a file whose time could not be read never hashes like a
    // readable file with some time count.
    stamp.add_number(ec ? 0 : 1);
    if (!ec) stamp.add_number(static_cast<std::uint64_t>(time.time_since_epoch().count()));
    // Each file's stamp is folded into f as one fixed-width number, whether or not its time was
    // read.
    f.add_number(stamp.value());
}

}  // namespace

// Builds the camelCase record that is returned and emitted. updatedAt, status and checkedAt are
// always set; every other key may be null. nextRetryAt and checkedAt come from the cache answer,
// not from the data.
json JsonCodec<QoderUsageSnapshot>::write(const QoderUsageSnapshot& s) {
    const auto& d = s.data;
    json out = json::object();
    out["userType"] = optional_value(d.user_type);
    out["totalUsagePercentage"] = optional_number(d.total_usage_percentage);
    out["expiresAt"] = optional_value(d.expires_at);
    out["userQuota"] = bucket_json(d.user_quota);
    out["addOnQuota"] = bucket_json(d.add_on_quota);
    out["orgResourcePackage"] = bucket_json(d.org_resource_package);
    out["isQuotaExceeded"] = optional_value(d.is_quota_exceeded);
    out["sessionCredits"] = optional_number(d.session_credits);
    out["updatedAt"] = d.updated_at;
    out["error"] = optional_value(d.error);
    out["status"] = d.status;
    out["accountLabel"] = optional_value(d.account_label);
    out["nextRetryAt"] = optional_value(s.next_retry_at);
    out["checkedAt"] = s.checked_at;
    return out;
}

// One control request becomes one JSON text for one input line; its request_id is what query
// matches the responses against.
std::string qoder_control_request_line(std::string_view request_id, const json& request) {
    json line = json::object();
    line["type"] = "control_request";
    line["request_id"] = request_id;
    line["request"] = request;
    return to_json_text(line);
}

QoderUsageSnapshotData qoder_snapshot_from_usage(const json& line, const std::optional<std::string>& label,
                                                 std::int64_t now_ms) {
    // The usage payload sits at line.response.response; if any level is missing, every later
    // lookup gives null.
    const json* answer = member(member(&line, "response"), "response");
    const json* usage = member(answer, "usage");
    const json* session = member(answer, "session");
    const json* usage_error = member(answer, "usage_error");
    std::optional<std::string> error;
    if (usage_error && usage_error->is_string()) error = usage_error->get<std::string>();
    const std::optional<double> credits = number_field(session, "total_credits");
    // A snapshot needs either an object under usage or a numeric session.total_credits. With
    // neither, the usage_error text, or else a generic message, becomes an error snapshot.
    if ((!usage || !usage->is_object()) && !credits)
        return error_snapshot(error.value_or("Qoder usage is unavailable"), label, now_ms);

    QoderUsageSnapshotData d;
    d.user_type = string_field(usage, "userType");
    d.total_usage_percentage = number_field(usage, "totalUsagePercentage");
    if (const json* e = member(usage, "expiresAt")) {
        // expiresAt is kept only as a JSON integer that fits int64: an unsigned value above
        // INT64_MAX (9223372036854775807) is dropped instead of wrapping, and floats or strings
        // are ignored.
        if (e->is_number_integer() && !(e->is_number_unsigned() && e->get<std::uint64_t>() > 9223372036854775807ULL))
            d.expires_at = e->get<std::int64_t>();
    }
    d.user_quota = parse_bucket(member(usage, "userQuota"));
    d.add_on_quota = parse_bucket(member(usage, "addOnQuota"));
    d.org_resource_package = parse_bucket(member(usage, "orgResourcePackage"));
    d.is_quota_exceeded = bool_field(usage, "isQuotaExceeded");
    d.session_credits = credits;
    d.updated_at = now_ms;
    // A usage_error that comes with usable data still marks the snapshot "error", but the parsed
    // fields are kept.
    d.status = error ? "error" : "ok";
    d.error = error;
    d.account_label = label;
    return d;
}

// An empty clock makes the QuotaCache fall back to now_unix_ms.
QoderUsageReader::QoderUsageReader(QoderReaderOptions options, std::function<std::int64_t()> clock)
    : options_(std::move(options)), cache_(std::move(clock)) {}

// The configured folder wins; otherwise qoder_cn_home_dir decides, and if it gives nothing the
// reader has no home.
std::optional<std::filesystem::path> QoderUsageReader::home() const {
    if (options_.home) return options_.home;
    auto home = qoder_cn_home_dir();
    if (!home) return std::nullopt;
    return *home;
}

std::uint64_t QoderUsageReader::fingerprint() const {
    Fingerprint f;
    const auto folder = home();
    // The folder path itself is hashed with a presence marker, so switching folders changes the
    // key. With no folder, only the absence marker goes in and no files are stamped.
    f.add_optional(folder ? std::optional<std::string>(folder->string()) : std::nullopt);
    if (folder) {
        add_file_stamp(f, *folder / ".auth" / "user");
        add_file_stamp(f, *folder / ".auth" / ".credential-transaction");
    }
    return f.value();
}

QoderUsageSnapshotData QoderUsageReader::query() {
    // Every snapshot time comes from the cache clock, so an injected clock governs these
    // timestamps as well.
    auto now = [this] { return cache_.now(); };
    auto program = resolve_agent_cli("qoder");
    if (!program) return unavailable("Qoder CLI CN not found", now());
    // The arguments select stream-JSON input and output and turn off tools, builtin skills,
    // setting sources and session persistence for this child.
    auto started = start_agent_rpc_session(
        *program, {"--print", "--output-format", "stream-json", "--input-format", "stream-json", "--tools", "",
                   "--disable-builtin-skills", "--permission-mode", "dont_ask", "--setting-sources", "",
                   "--no-session-persistence"});
    if (!started) {
        // Each start-failure kind maps to its own error snapshot, with no label because no account
        // has been reported yet.
        switch (started.error().kind) {
            case AgentRpcStartFailure::Kind::Start:
                return error_snapshot("Failed to start Qoder CLI CN SDK mode: " + started.error().detail, std::nullopt, now());
            case AgentRpcStartFailure::Kind::Stdin:
                return error_snapshot("Qoder SDK stdin unavailable", std::nullopt, now());
            case AgentRpcStartFailure::Kind::Stdout:
                return error_snapshot("Qoder SDK stdout unavailable", std::nullopt, now());
        }
    }
    AgentRpcSession& session = **started;
    // Appends the summarised error tail of the child when there is one, as in "Qoder usage
    // timeout: <tail>"; otherwise the message stands alone.
    auto failure_text = [&](std::string_view message) {
        const std::string detail = summarize_error_tail(session_error_tail(session));
        return detail.empty() ? std::string(message) : std::string(message) + ": " + detail;
    };
    // Returns a Unit result so that each caller can turn a failed write into an error snapshot
    // with whatever label is known at that moment.
    auto write_request = [&](std::string_view id, const json& request) -> Unit {
        if (auto written = write_session_line(session, qoder_control_request_line(id, request)); !written)
            return fail("Failed to write Qoder control request: " + written.error());
        return {};
    };

    json initialize = json::object();
    initialize["type"] = "initialize";
    initialize["allowedTools"] = json::array();
    initialize["disallowedTools"] = json::array();
    initialize["permissionMode"] = "dontAsk";
    if (auto written = write_request("mivora-initialize", initialize); !written)
        return error_snapshot(written.error(), std::nullopt, now());

    // One deadline covers the whole exchange, both initialize and usage, not each line separately.
    const auto deadline = std::chrono::steady_clock::now() + options_.deadline;
    std::optional<std::string> label;
    bool usage_sent = false;
    for (;;) {
        SessionLine next = next_session_line(session, deadline);
        if (std::holds_alternative<SessionDeadlinePassed>(next))
            return error_snapshot(failure_text("Qoder usage timeout"), label, now());
        if (std::holds_alternative<SessionChildEnded>(next))
            return error_snapshot(failure_text("Qoder usage process exited unexpectedly"), label, now());
        auto parsed = parse_json_tracking_duplicates(trim_unicode_space(std::get<std::string>(next)));
        // Output lines that are not JSON are skipped, as are objects without a response member;
        // duplicate-key markers are stripped before any lookup.
        if (!parsed) continue;
        strip_duplicate_markers(*parsed);
        const json* response = member(&*parsed, "response");
        if (!response) continue;
        const json* id_value = member(response, "request_id");
        // A missing or non-string request_id becomes empty and matches neither request, so other
        // responses are ignored.
        const std::string id = id_value && id_value->is_string() ? id_value->get<std::string>() : "";
        if (id == "mivora-initialize") {
            if (auto error = control_error(response)) return error_snapshot(*error, label, now());
            // The label comes from response.response.account.name; a missing or non-string name
            // resets it to nullopt.
            const json* name = member(member(member(response, "response"), "account"), "name");
            label = name && name->is_string() ? std::optional<std::string>(name->get<std::string>()) : std::nullopt;
            // usage_sent keeps a repeated initialize response from sending the usage request a
            // second time.
            if (!usage_sent) {
                if (auto written = write_request("mivora-usage", json{{"type", "get_usage_info"}}); !written)
                    return error_snapshot(written.error(), label, now());
                usage_sent = true;
            }
        } else if (id == "mivora-usage") {
            if (auto error = control_error(response)) return error_snapshot(*error, label, now());
            // The whole parsed line is passed on, because qoder_snapshot_from_usage finds
            // response.response itself.
            return qoder_snapshot_from_usage(*parsed, label, now());
        }
    }
}

Result<QoderUsageSnapshot> QoderUsageReader::read(std::int64_t requested_at_ms, bool force_refresh) {
    // This fingerprint is both the cache key and the value compared after the query. The stamp is
    // always 0, so the key and the refresh rules alone decide whether the entry is reused.
    const std::uint64_t before = fingerprint();
    return cache_.request(
        before, 0, requested_at_ms, force_refresh,
        [&]() -> Result<QoderUsageSnapshotData> {
            QoderUsageSnapshotData data = query();
            // If the home folder or either auth file changed while the CLI ran, the data may
            // belong to another account. It is returned as an error, which leaves the cache entry
            // as it was.
            if (fingerprint() != before) return fail(std::string(kQoderAccountChanged));
            return data;
        },
        [](const QoderUsageSnapshotData& good, const QoderUsageSnapshotData& fresh) {
            return !fresh.account_label || fresh.account_label == good.account_label ? LastGoodUse::Merge
                                                                                      : LastGoodUse::Drop;
        });
}

QoderUsageReader& qoder_usage_reader() {
    // One process-wide reader, so every command call shares one cache and one lock.
    static QoderUsageReader reader;
    return reader;
}

namespace {

Result<json> get_qoder_usage(std::optional<bool> force_refresh, host::App& app) {
    // The request time is taken before queuing, so a check recorded by another caller after this
    // moment can answer this request.
    const std::int64_t requested_at = now_unix_ms();
    const bool force = force_refresh.value_or(false);
    auto answer = TaskRuntime::shared().run_blocking<QoderUsageSnapshot>(
        "get_qoder_usage", [&]() -> Result<QoderUsageSnapshot> {
            // An exception inside the task becomes a kQoderUsageTaskFailed error instead of
            // leaving the pool task.
            try {
                return qoder_usage_reader().read(requested_at, force);
            } catch (const std::exception& ex) {
                return fail_with(kQoderUsageTaskFailed, ex.what());
            }
        });
    if (!answer) return fail(answer.error());
    json record = JsonCodec<QoderUsageSnapshot>::write(*answer);
    // A failure to emit is swallowed; the record is still returned to the caller.
    try {
        (void)app.emit(std::string(kQoderUsageUpdatedEvent), record);
    } catch (const std::exception&) {
    }
    return record;
}

}  // namespace

void register_qoder_usage_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Starts Qoder CLI CN and waits for its answer (at most 15 s) on the blocking pool.
    t.async("get_qoder_usage", get_qoder_usage, arg<std::optional<bool>>("forceRefresh"), app_handle());
}

}  // namespace mivora
