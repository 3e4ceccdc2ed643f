#pragma once
// Codex's rate limits, asked of the local Codex program: it is started as an app server
// ("codex -s read-only -a never app-server") that speaks JSON-RPC 2.0, one message per line, and
// answers "account/rateLimits/read". Who is signed in comes from Codex's own "auth.json"; an API-key
// sign-in is answered without starting anything ("apiBilling"). The identity token's payload is
// read for the account label only; no token ever leaves this file (nothing of it is logged, shown
// or cached beyond the label and the account id).
//
// Results are cached per account fingerprint (the path and whole text of "auth.json") in the
// reader's QuotaCache, whose lock is held across the query (at most 10 s plus teardown), so at most
// one app server runs at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/rate_limits/quota_cache.hpp"
#include "agents/rate_limits/quota_fields.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

inline constexpr std::string_view kCodexRateLimitsUpdatedEvent = "codex-rate-limits-updated";
inline constexpr std::string_view kCodexAccountChanged = "Codex account changed during usage query";
inline constexpr std::string_view kCodexRateLimitTaskFailed = "Codex rate-limit task failed: ";

struct CodexRateLimitWindow {
    double used_percent = 0;  // 0 to 100
    std::uint32_t window_minutes = 0;
    std::optional<std::int64_t> resets_at;
    std::optional<std::string> reset_description;
    friend bool operator==(const CodexRateLimitWindow&, const CodexRateLimitWindow&) = default;
};

struct CodexRateLimitResetCredit {
    std::optional<std::int64_t> expires_at;
    friend bool operator==(const CodexRateLimitResetCredit&, const CodexRateLimitResetCredit&) = default;
};

struct CodexRateLimitResetCredits {
    std::uint32_t available_count = 0;
    std::optional<std::uint32_t> total_earned_count;
    std::optional<std::int64_t> next_expires_at;
    std::vector<CodexRateLimitResetCredit> credits;
    friend bool operator==(const CodexRateLimitResetCredits&, const CodexRateLimitResetCredits&) = default;
};

struct CodexAccountIdentity {
    std::optional<std::string> account_label;
    std::optional<std::string> account_id;
    friend bool operator==(const CodexAccountIdentity&, const CodexAccountIdentity&) = default;
};

struct CodexRateLimitSnapshotData {
    QuotaFields quota;
    std::optional<CodexRateLimitWindow> session;
    std::optional<CodexRateLimitWindow> weekly;
    std::optional<CodexRateLimitResetCredits> reset_credits;
    std::int64_t updated_at = 0;
    std::optional<std::string> error;
    std::string status = "unavailable";
    CodexAccountIdentity identity;
    friend bool operator==(const CodexRateLimitSnapshotData&, const CodexRateLimitSnapshotData&) = default;
};

using CodexRateLimitSnapshot = QuotaAnswer<CodexRateLimitSnapshotData>;

template <>
struct JsonCodec<CodexRateLimitSnapshot> {
    // quotaWindows, balances, planType, limitReached, emptyReason, session, weekly,
    // rateLimitResetCredits, updatedAt, error, status, accountLabel, accountId, nextRetryAt, checkedAt.
    static json write(const CodexRateLimitSnapshot& snapshot);
};

// The identity of "auth.json" text (none: no file or no path).
CodexAccountIdentity codex_account_identity(const std::optional<std::string>& auth_text);

// The payload of a JSON Web Token as JSON (base64url, "+" and "/" accepted too, decoding stops at
// the first "="); none when it does not decode to UTF-8 JSON.
std::optional<json> decode_jwt_claims(std::string_view token);

// "usedPercent" (a number or a decimal text, finite, clamped to 0..100), "windowDurationMins" and
// "resetsAt" of one app-server window; none when the percentage is unusable.
std::optional<CodexRateLimitWindow> parse_codex_rate_limit_window(const json* value);

// Lenient readers of the app server's numbers.
std::optional<std::uint64_t> lenient_unsigned(const json* value);
std::optional<std::int64_t> lenient_epoch_ms(const json* value);
std::optional<std::int64_t> lenient_timestamp_ms(const json* value);

// The snapshot of one "account/rateLimits/read" response (the whole response object).
CodexRateLimitSnapshotData codex_snapshot_from_response(const json& response, const CodexAccountIdentity& identity,
                                                        std::int64_t now_ms);

struct CodexReaderOptions {
    std::chrono::milliseconds deadline{10'000};
    // Where "auth.json" lives; none: Codex's home folder (CODEX_HOME, else ~/.codex).
    std::optional<std::filesystem::path> auth_path;
};

class CodexRateLimitReader {
public:
    explicit CodexRateLimitReader(CodexReaderOptions options = {}, std::function<std::int64_t()> clock = {});

    // The figures for a request made at `requested_at_ms`: from the cache, or asked of the program.
    // Errors: "Usage cache lock poisoned", "Codex account changed during usage query".
    Result<CodexRateLimitSnapshot> read(std::int64_t requested_at_ms, bool force_refresh);

    std::int64_t now() const { return cache_.now(); }

private:
    std::optional<std::filesystem::path> auth_path() const;
    CodexRateLimitSnapshotData query(const std::optional<std::filesystem::path>& path);

    CodexReaderOptions options_;
    QuotaCache<CodexRateLimitSnapshotData> cache_;
};

// The process-wide reader of the command.
CodexRateLimitReader& codex_rate_limit_reader();

void register_codex_rate_limit_commands(ipc::CommandTable& table);

}  // namespace mivora
