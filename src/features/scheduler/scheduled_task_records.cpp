/*
 * Converts scheduled tasks and their runs between three forms: the fixed texts of the
 * enumerations, JSON objects with camelCase keys, and SQLite rows. Each enumeration's text table
 * is indexed by the enum's numeric value, so text_of and the *_from lookups both depend on the
 * tables listing texts in declaration order. JSON input is read through member, optional_member
 * and enum_member, which reject a key given twice and stop at the first failure. Rows are read
 * through typed column readers whose errors carry the column index. Identifiers are built from a
 * prefix, a time and random bits, and project names from the last path component.
 */
#include "features/scheduler/scheduled_task_records.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "core/json_codec.hpp"
#include "core/random.hpp"

namespace mivora::scheduler {

namespace {

// Linear search in which the index of the matching text becomes the enum value. Example: "command"
// at index 1 gives ExecutionKind::Command. Matching is exact and case-sensitive.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// These tables must keep the enum declaration order, since text_of indexes them by the enum's
// value.
constexpr std::array<std::string_view, 2> kKinds{"agent", "command"};
constexpr std::array<std::string_view, 2> kMissed{"skip", "runOnceWithinGrace"};
constexpr std::array<std::string_view, 3> kNotify{"failures", "all", "none"};
constexpr std::array<std::string_view, 2> kTriggers{"schedule", "manual"};
constexpr std::array<std::string_view, 8> kStatuses{"queued",   "running",   "succeeded", "failed",
                                                    "timedOut", "cancelled", "skipped",   "interrupted"};

// An empty optional becomes JSON null rather than being left out.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The duplicate check comes first, so a key given twice fails even if both values are valid. A
// missing key fails, and a present null goes to the codec.
template <class T>
Result<T> member(const json& object, std::string_view key) {
    if (has_duplicate_key(object, key)) return fail(fmt::format("duplicate field `{}`", key));
    auto it = object.find(std::string(key));
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    return JsonCodec<T>::read(*it);
}

// A missing key and an explicit null both give an empty optional, but a duplicated key still
// fails.
template <class T>
Result<std::optional<T>> optional_member(const json& object, std::string_view key) {
    if (has_duplicate_key(object, key)) return fail(fmt::format("duplicate field `{}`", key));
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto v = JsonCodec<T>::read(*it);
    if (!v) return fail(v.error());
    return std::optional<T>(std::move(*v));
}

// A text missing from the table fails with that text quoted.
template <class E, std::size_t N>
Result<E> enum_member(const json& object, std::string_view key, const std::array<std::string_view, N>& texts) {
    auto text = member<std::string>(object, key);
    if (!text) return fail(text.error());
    auto v = lookup<E>(texts, *text);
    if (!v) return fail(fmt::format("unknown variant `{}`", *text));
    return *v;
}

// Column readers: the database layer's type errors, named by column.
std::unexpected<std::string> column_error(int column, std::string_view what) {
    return fail(fmt::format("Invalid column type {} at index: {}", what, column));
}

// Any non-text column fails, with real and blob both reported as "Other". The length comes from
// sqlite3_column_bytes, so embedded NUL bytes are kept. A null pointer reads as empty.
Result<std::string> text_column(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) {
        const int t = sqlite3_column_type(row, column);
        return column_error(column, t == SQLITE_NULL ? "Null" : t == SQLITE_INTEGER ? "Integer" : "Other");
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

Result<std::optional<std::string>> opt_text_column(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text_column(row, column);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
}

// Non-integer values other than NULL are all reported as Text.
Result<std::int64_t> int_column(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER)
        return column_error(column, sqlite3_column_type(row, column) == SQLITE_NULL ? "Null" : "Text");
    return sqlite3_column_int64(row, column);
}

// NULL gives an empty optional; any other non-integer still fails.
Result<std::optional<std::int64_t>> opt_int_column(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = int_column(row, column);
    if (!v) return fail(v.error());
    return std::optional<std::int64_t>(*v);
}

// For a column that was read as text but holds a value that does not convert.
std::unexpected<std::string> conversion_error(int column, const std::string& message) {
    return fail(fmt::format("Conversion error from type Text at index: {}, {}", column, message));
}

}  // namespace

// Each text_of indexes its table by the enum's numeric value.
std::string_view text_of(ExecutionKind v) { return kKinds[static_cast<std::size_t>(v)]; }
std::string_view text_of(MissedRunPolicy v) { return kMissed[static_cast<std::size_t>(v)]; }
std::string_view text_of(NotificationPolicy v) { return kNotify[static_cast<std::size_t>(v)]; }
std::string_view text_of(RunTrigger v) { return kTriggers[static_cast<std::size_t>(v)]; }
std::string_view text_of(RunStatus v) { return kStatuses[static_cast<std::size_t>(v)]; }
// An unknown text gives nullopt and leaves the error message to the caller.
std::optional<ExecutionKind> execution_kind_from(std::string_view t) { return lookup<ExecutionKind>(kKinds, t); }
std::optional<MissedRunPolicy> missed_run_policy_from(std::string_view t) { return lookup<MissedRunPolicy>(kMissed, t); }
std::optional<NotificationPolicy> notification_policy_from(std::string_view t) {
    return lookup<NotificationPolicy>(kNotify, t);
}
std::optional<RunTrigger> run_trigger_from(std::string_view t) { return lookup<RunTrigger>(kTriggers, t); }
std::optional<RunStatus> run_status_from(std::string_view t) { return lookup<RunStatus>(kStatuses, t); }

// "kind" is written first, then that variant's fields. The final else covers WeeklySchedule, the
// only remaining alternative.
json schedule_to_json(const Schedule& schedule) {
    json out = json::object();
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, OnceSchedule>) {
                out["kind"] = "once";
                out["runAtMs"] = s.run_at_ms;
            } else if constexpr (std::is_same_v<S, IntervalSchedule>) {
                out["kind"] = "interval";
                out["intervalMinutes"] = s.interval_minutes;
                out["anchorAtMs"] = s.anchor_at_ms;
            } else if constexpr (std::is_same_v<S, DailySchedule>) {
                out["kind"] = "daily";
                out["time"] = s.time;
            } else {
                out["kind"] = "weekly";
                out["weekday"] = s.weekday;
                out["time"] = s.time;
            }
        },
        schedule);
    return out;
}

// kind is read first and decides which fields are required. Fields belonging to other kinds are
// ignored.
Result<Schedule> schedule_from_json(const json& value) {
    if (!value.is_object()) return type_mismatch(value, "internally tagged enum ScheduledTaskSchedule");
    auto kind = member<std::string>(value, "kind");
    if (!kind) return fail(kind.error());
    if (*kind == "once") {
        auto at = member<std::int64_t>(value, "runAtMs");
        if (!at) return fail(at.error());
        return OnceSchedule{*at};
    }
    if (*kind == "interval") {
        auto minutes = member<std::uint32_t>(value, "intervalMinutes");
        if (!minutes) return fail(minutes.error());
        auto anchor = member<std::int64_t>(value, "anchorAtMs");
        if (!anchor) return fail(anchor.error());
        return IntervalSchedule{*minutes, *anchor};
    }
    if (*kind == "daily") {
        auto time = member<std::string>(value, "time");
        if (!time) return fail(time.error());
        return DailySchedule{*time};
    }
    if (*kind == "weekly") {
        auto day = member<std::uint8_t>(value, "weekday");
        if (!day) return fail(day.error());
        auto time = member<std::string>(value, "time");
        if (!time) return fail(time.error());
        return WeeklySchedule{*day, *time};
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `once`, `interval`, `daily`, `weekly`", *kind));
}

// Absent optionals are written as null rather than omitted, and enums as their texts.
json task_to_json(const TaskRecord& t) {
    json out = json::object();
    out["id"] = t.id;
    out["projectPath"] = t.project_path;
    out["projectName"] = t.project_name;
    out["name"] = t.name;
    out["executionKind"] = text_of(t.execution_kind);
    out["agentId"] = opt(t.agent_id);
    out["prompt"] = opt(t.prompt);
    out["command"] = opt(t.command);
    out["shell"] = opt(t.shell);
    out["schedule"] = schedule_to_json(t.schedule);
    out["timezone"] = t.timezone;
    out["enabled"] = t.enabled;
    out["nextRunAtMs"] = opt(t.next_run_at_ms);
    out["timeoutMs"] = t.timeout_ms;
    out["missedRunPolicy"] = text_of(t.missed_run_policy);
    out["notificationPolicy"] = text_of(t.notification_policy);
    out["createdAtMs"] = t.created_at_ms;
    out["updatedAtMs"] = t.updated_at_ms;
    out["deletedAtMs"] = opt(t.deleted_at_ms);
    return out;
}

json run_to_json(const RunRecord& r) {
    json out = json::object();
    out["id"] = r.id;
    out["taskId"] = r.task_id;
    out["taskName"] = r.task_name;
    out["projectPath"] = r.project_path;
    out["trigger"] = text_of(r.trigger);
    out["scheduledAtMs"] = opt(r.scheduled_at_ms);
    out["status"] = text_of(r.status);
    out["configSnapshot"] = r.config_snapshot;
    out["startedAtMs"] = opt(r.started_at_ms);
    out["completedAtMs"] = opt(r.completed_at_ms);
    // Written inline because the opt overloads take only strings and 64-bit integers, not the
    // 32-bit exit code.
    out["exitCode"] = r.exit_code ? json(*r.exit_code) : json(nullptr);
    out["summary"] = opt(r.summary);
    out["error"] = opt(r.error);
    // Only whether a log path exists is exposed, never the path itself.
    out["logAvailable"] = r.log_available;
    out["createdAtMs"] = r.created_at_ms;
    return out;
}

// Fields are read in a fixed order and the first failure is returned. The macro returns from this
// function.
Result<TaskInput> task_input_from_json(const json& v) {
    if (!v.is_object()) return type_mismatch(v, "struct ScheduledTaskInput");
    TaskInput in;
#define MIVORA_TAKE(expr, target)                 \
    {                                             \
        auto got = (expr);                        \
        if (!got) return fail(got.error());       \
        target = std::move(*got);                 \
    }
    MIVORA_TAKE(member<std::string>(v, "projectPath"), in.project_path);
    MIVORA_TAKE(member<std::string>(v, "name"), in.name);
    MIVORA_TAKE((enum_member<ExecutionKind>(v, "executionKind", kKinds)), in.execution_kind);
    MIVORA_TAKE(optional_member<std::string>(v, "agentId"), in.agent_id);
    MIVORA_TAKE(optional_member<std::string>(v, "prompt"), in.prompt);
    MIVORA_TAKE(optional_member<std::string>(v, "command"), in.command);
    MIVORA_TAKE(optional_member<std::string>(v, "shell"), in.shell);
    {
        // Checked here because schedule_from_json takes the value itself, not the enclosing
        // object.
        auto it = v.find("schedule");
        if (it == v.end()) return fail("missing field `schedule`");
        MIVORA_TAKE(schedule_from_json(*it), in.schedule);
    }
    MIVORA_TAKE(member<std::string>(v, "timezone"), in.timezone);
    MIVORA_TAKE(member<bool>(v, "enabled"), in.enabled);
    MIVORA_TAKE(member<std::int64_t>(v, "timeoutMs"), in.timeout_ms);
    MIVORA_TAKE((enum_member<MissedRunPolicy>(v, "missedRunPolicy", kMissed)), in.missed_run_policy);
    MIVORA_TAKE((enum_member<NotificationPolicy>(v, "notificationPolicy", kNotify)), in.notification_policy);
#undef MIVORA_TAKE
    return in;
}

// Assigns the column's value or returns its error from the enclosing row reader.
#define MIVORA_COL(expr, target)            \
    {                                       \
        auto got = (expr);                  \
        if (!got) return fail(got.error()); \
        target = std::move(*got);           \
    }

// Column indexes follow the order of kTaskColumns.
Result<TaskRecord> task_from_row(sqlite3_stmt* row) {
    TaskRecord t;
    MIVORA_COL(text_column(row, 0), t.id);
    MIVORA_COL(text_column(row, 1), t.project_path);
    MIVORA_COL(text_column(row, 2), t.project_name);
    MIVORA_COL(text_column(row, 3), t.name);
    {
        std::string kind;
        MIVORA_COL(text_column(row, 4), kind);
        auto k = execution_kind_from(kind);
        if (!k) return conversion_error(4, "未知的定时任务执行方式: " + kind);
        t.execution_kind = *k;
    }
    MIVORA_COL(opt_text_column(row, 5), t.agent_id);
    MIVORA_COL(opt_text_column(row, 6), t.prompt);
    MIVORA_COL(opt_text_column(row, 7), t.command);
    MIVORA_COL(opt_text_column(row, 8), t.shell);
    {
        std::string text;
        MIVORA_COL(text_column(row, 9), text);
        // Parsed with duplicate tracking, then validated by the same schedule_from_json used for
        // IPC input. Either failure is reported as a conversion error on column 9.
        auto parsed = parse_json_tracking_duplicates(text);
        if (!parsed) return conversion_error(9, "解析定时规则失败: " + parsed.error());
        auto schedule = schedule_from_json(*parsed);
        if (!schedule) return conversion_error(9, "解析定时规则失败: " + schedule.error());
        t.schedule = std::move(*schedule);
    }
    MIVORA_COL(text_column(row, 10), t.timezone);
    {
        std::int64_t enabled = 0;
        MIVORA_COL(int_column(row, 11), enabled);
        // Any nonzero integer counts as enabled.
        t.enabled = enabled != 0;
    }
    MIVORA_COL(opt_int_column(row, 12), t.next_run_at_ms);
    MIVORA_COL(int_column(row, 13), t.timeout_ms);
    {
        std::string text;
        MIVORA_COL(text_column(row, 14), text);
        auto p = missed_run_policy_from(text);
        if (!p) return conversion_error(14, "未知的错过执行策略: " + text);
        t.missed_run_policy = *p;
    }
    {
        std::string text;
        MIVORA_COL(text_column(row, 15), text);
        auto p = notification_policy_from(text);
        if (!p) return conversion_error(15, "未知的定时任务通知策略: " + text);
        t.notification_policy = *p;
    }
    MIVORA_COL(int_column(row, 16), t.created_at_ms);
    MIVORA_COL(int_column(row, 17), t.updated_at_ms);
    MIVORA_COL(opt_int_column(row, 18), t.deleted_at_ms);
    return t;
}

// Column indexes follow kRunSelect, where task_name and project_path come from the joined task
// row.
Result<RunRecord> run_from_row(sqlite3_stmt* row) {
    RunRecord r;
    MIVORA_COL(text_column(row, 0), r.id);
    MIVORA_COL(text_column(row, 1), r.task_id);
    MIVORA_COL(text_column(row, 2), r.task_name);
    MIVORA_COL(text_column(row, 3), r.project_path);
    {
        std::string text;
        MIVORA_COL(text_column(row, 4), text);
        auto v = run_trigger_from(text);
        if (!v) return conversion_error(4, "未知的定时任务触发方式: " + text);
        r.trigger = *v;
    }
    MIVORA_COL(opt_int_column(row, 5), r.scheduled_at_ms);
    {
        std::string text;
        MIVORA_COL(text_column(row, 6), text);
        auto v = run_status_from(text);
        if (!v) return conversion_error(6, "未知的定时任务运行状态: " + text);
        r.status = *v;
    }
    {
        std::string text;
        MIVORA_COL(text_column(row, 7), text);
        auto parsed = parse_json_tracking_duplicates(text);
        if (!parsed) return conversion_error(7, "解析定时任务运行快照失败: " + parsed.error());
        // The snapshot is kept as parsed JSON without schema checks, once the duplicate markers
        // have been removed.
        strip_duplicate_markers(*parsed);
        r.config_snapshot = std::move(*parsed);
    }
    MIVORA_COL(opt_int_column(row, 8), r.started_at_ms);
    MIVORA_COL(opt_int_column(row, 9), r.completed_at_ms);
    {
        std::optional<std::int64_t> code;
        MIVORA_COL(opt_int_column(row, 10), code);
        if (code) {
            // The column is read as 64 bits. A value outside the int32 range fails the whole row
            // rather than being truncated.
            if (*code < std::numeric_limits<std::int32_t>::min() || *code > std::numeric_limits<std::int32_t>::max())
                return fail(fmt::format("Integer {} out of range at index 10", *code));
            r.exit_code = static_cast<std::int32_t>(*code);
        }
    }
    MIVORA_COL(opt_text_column(row, 11), r.summary);
    MIVORA_COL(opt_text_column(row, 12), r.error);
    {
        std::optional<std::string> log;
        MIVORA_COL(opt_text_column(row, 13), log);
        r.log_available = log.has_value();
    }
    MIVORA_COL(int_column(row, 14), r.created_at_ms);
    return r;
}
#undef MIVORA_COL

// 64 bits from secure_random_bytes, written as 16 zero-padded hex digits. Example: prefix "run",
// now_ms 1000 and n 0xff give "run-1000-00000000000000ff".
std::string generate_scheduled_id(std::string_view prefix, std::int64_t now_ms) {
    std::uint64_t n = 0;
    secure_random_bytes(&n, sizeof n);
    return fmt::format("{}-{}-{:016x}", prefix, now_ms, n);
}

// Strips trailing slashes and backslashes, then takes the text after the last separator. Examples:
// "/a/b/" gives "b"; "/" and "C:\" both fall back to the whole path.
std::string scheduled_task_project_name(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    const auto cut = rest.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    // A drive prefix ("C:") or nothing at all is no name.
    const bool drive = last.size() == 2 && last[1] == ':' && cut == std::string_view::npos;
    // The fallback returns the original path, trailing separators included.
    if (last.empty() || last == "." || last == ".." || drive) return std::string(path);
    return std::string(last);
}

}  // namespace mivora::scheduler
