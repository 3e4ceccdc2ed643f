/*
 * Reads OpenCode's credentials file and, for each credential it can handle, asks that provider's
 * usage service for quota figures, building one account entry per credential. Lookups go through
 * `OpenCodeUsageReader::read`, which fingerprints the file bytes and the proxy settings, hands the
 * work to the shared `QuotaCache`, and runs `check` only when the cache calls for it. `check`
 * builds one HTTP client per run and sends each request through `fetch`, which turns any reply
 * into a body or a fixed error code. Each provider's parser turns a body into quota fields. The
 * `get_opencode_usage` command resolves the stored proxy, runs the read on the task runtime and
 * emits the resulting record as an event.
 */
#include "agents/rate_limits/opencode_usage.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/http_client.hpp"
#include "core/paths.hpp"
#include "core/task_runtime.hpp"
#include "core/time.hpp"
#include "database/database.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

using namespace std::chrono_literals;

// Null when `object` is null, is not an object, or lacks `key`; otherwise a pointer into `object`
// that stays valid only while `object` does.
const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json* object, std::string_view key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An empty file gives an empty string, which differs from none: none means the file could not be
// opened or the read failed.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// `status` becomes "error" with a fixed code, whereas `reason_account` keeps the default "ok"
// status and only sets an empty reason.
OpenCodeUsageAccount error_account(const std::string& provider, std::string code) {
    OpenCodeUsageAccount account;
    account.provider = provider;
    account.status = "error";
    account.error = std::move(code);
    return account;
}

OpenCodeUsageAccount reason_account(const std::string& provider, std::string reason) {
    OpenCodeUsageAccount account;
    account.provider = provider;
    account.quota.empty_reason = std::move(reason);
    return account;
}

// One request's outcome, by the reader's codes.
struct Answer {
    std::optional<json> body;           // a usable 2xx JSON body
    std::optional<int> status;          // the HTTP status (none: no answer)
    std::optional<std::string> error;   // "network", "rateLimited", "serviceError", "invalidResponse"
};

// When there is no error, `status` is set and `body` holds parsed JSON. A 401 or 403 returns with
// neither `error` nor `body`, so callers must test those statuses before dereferencing `body`.
Answer fetch(const http::HttpClient& client, const std::string& url, std::vector<http::Header> headers) {
    Answer answer;
    auto outcome = client.get(url, std::move(headers));
    if (!outcome) {
        // An answer that was cut off still has its status; without one nothing came back.
        if (!outcome.error().status) {
            answer.error = "network";
            return answer;
        }
        answer.status = *outcome.error().status;
        // A failed outcome that still carries a 2xx status is a reply that was cut off, such as
        // one past the size cap, so it counts as unusable rather than as a service fault.
        if (*answer.status >= 200 && *answer.status < 300) {
            answer.error = "invalidResponse";
            return answer;
        }
    } else {
        answer.status = outcome->status;
    }
    const int status = *answer.status;
    if (status == 401 || status == 403) return answer;
    if (status == 429) {
        answer.error = "rateLimited";
        return answer;
    }
    if (status < 200 || status >= 300) {
        answer.error = "serviceError";
        return answer;
    }
    // Only a successful outcome gets here, because every failed one returned above with a non-2xx
    // status or an error, so `outcome->body` is safe to read.
    if (outcome->body.size() > kOpenCodeMaxBodyBytes) {
        answer.error = "invalidResponse";
        return answer;
    }
    auto parsed = parse_json_tracking_duplicates(outcome->body);
    if (!parsed) {
        answer.error = "invalidResponse";
        return answer;
    }
    // The markers from duplicate-key tracking are removed only after parsing succeeds, so the body
    // handed on is plain JSON.
    strip_duplicate_markers(*parsed);
    answer.body = std::move(*parsed);
    return answer;
}

// Rebuilds a ChatGPT usage body into the shape of an app-server rate-limit map. The main limit
// goes under "codex" with credits and plan type. Each entry of "additional_rate_limits" goes under
// "additional:<index>", for example "additional:0", with its `limit_name`. The whole map is then
// parsed as one.
QuotaFields chatgpt_fields(const json& b, std::int64_t now_ms) {
    std::optional<json> credits;
    if (const json* c = member(&b, "credits")) {
        // Copies the three credit members under app-server names (`has_credits` becomes
        // `hasCredits`). A member that is absent becomes JSON null, so the parser always sees all
        // three keys.
        json out = json::object();
        const json* balance = member(c, "balance");
        const json* unlimited = member(c, "unlimited");
        const json* has = member(c, "has_credits");
        out["balance"] = balance ? *balance : json(nullptr);
        out["unlimited"] = unlimited ? *unlimited : json(nullptr);
        out["hasCredits"] = has ? *has : json(nullptr);
        credits = std::move(out);
    }
    json map = json::object();
    map["codex"] = parse_codex_quota_windows(member(&b, "rate_limit"), credits ? &*credits : nullptr,
                                             member(&b, "plan_type"), nullptr, now_ms);
    if (const json* extra = member(&b, "additional_rate_limits"); extra && extra->is_array()) {
        for (std::size_t i = 0; i < extra->size(); ++i) {
            const json& e = (*extra)[i];
            map["additional:" + std::to_string(i)] =
                parse_codex_quota_windows(member(&e, "rate_limit"), nullptr, nullptr, member(&e, "limit_name"), now_ms);
        }
    }
    return parse_codex_rate_limit_map(json{{"rateLimitsByLimitId", std::move(map)}});
}

std::string auth_header(const std::string& token) { return "Bearer " + token; }

}  // namespace

json JsonCodec<OpenCodeUsageSnapshot>::write(const OpenCodeUsageSnapshot& s) {
    json out = json::object();
    json accounts = json::array();
    for (const auto& a : s.data.accounts) {
        json item = json::object();
        item["provider"] = a.provider;
        item["status"] = a.status;
        item["error"] = a.error ? json(*a.error) : json(nullptr);
        write_quota_fields(item, a.quota);
        accounts.push_back(std::move(item));
    }
    out["accounts"] = std::move(accounts);
    out["status"] = s.data.status;
    out["error"] = s.data.error ? json(*s.data.error) : json(nullptr);
    out["updatedAt"] = s.data.updated_at;
    out["nextRetryAt"] = s.next_retry_at ? json(*s.next_retry_at) : json(nullptr);
    out["checkedAt"] = s.checked_at;
    return out;
}

OpenCodeServices opencode_services() {
    OpenCodeServices services;
    auto take = [](std::string_view name, std::string& target) {
        // For each name, only the first override address is used, and only when the override lists
        // at least one; otherwise the default from `OpenCodeServices` stays.
        if (auto replaced = http::outside_addresses(name); !replaced.empty()) target = replaced.front();
    };
    take("opencode", services.opencode);
    take("opencode-console", services.console);
    take("anthropic", services.anthropic);
    take("chatgpt", services.chatgpt);
    return services;
}

OpenCodeUsageReader::OpenCodeUsageReader(std::optional<std::filesystem::path> auth_file,
                                         std::optional<OpenCodeServices> services,
                                         std::function<std::int64_t()> clock)
    : auth_file_(std::move(auth_file)), services_(std::move(services)), cache_(std::move(clock)) {}

// The explicit path wins. Otherwise a set, non-empty XDG_DATA_HOME is used, then the home folder's
// ".local/share". Without a home folder there is no path, and `read` then reports "unavailable".
std::optional<std::filesystem::path> OpenCodeUsageReader::auth_file() const {
    if (auth_file_) return auth_file_;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return std::filesystem::path(xdg) / "opencode" / "auth.json";
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "opencode" / "auth.json";
}

OpenCodeUsageData OpenCodeUsageReader::check(const std::string& bytes, const ResolvedNetworkProxy& proxy) {
    OpenCodeUsageData data;
    data.updated_at = cache_.now();
    auto parsed = parse_json_tracking_duplicates(bytes);
    // Text that is not a JSON object yields an error with no accounts at all, not one error per
    // credential.
    if (!parsed || !parsed->is_object()) {
        data.status = "error";
        data.error = "invalidCredentials";
        return data;
    }
    const json credentials = sorted_json(*parsed);
    const OpenCodeServices services = services_ ? *services_ : opencode_services();

    auto builder = http::HttpClientBuilder().timeout(10s).connect_timeout(10s).max_redirects(0).max_response_bytes(
        kOpenCodeMaxBodyBytes);
    if (!services.ca_file.empty()) builder.ca_file(services.ca_file);
    std::optional<http::HttpClient> client;
    // If the proxy cannot be applied or the client fails to build, `client` stays empty and every
    // credential below is reported as a "network" error, with no request sent.
    if (auto configured = apply_proxy_to_http_client(std::move(builder), proxy)) {
        if (auto built = configured->build()) client.emplace(std::move(*built));
    }

    const std::string console_path = without_trailing_slashes(services.opencode) + "/console";
    const std::string console_host = without_trailing_slashes(services.console);
    std::size_t count = 0;
    // At most `kOpenCodeMaxCredentials` entries are examined. The duplicate-keys marker is skipped
    // before `count` is raised, so it does not use up a slot.
    for (auto it = credentials.begin(); it != credentials.end() && count < kOpenCodeMaxCredentials; ++it) {
        const std::string& provider = it.key();
        if (provider == kDuplicateKeysMember) continue;
        ++count;
        const json& v = it.value();
        if (!client) {
            data.accounts.push_back(error_account(provider, "network"));
            continue;
        }
        const bool oauth = string_member(&v, "type") == "oauth";
        std::string token_member;
        if (provider == "opencode-go" || provider == "opencode") {
            // A credential that names its own server is accepted only when that server, without
            // trailing slashes, is the console path under the OpenCode base or the console host.
            // Any other server, such as a self-hosted one, is reported as unsupported.
            if (auto server = string_member(member(&v, "metadata"), "server")) {
                const std::string base = without_trailing_slashes(*server);
                if (base != console_path && base != console_host) {
                    data.accounts.push_back(reason_account(provider, "unsupportedProvider"));
                    continue;
                }
            }
            token_member = oauth ? "access" : "key";
        } else if ((provider == "openai" || provider == "anthropic") && oauth) {
            token_member = "access";
        } else {
            data.accounts.push_back(
                reason_account(provider, string_member(&v, "type") == "api" ? "apiBilling" : "unsupportedProvider"));
            continue;
        }
        if (oauth) {
            // The expiry is compared with the cache clock, and a login whose "expires" equals the
            // present time already counts as expired. A missing or non-finite "expires" lets the
            // request go ahead.
            if (auto expires = read_finite_number(member(&v, "expires"));
                expires && static_cast<double>(cache_.now()) >= *expires) {
                data.accounts.push_back(reason_account(provider, "loginExpired"));
                continue;
            }
        }
        const auto token = string_member(&v, token_member);
        if (!token || token->empty()) {
            data.accounts.push_back(reason_account(provider, "notSignedIn"));
            continue;
        }
        const auto org = string_member(member(&v, "metadata"), "orgID");
        std::vector<http::Header> headers{{"Authorization", auth_header(*token)}, {"Accept", "application/json"}};

        if (provider == "opencode") {
            OpenCodeUsageAccount account;
            account.provider = provider;
            std::optional<std::string> error;
            bool finished = false;
            // OpenCode's own account takes two requests, Go usage and then console budgets, and
            // their windows add up into one account. A 403 just moves on to the next step. A 401
            // stops at once with "loginExpired". Any other error is remembered and the next step
            // still runs.
            for (int step = 0; step < 2 && !finished; ++step) {
                auto request_headers = headers;
                std::string url = without_trailing_slashes(services.opencode);
                if (step == 0) {
                    url += "/zen/go/v1/usage";
                    if (org) request_headers.push_back({"x-opencode-org-id", *org});
                } else {
                    url += "/console/api/policies/current-budgets";
                    if (org) request_headers.push_back({"x-org-id", *org});
                }
                Answer answer = fetch(*client, url, std::move(request_headers));
                // `answer.status` is an optional, so this matches only a reply that has a status
                // of 403.
                if (answer.status == 403) continue;
                if (answer.status == 401) {
                    account.quota.empty_reason = "loginExpired";
                    finished = true;
                    break;
                }
                if (answer.error) {
                    error = answer.error;
                    continue;
                }
                if (step == 0) {
                    const json* usage = member(&*answer.body, "usage");
                    if (!usage || !usage->is_object()) {
                        error = "invalidResponse";
                        continue;
                    }
                    auto go = parse_opencode_go_usage(*answer.body);
                    for (auto& w : go.quota_windows) account.quota.quota_windows.push_back(std::move(w));
                } else {
                    if (!answer.body->is_array()) {
                        error = "invalidResponse";
                        continue;
                    }
                    for (auto& w : parse_opencode_console_budgets(*answer.body))
                        account.quota.quota_windows.push_back(std::move(w));
                }
            }
            // A remembered error from either step marks the account as an error, even when the
            // other step produced windows. When both steps succeed or are denied and yield
            // nothing, the account gets the "consoleQuota" reason.
            if (!finished) {
                if (error) {
                    account.status = "error";
                    account.error = error;
                }
                if (account.quota.quota_windows.empty() && account.quota.balances.empty() && !account.error &&
                    !account.quota.limit_reached)
                    account.quota.empty_reason = "consoleQuota";
            }
            data.accounts.push_back(std::move(account));
            continue;
        }

        std::string url;
        if (provider == "openai") {
            url = without_trailing_slashes(services.chatgpt) + "/backend-api/wham/usage";
            if (auto id = string_member(&v, "accountId")) headers.push_back({"ChatGPT-Account-Id", *id});
        } else if (provider == "anthropic") {
            url = without_trailing_slashes(services.anthropic) + "/api/oauth/usage";
            headers.push_back({"anthropic-beta", "oauth-2025-04-20"});
        } else {
            url = without_trailing_slashes(services.opencode) + "/zen/go/v1/usage";
            if (org) headers.push_back({"x-opencode-org-id", *org});
        }
        // Each remaining provider takes one request. 403 and 401 become reasons rather than
        // errors. Any other failure, or a body that is not an object, is recorded as an error
        // code.
        Answer answer = fetch(*client, url, std::move(headers));
        if (answer.status == 403) {
            data.accounts.push_back(reason_account(provider, "accessDenied"));
            continue;
        }
        if (answer.status == 401) {
            data.accounts.push_back(reason_account(provider, "loginExpired"));
            continue;
        }
        if (answer.error || !answer.body->is_object()) {
            data.accounts.push_back(error_account(provider, answer.error.value_or("invalidResponse")));
            continue;
        }
        OpenCodeUsageAccount account;
        account.provider = provider;
        if (provider == "anthropic") account.quota = parse_claude_rate_limit_windows(*answer.body);
        else if (provider == "opencode-go") account.quota = parse_opencode_go_usage(*answer.body);
        else account.quota = chatgpt_fields(*answer.body, cache_.now());
        data.accounts.push_back(std::move(account));
    }
    // One failed account turns the overall status into "error". Accounts with only an empty reason
    // leave it at "ok".
    for (const auto& a : data.accounts)
        if (a.status == "error") data.status = "error";
    return data;
}

Result<OpenCodeUsageSnapshot> OpenCodeUsageReader::read(const ResolvedNetworkProxy& proxy, std::int64_t requested_at_ms,
                                                        bool force_refresh) {
    const auto path = auth_file();
    // An unreadable or missing file and a missing path both give no bytes, which fingerprints
    // differently from an empty file.
    const std::optional<std::string> bytes = path ? read_bytes(*path) : std::nullopt;
    Fingerprint fingerprint;
    fingerprint.add_optional(bytes);
    auto proxy_text = serialize_resolved_network_proxy(proxy);
    // The proxy settings join the fingerprint, so changing the proxy starts a fresh check instead
    // of answering from figures fetched through the old one.
    fingerprint.add_optional(proxy_text ? std::optional<std::string>(*proxy_text) : std::nullopt);
    return cache_.request(
        fingerprint.value(), 0, requested_at_ms, force_refresh,
        [&]() -> Result<OpenCodeUsageData> {
            OpenCodeUsageData data;
            if (!bytes) {
                data.status = "unavailable";
                data.updated_at = cache_.now();
            } else {
                data = check(*bytes, proxy);
            }
            // The file is read again after the check. If its contents changed while the requests
            // were in flight, the figures may belong to the previous login, so a fixed error is
            // returned in their place.
            const std::optional<std::string> again = path ? read_bytes(*path) : std::nullopt;
            if (path && again != bytes) return fail(std::string(kOpenCodeLoginChanged));
            return data;
        },
        [](const OpenCodeUsageData&, const OpenCodeUsageData&) { return LastGoodUse::AsIs; });
}

OpenCodeUsageReader& opencode_usage_reader() {
    // One reader serves the whole process. It is built on first use with the default file
    // location, the default services and the default clock, and C++ makes that first construction
    // happen only once even across threads.
    static OpenCodeUsageReader reader;
    return reader;
}

namespace {

Result<json> get_opencode_usage(Database& database, std::optional<bool> force_refresh, host::App& app) {
    // The request time is taken before any blocking work, so waiting for the proxy lookup or for
    // the cache lock does not make the request look later than it was.
    const std::int64_t requested_at = now_unix_ms();
    const bool force = force_refresh.value_or(false);
    auto proxy = TaskRuntime::shared().run_blocking<ResolvedNetworkProxy>(
        "get_opencode_usage", [&database] { return resolve_stored_network_proxy(database); });
    if (!proxy) return fail(proxy.error());
    auto answer = TaskRuntime::shared().run_blocking<OpenCodeUsageSnapshot>(
        "get_opencode_usage", [&]() -> Result<OpenCodeUsageSnapshot> {
            // Any exception from the read becomes a fixed message, so no exception text, which
            // might hold request details, reaches the caller.
            try {
                return opencode_usage_reader().read(*proxy, requested_at, force);
            } catch (const std::exception&) {
                return fail(std::string(kOpenCodeUsageTaskFailed));
            }
        });
    if (!answer) return fail(answer.error());
    json record = JsonCodec<OpenCodeUsageSnapshot>::write(*answer);
    // The event is sent on a best-effort basis: a failure to emit it is swallowed and the record
    // is still returned to the caller.
    try {
        (void)app.emit(std::string(kOpenCodeUsageUpdatedEvent), record);
    } catch (const std::exception&) {
    }
    return record;
}

}  // namespace

void register_opencode_usage_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Reads the stored proxy settings, then asks each credential's usage service (10 s each).
    t.async("get_opencode_usage", get_opencode_usage, state<Database>("database"),
            arg<std::optional<bool>>("forceRefresh"), app_handle());
}

}  // namespace mivora
