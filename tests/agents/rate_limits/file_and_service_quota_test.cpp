// The Antigravity snapshot file reader and the OpenCode usage reader (against loopback HTTPS
// servers standing for the usage services).
#include <gtest/gtest.h>

#include <fstream>

#include "agents/rate_limits/antigravity_usage.hpp"
#include "agents/rate_limits/opencode_usage.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// Builds one snapshot window as JSON text. `percent` is a json value rather than a number so that
// cases can pass a string, a fraction or an out-of-range value and reach the reader's type and
// range checks; it defaults to 50.
std::string window(const std::string& id, const std::string& scope, const std::string& kind, json percent = 50) {
    return json{{"id", id}, {"scope", scope}, {"window", kind}, {"remainingPercent", percent}}.dump();
}

// Each case feeds raw text to the reader and checks four things: the status, the exact error text
// when one is given, the ids of the windows that were kept, and `updated_at`.
TEST(AntigravityUsageFile, StrictReadingAndValidation) {
    struct Case {
        std::string text;
        std::string status;
        std::optional<std::string> error;
        std::vector<std::string> ids;
    };
    // A valid window, spliced into the cases whose failure must come from some other field.
    const std::string ok_window = window("a", "Gemini", "session");
    // The last case keeps only p0, p100 and uni. Percents of 0 and 100 pass, while 100.5 and -1
    // are dropped. Also dropped are a 65-character id, ids holding a space or a slash, a
    // 25-character window kind, a scope with a line feed and a non-ASCII id. A non-ASCII scope is
    // kept.
    const Case cases[] = {
        {R"({"windows": [], "updatedAt": 7})", "unavailable", "Antigravity has not reported quota yet", {}},
        {R"({"windows": [)" + ok_window + R"(], "updatedAt": 1.5})", "error",
         "Invalid Antigravity quota snapshot: invalid type: floating point `1.5`, expected i64", {}},
        {R"({"windows": []})", "error", "Invalid Antigravity quota snapshot: missing field `updatedAt`", {}},
        {R"({"windows": [], "windows": [], "updatedAt": 1})", "error",
         "Invalid Antigravity quota snapshot: duplicate field `windows`", {}},
        {R"({"windows": [{"id": "a", "id": "b", "scope": "s", "window": "w", "remainingPercent": 1}], "updatedAt": 1})",
         "error", "Invalid Antigravity quota snapshot: duplicate field `id`", {}},
        {R"({"windows": [)" + window("a", "Gemini", "session", "50") + R"(], "updatedAt": 1})", "error",
         "Invalid Antigravity quota snapshot: invalid type: string \"50\", expected f64", {}},
        {R"({"windows": [{"scope": "s", "window": "w", "remainingPercent": 1}], "updatedAt": 1})", "error",
         "Invalid Antigravity quota snapshot: missing field `id`", {}},
        {"<html>oops</html>", "error", std::nullopt, {}},
        {R"({"windows": [)" + window("p0", "G", "w", 0) + "," + window("p100", "G", "w", 100) + "," +
             window("hi", "G", "w", 100.5) + "," + window("lo", "G", "w", -1) + "," + window(std::string(65, 'i'), "G", "w") +
             "," + window("a b", "G", "w") + "," + window("a/b", "G", "w") + "," + window("w", "G", std::string(25, 'w')) +
             "," + window("lf", "G\nx", "w") + "," + window("ü", "Grüppe", "w") + "," + window("uni", "Grüppe", "w") +
             R"(], "updatedAt": 9})",
         "ok", std::nullopt, {"p0", "p100", "uni"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 123 is the request time handed to the reader, and the check below expects it as
        // `updated_at` for every error case.
        const auto d = antigravity_usage_from_text(c.text, 123);
        EXPECT_EQ(d.status, c.status);
        if (c.error) {
            EXPECT_EQ(d.error, c.error);
        } else if (c.status == "error") {
            EXPECT_TRUE(d.error && d.error->starts_with("Invalid Antigravity quota snapshot: "));
        }
        std::vector<std::string> ids;
        for (const auto& w : d.windows) ids.push_back(w.id);
        EXPECT_EQ(ids, c.ids);
        // The ternary evaluates `json::parse` only for non-error cases, so the HTML text is never
        // parsed here. The expected time is then the file's own `updatedAt`, for example 7 for
        // "unavailable" and 9 for "ok".
        EXPECT_EQ(d.updated_at, c.status == "error" ? 123 : json::parse(c.text)["updatedAt"].get<std::int64_t>());
    }
}

TEST(AntigravityUsageFile, SortsKeepsThirtyTwoAndDropsRepeatedIds) {
    std::string list;
    // The input mixes scopes and kinds and repeats g-s. The expected order puts Gemini first, then
    // "Claude and GPT", then Other, with session before weekly inside each scope. The repeated g-s
    // appears only once.
    for (const auto& [id, scope, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"c-w", "Claude and GPT", "weekly"}, {"o-s", "Other", "session"}, {"g-w", "Gemini", "weekly"},
             {"c-s", "Claude and GPT", "session"}, {"o-w", "Other", "weekly"}, {"g-s", "Gemini", "session"},
             {"g-s", "Gemini", "session"}}) {
        if (!list.empty()) list += ",";
        list += window(id, scope, kind);
    }
    auto sorted = antigravity_usage_from_text(R"({"windows": [)" + list + R"(], "updatedAt": 1})", 0);
    std::vector<std::string> ids;
    for (const auto& w : sorted.windows) ids.push_back(w.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"g-s", "g-w", "c-s", "c-w", "o-s", "o-w"}));

    std::string forty;
    // Ids run from w100 to w139. The offset of 100 keeps every id at three digits, so byte order
    // matches numeric order, and the kept last id w131 shows that the first 32 are kept.
    for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + window("w" + std::to_string(100 + i), "S", "x");
    auto capped = antigravity_usage_from_text(R"({"windows": [)" + forty + R"(], "updatedAt": 1})", 0);
    ASSERT_EQ(capped.windows.size(), 32u);
    EXPECT_EQ(capped.windows.back().id, "w131");
}

TEST(AntigravityUsageReader, FileLifecycleOnAnInjectedClock) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "antigravity-usage.json";
    std::int64_t clock = 1'000'000;
    // The clock lambda captures the local by reference, so advancing `clock` moves the reader's
    // time as well.
    AntigravityUsageReader reader(file, [&] { return clock; });

    // With no file present the reader answers "unavailable", stamps it with the request time and
    // sets no retry time.
    auto none = reader.read(clock, false);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->data.status, "unavailable");
    EXPECT_EQ(none->data.error, "Start an Antigravity session to collect quota");
    EXPECT_EQ(none->data.updated_at, clock);
    EXPECT_EQ(none->next_retry_at, std::nullopt);

    // Creating the file makes the next request read it, though "unavailable" is never retried.
    clock += 100;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the read.
    std::ofstream(file) << R"({"windows": [)" << window("a", "Gemini", "session", 40) << R"(], "updatedAt": 555})";
    auto good = reader.read(clock, false);
    EXPECT_EQ(good->data.status, "ok");
    EXPECT_EQ(good->data.updated_at, 555);

    // A broken file after a good one: the error, with the good windows and time.
    clock += 100;
    std::ofstream(file) << R"({"windows": [], "updatedAt": 1, "updatedAt": 2})";
    auto broken = reader.read(clock, false);
    EXPECT_EQ(broken->data.status, "error");
    EXPECT_EQ(broken->data.error, "Invalid Antigravity quota snapshot: duplicate field `updatedAt`");
    // The failed read keeps the last good window and its `updatedAt` of 555, and it schedules a
    // retry 180000 ms after the request.
    ASSERT_EQ(broken->data.windows.size(), 1u);
    EXPECT_EQ(broken->data.updated_at, 555);
    EXPECT_EQ(broken->next_retry_at, clock + 180'000);

    // Inside the back-off, unchanged: cached; rewritten: read at once.
    clock += 5000;
    EXPECT_EQ(reader.read(clock, false)->data.status, "error");
    std::ofstream(file) << R"({"windows": [)" << window("b", "Gemini", "weekly", 10) << R"(], "updatedAt": 777})";
    // Moving the modification time 5 s forward keeps the rewrite distinct in time from the broken
    // file, even if both writes fall within one tick of the file clock.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    auto rewritten = reader.read(clock, false);
    EXPECT_EQ(rewritten->data.status, "ok");
    EXPECT_EQ(rewritten->data.windows.at(0).id, "b");

    // The serialized report spells the percent as 10.0, writes null for the absent reset
    // description and error, and puts `nextRetryAt` at clock + 180000 and `checkedAt` at the
    // request time.
    const json record = JsonCodec<AntigravityUsageReport>::write(*rewritten);
    EXPECT_EQ(record.dump(), R"({"windows":[{"id":"b","scope":"Gemini","window":"weekly","remainingPercent":10.0,)"
                             R"("resetDescription":null}],"updatedAt":777,"error":null,"status":"ok","nextRetryAt":)" +
                                 std::to_string(clock + 180'000) + R"(,"checkedAt":)" + std::to_string(clock) + "}");
}

// ----- OpenCode -----

struct OpenCodeFixture : ::testing::Test {
    testing::TempDir dir;
    fs::path auth = dir.path() / "auth.json";
    // Canned responses are keyed by request target; `answer()` fills this map.
    std::map<std::string, testing::CannedResponse> answers;  // by request target
    std::mutex mutex;
    // The handler takes the same mutex as `answer()`, so responses can be changed while the server
    // runs. Any target without a canned response gets a 404 with "{}".
    testing::LoopbackTlsServer server{[this](const testing::SeenRequest& r) {
        std::lock_guard lock(mutex);
        auto it = answers.find(r.target);
        return it == answers.end() ? testing::CannedResponse{404, {}, "{}"} : it->second;
    }};
    std::int64_t clock = 1'000'000;

    // Three services point at the loopback server. The console uses a reserved .invalid host, so a
    // console request only succeeds when a credential names its own server, as the opencode
    // credential does with "/console/". The CA file lets the client accept the loopback
    // certificate.
    OpenCodeServices services() const {
        OpenCodeServices s;
        s.opencode = server.url("");
        s.console = "https://console.example.invalid";
        s.anthropic = server.url("/");
        s.chatgpt = server.url("");
        s.ca_file = server.ca_file();
        return s;
    }
    OpenCodeUsageReader reader() {
        return OpenCodeUsageReader(auth, services(), [this] { return clock; });
    }
    void answer(const std::string& target, int status, std::string body) {
        std::lock_guard lock(mutex);
        answers[target] = testing::CannedResponse{status, {}, std::move(body)};
    }
    // A resolved proxy setting that routes every request directly.
    static ResolvedNetworkProxy direct() {
        ResolvedNetworkProxy p;
        p.mode = "disabled";
        p.source = "disabled";
        return p;
    }
};

// Serializes the snapshot and indexes its accounts by provider. A repeated provider would keep
// only its last account.
std::map<std::string, json> by_provider(const OpenCodeUsageSnapshot& s) {
    std::map<std::string, json> out;
    const json record = JsonCodec<OpenCodeUsageSnapshot>::write(s);
    for (const auto& a : record["accounts"]) out[a["provider"].get<std::string>()] = a;
    return out;
}

TEST_F(OpenCodeFixture, CredentialsAnswersAndCodes) {
    ASSERT_TRUE(server.ok());
    const std::string secret = "tok-SECRET-123";
    // Four credentials are for services that are queried. groq has an api key, mistral has an
    // oauth token, and "expired" is oauth with no access token.
    std::ofstream(auth) << json{
        {"openai", {{"type", "oauth"}, {"access", secret}, {"accountId", "acct-1"}}},
        {"anthropic", {{"type", "oauth"}, {"access", secret}}},
        {"opencode-go", {{"type", "api"}, {"key", secret}, {"metadata", {{"orgID", "org-5"}}}}},
        {"opencode", {{"type", "api"}, {"key", secret}, {"metadata", {{"server", server.url("/console/")}}}}},
        {"groq", {{"type", "api"}, {"key", "k"}}},
        {"mistral", {{"type", "oauth"}, {"access", "a"}}},
        {"expired", {{"type", "oauth"}}},
    }.dump();
    answer("/backend-api/wham/usage", 200,
           R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":40,"limit_window_seconds":18000}},)"
           R"("credits":{"has_credits":true},"additional_rate_limits":[{"limit_name":"Spark","rate_limit":{"primary_window":{"used_percent":5}}}]})");
    answer("/api/oauth/usage", 200, R"({"seven_day":{"utilization":12},"five_hour":{"utilization":3}})");
    answer("/zen/go/v1/usage", 429, "{}");
    answer("/console/api/policies/current-budgets", 200, R"([{"limitDollars":10,"spentDollars":5,"per":"month"}])");

    auto r = reader();
    auto answer_ = r.read(direct(), clock, false);
    ASSERT_TRUE(answer_) << answer_.error();
    const auto accounts = by_provider(*answer_);
    // openai and anthropic come back "ok", and the two rate-limited accounts make the whole
    // snapshot an error.
    EXPECT_EQ(answer_->data.status, "error");
    EXPECT_EQ(accounts.at("openai")["status"], "ok");
    EXPECT_EQ(accounts.at("openai")["planType"], "plus");
    EXPECT_EQ(accounts.at("openai")["quotaWindows"].size(), 2u);
    // Limit ids in byte order: the additional limit, named by its "limit_name", before "codex".
    EXPECT_EQ(accounts.at("openai")["quotaWindows"][0]["id"], "additional:0:primary");
    EXPECT_EQ(accounts.at("openai")["quotaWindows"][0]["bucketName"], "Spark");
    EXPECT_EQ(accounts.at("openai")["quotaWindows"][1]["id"], "codex:primary");
    // A `limit_window_seconds` of 18000 divided by 60 gives 300 minutes.
    EXPECT_EQ(accounts.at("openai")["quotaWindows"][1]["windowMinutes"], 300);
    // The single balance comes from the `credits` object of the response.
    EXPECT_EQ(accounts.at("openai")["balances"].size(), 1u);
    EXPECT_EQ(accounts.at("anthropic")["quotaWindows"][0]["id"], "five_hour");
    EXPECT_EQ(accounts.at("opencode-go")["error"], "rateLimited");
    // Go usage rate limited, budgets fine: an error with the budget windows.
    EXPECT_EQ(accounts.at("opencode")["error"], "rateLimited");
    EXPECT_EQ(accounts.at("opencode")["quotaWindows"].size(), 1u);
    // The three remaining credentials cause no request; each is reported only through its empty
    // reason.
    EXPECT_EQ(accounts.at("groq")["emptyReason"], "apiBilling");
    EXPECT_EQ(accounts.at("mistral")["emptyReason"], "unsupportedProvider");
    EXPECT_EQ(accounts.at("expired")["emptyReason"], "unsupportedProvider");

    // Tokens only in headers; headers as each service wants them.
    for (const auto& seen : server.requests()) {
        // Every request carries the token as a bearer header and asks for JSON.
        EXPECT_EQ(seen.header("authorization"), "Bearer " + secret) << seen.target;
        EXPECT_EQ(seen.header("accept"), "application/json");
        if (seen.target == "/backend-api/wham/usage") {
            EXPECT_EQ(seen.header("chatgpt-account-id"), "acct-1");
        }
        if (seen.target == "/api/oauth/usage") {
            EXPECT_EQ(seen.header("anthropic-beta"), "oauth-2025-04-20");
        }
    }
    // The five requests are the ChatGPT usage, the Anthropic usage, the Go usage for opencode-go,
    // and the Go usage and budgets for opencode.
    EXPECT_EQ(server.requests().size(), 5u);
    // The serialized snapshot never contains the token.
    EXPECT_EQ(JsonCodec<OpenCodeUsageSnapshot>::write(*answer_).dump().find(secret), std::string::npos);
}

TEST_F(OpenCodeFixture, StatusesBodiesAndRedirects) {
    struct Case {
        int status;
        std::string body;
        std::string field;
        std::string value;
    };
    // The 302 carries no headers and is reported as serviceError. The size cases bracket 1048576
    // bytes: 1048577 spaces fail, while 1048574 spaces plus "{}" make exactly 1048576 bytes and
    // parse.
    const Case cases[] = {
        {401, "{}", "emptyReason", "loginExpired"},
        {403, "{}", "emptyReason", "accessDenied"},
        {429, "{}", "error", "rateLimited"},
        {503, "{}", "error", "serviceError"},
        {302, "{}", "error", "serviceError"},
        {200, "<html>nope</html>", "error", "invalidResponse"},
        {200, "[1]", "error", "invalidResponse"},
        {200, std::string(1'048'577, ' '), "error", "invalidResponse"},
        {200, std::string(1'048'574, ' ') + "{}", "status", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::ofstream(auth) << R"({"anthropic": {"type": "oauth", "access": "t"}})";
        answer("/api/oauth/usage", c.status, c.body);
        // Each case builds a new reader, moves the clock on 10 s and forces the read, so no
        // earlier case's answer is reused.
        clock += 10'000;
        auto r = reader();
        auto answer_ = r.read(direct(), clock, true);
        ASSERT_TRUE(answer_);
        EXPECT_EQ(by_provider(*answer_).at("anthropic")[c.field], c.value);
    }
}

TEST_F(OpenCodeFixture, FileCasesAndTheProxySetting) {
    auto r = reader();
    // A missing credentials file is "unavailable" with no retry time.
    auto none = r.read(direct(), clock, false);
    EXPECT_EQ(none->data.status, "unavailable");
    EXPECT_EQ(none->next_retry_at, std::nullopt);
    // Credentials that are not a JSON object, or not JSON at all, give "invalidCredentials" and no
    // accounts.
    for (const char* text : {"[1]", "{broken"}) {
        std::ofstream(auth) << text;
        clock += 3000;
        auto bad = r.read(direct(), clock, false);
        EXPECT_EQ(bad->data.status, "error");
        EXPECT_EQ(bad->data.error, "invalidCredentials");
        EXPECT_TRUE(bad->data.accounts.empty());
    }
    // An empty object of credentials is a successful read that lists no accounts.
    std::ofstream(auth) << "{}";
    clock += 3000;
    EXPECT_EQ(r.read(direct(), clock, false)->data.status, "ok");

    // 65 credentials: the first 64 by name are asked about.
    json many = json::object();
    // The names run from p100 to p164 and sort by bytes. The 64 that are kept end at p163, so p164
    // is left out.
    for (int i = 0; i < 65; ++i) many["p" + std::to_string(100 + i)] = json{{"type", "api"}};
    std::ofstream(auth) << many.dump();
    clock += 3000;
    auto capped = r.read(direct(), clock, false);
    ASSERT_EQ(capped->data.accounts.size(), 64u);
    EXPECT_EQ(capped->data.accounts.back().provider, "p163");

    // The proxy sees the request only when the setting names it.
    testing::LoopbackProxy proxy;
    std::ofstream(auth) << R"({"anthropic": {"type": "oauth", "access": "t"}})";
    answer("/api/oauth/usage", 200, "{}");
    clock += 3000;
    // The direct setting keeps the request away from the proxy.
    ASSERT_TRUE(r.read(direct(), clock, false));
    EXPECT_TRUE(proxy.seen().empty());
    ResolvedNetworkProxy via = direct();
    via.mode = "custom";
    via.source = "custom";
    via.https_proxy = proxy.url();
    clock += 3000;
    auto proxied = r.read(via, clock, false);
    ASSERT_TRUE(proxied);
    EXPECT_EQ(by_provider(*proxied).at("anthropic")["status"], "ok");
    ASSERT_EQ(proxy.seen().size(), 1u);
    // Through the proxy the HTTPS request becomes a CONNECT tunnel, whose target is the loopback
    // address 127.0.0.2.
    EXPECT_TRUE(proxy.seen()[0].starts_with("CONNECT 127.0.0.2:")) << proxy.seen()[0];
}

}  // namespace
}  // namespace mivora
