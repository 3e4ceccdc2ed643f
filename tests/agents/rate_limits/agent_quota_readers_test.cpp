// The agent RPC session and the two readers that use it, against fake "codex" and "qoderclicn"
// programs (node scripts on a temporary PATH) that speak the agents' line formats.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "agents/agent_rpc_session.hpp"
#include "agents/rate_limits/codex_rate_limits.hpp"
#include "agents/rate_limits/qoder_usage.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One fake for both agents. FAKE_LOG gets argv (JSON) and the working folder; FAKE_MODE picks the
// behaviour; AUTH_FILE is the file the "rewrite" mode changes during the query.
constexpr const char* kFakeAgent = R"JS(#!/usr/bin/env node
const fs = require('fs');
const mode = process.env.FAKE_MODE || 'ok';
const qoder = process.argv[1].endsWith('qoderclicn');
if (process.env.FAKE_LOG) fs.writeFileSync(process.env.FAKE_LOG, JSON.stringify({argv: process.argv.slice(2), cwd: process.cwd()}));
const out = (o) => process.stdout.write((typeof o === 'string' ? o : JSON.stringify(o)) + '\n');
if (mode === 'exit') { process.stderr.write('first line\nfatal: Bearer abc.def-ghi token expired   for   user\n'); process.exit(3); }
if (mode === 'html') { process.stderr.write('<!DOCTYPE html>\n<html>\n<body>Bad gateway</body>\n'); process.exit(1); }
if (mode === 'bigerr') {
  const chunk = 'é'.repeat(50000) + '\n';
  for (let i = 0; i < 60; i++) process.stderr.write(chunk);
  process.stderr.write('last words');
}
if (mode === 'bigerr' || mode === 'silent') { setInterval(() => {}, 1000); return; }
out('Welcome to the agent (banner, not JSON)');
out({jsonrpc: '2.0', method: 'log', params: {}});
let buffer = '';
let requested = false;
process.stdin.on('data', (d) => {
  buffer += d;
  let nl;
  while ((nl = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, nl); buffer = buffer.slice(nl + 1);
    if (process.env.FAKE_INPUT) fs.appendFileSync(process.env.FAKE_INPUT, line + '\n');
    const msg = JSON.parse(line);
    if (qoder) {
      const id = msg.request_id;
      if (id === 'mivora-initialize') out({type: 'control_response', response: {subtype: 'success', request_id: id, response: {account: {name: 'Lin'}}}});
      if (id === 'mivora-usage') {
        if (mode === 'usage-error') out({type: 'control_response', response: {subtype: 'error', request_id: id, error: 'quota service down'}});
        else out({type: 'control_response', response: {subtype: 'success', request_id: id, response: {
          usage: {userType: '  ', totalUsagePercentage: 42.5, expiresAt: 1.5, isQuotaExceeded: false,
                  userQuota: {total: 100, used: 42.5, unit: ' credits ', available: true}, addOnQuota: {}},
          session: {total_credits: 3}}}});
      }
      continue;
    }
    if (msg.id === 1) {
      if (mode === 'rpc-error') { out({jsonrpc: '2.0', id: 1, error: {message: '  not logged in  '}}); continue; }
      // An answer to request 2 before it was asked for is ignored.
      out({jsonrpc: '2.0', id: 2, result: {rateLimits: {primary: {usedPercent: 99, windowDurationMins: 300}}}});
      out({jsonrpc: '2.0', id: 1, result: {}});
    }
    if (msg.method === 'initialized') requested = true;
    if (msg.id === 2) {
      if (mode === 'rewrite') fs.writeFileSync(process.env.AUTH_FILE, JSON.stringify({tokens: {account_id: 'other'}}));
      out({jsonrpc: '2.0', id: 2, result: {rateLimits: {limitId: 'codex', planType: 'plus',
        primary: {usedPercent: 130, windowDurationMins: 300, resetsAt: 1700000000},
        secondary: {usedPercent: '25.5', windowDurationMins: 10080, resetsAt: 1700000000123}},
        rateLimitResetCredits: {availableCount: '2', totalEarnedCount: 5, nextExpiresAt: '2025-01-01T00:00:00Z',
          credits: [{expiresAt: 1700000000}, 7, {}]}}});
    }
  }
});
process.stdin.on('end', () => process.exit(0));
)JS";

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A JWT with the given payload (unsigned; the reader never checks signatures, it reads the label).
std::string jwt(const json& payload) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string bytes = payload.dump();
    std::string out;
    int val = 0, bits = -6;
    for (unsigned char c : bytes) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(table[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(table[((val << 8) >> (bits + 8)) & 0x3F]);
    return "eyJhbGciOiJub25lIn0." + out + ".sig";
}

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        for (const char* name : {"codex", "qoderclicn"}) {
            write_file(bin() / name, kFakeAgent);
            fs::permissions(bin() / name, fs::perms::owner_all);
        }
        fs::create_directories(home());
    }
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path log() const { return dir_.path() / "argv.json"; }
    fs::path auth() const { return dir_.path() / "codex" / "auth.json"; }
    void write_auth(const std::string& text) {
        fs::create_directories(auth().parent_path());
        write_file(auth(), text);
    }
    CodexRateLimitReader codex(std::chrono::milliseconds deadline = 10s) {
        return CodexRateLimitReader(CodexReaderOptions{deadline, auth()});
    }

    testing::TempDir dir_;
    testing::ScopedEnv path_{"PATH", bin().string() + ":/usr/bin:/bin"};
    testing::ScopedEnv home_{"HOME", home().string()};
    testing::ScopedEnv log_{"FAKE_LOG", log().string()};
    testing::ScopedEnv auth_env_{"AUTH_FILE", auth().string()};
};

TEST_F(AgentFixture, SessionReadsLinesNoticesTheEndAndBoundsTheErrorTail) {
    testing::ScopedEnv mode("FAKE_MODE", "bigerr");
    auto session = start_agent_rpc_session((bin() / "codex").string(), {"a"});
    ASSERT_TRUE(session);
    const auto start = std::chrono::steady_clock::now();
    auto line = next_session_line(**session, start + 1500ms);
    EXPECT_TRUE(std::holds_alternative<SessionDeadlinePassed>(line));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // 3 MB of two-byte characters: the last 100,000 bytes remain, cut on a character boundary.
    std::string tail;
    for (int i = 0; i < 300 && !tail.ends_with("last words"); ++i) {
        std::this_thread::sleep_for(50ms);
        tail = session_error_tail(**session);
    }
    EXPECT_TRUE(tail.ends_with("last words"));
    EXPECT_LE(tail.size(), kAgentErrorTailBytes);
    EXPECT_GT(tail.size(), kAgentErrorTailBytes - 4);
    EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80);
    EXPECT_EQ(tail.find("\xEF\xBF\xBD"), std::string::npos) << "a character split across reads";

    // Teardown ends the child (it ignores its closed input).
    const int pid = session_child_pid(**session);
    session->reset();
    EXPECT_NE(::kill(pid, 0), 0);

    testing::ScopedEnv exits("FAKE_MODE", "exit");
    auto ending = start_agent_rpc_session((bin() / "codex").string(), {});
    ASSERT_TRUE(ending);
    EXPECT_TRUE(std::holds_alternative<SessionChildEnded>(
        next_session_line(**ending, std::chrono::steady_clock::now() + 30s)));

    auto missing = start_agent_rpc_session((bin() / "nope").string(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, AgentRpcStartFailure::Kind::Start);
}

TEST(AgentErrorTail, LastLineCollapsedCutAndMasked) {
    EXPECT_EQ(summarize_error_tail("  \n "), "");
    EXPECT_EQ(summarize_error_tail("one\n two \t  three \n"), "two three");
    EXPECT_EQ(summarize_error_tail("Authorization: Bearer eyJhbGciOi.payload.sig"), "Authorization: Bearer ***");
    EXPECT_EQ(summarize_error_tail(R"({"access_token":"abc123","ok":1})"), R"({"access_token":"***","ok":1})");
    EXPECT_EQ(summarize_error_tail("key sk-proj-ABCDEFGHIJKL rejected"), "key sk-*** rejected");
    const std::string long_line(600, 'x');
    EXPECT_EQ(summarize_error_tail(long_line), std::string(500, 'x') + "…");
    const std::string wide = std::string(499, 'x') + "éé";
    EXPECT_EQ(summarize_error_tail(wide), std::string(499, 'x') + "é…");
    EXPECT_TRUE(looks_like_html("<BODY>"));
    EXPECT_FALSE(looks_like_html("bodybuilder"));
}

TEST(CodexIdentity, LabelsFromAuthJson) {
    const std::string ns = "https://api.openai.com/";
    struct Case {
        std::optional<std::string> text;
        CodexAccountIdentity identity;
    };
    const Case cases[] = {
        {R"({"OPENAI_API_KEY": "sk-x"})", {"API key", std::nullopt}},
        {R"({"OPENAI_API_KEY": "   ", "tokens": {"account_id": " acc-1 "}})", {"acc-1", "acc-1"}},
        {json{{"tokens", {{"id_token", jwt({{"email", "a@b.c"}, {ns + "auth", {{"workspace_name", "Team"}}}})}}}}.dump(),
         {"a@b.c (Team)", std::nullopt}},
        {json{{"tokens", {{"idToken", jwt({{ns + "profile", {{"email", "p@q.r"}}},
                                             {ns + "auth", {{"chatgpt_account_id", "ws-9"}}}})}}}}.dump(),
         {"p@q.r", "ws-9"}},
        {json{{"tokens", {{"id_token", jwt({{"chatgpt_account_id", "top"}})}}}}.dump(), {"top", "top"}},
        {R"({"tokens": {"id_token": "garbage!!.@@@.x", "accountId": "kept"}})", {"kept", "kept"}},
        {R"({"tokens": {"id_token": "only-one-segment"}})", {std::nullopt, std::nullopt}},
        {"[1, 2]", {std::nullopt, std::nullopt}},
        {"not json", {std::nullopt, std::nullopt}},
        {std::nullopt, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_account_identity(c.text), c.identity) << c.text.value_or("(none)");
}

TEST(CodexResponse, WindowsCreditsAndValidity) {
    const CodexAccountIdentity who{"me", "id"};
    auto parse = [&](const char* text) { return codex_snapshot_from_response(json::parse(text), who, 5); };
    auto two = parse(R"({"id":2,"result":{"primary":{"usedPercent":-5,"windowDurationMins":"300"},
        "secondary":{"usedPercent":1,"windowDurationMins":300},"credits":null}})");
    EXPECT_EQ(two.status, "ok");
    ASSERT_TRUE(two.session);
    EXPECT_EQ(two.session->used_percent, 0);
    EXPECT_FALSE(two.weekly) << "a second window of 300 minutes is dropped";
    auto hourly = parse(R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":60}}}})");
    EXPECT_FALSE(hourly.session);
    EXPECT_EQ(hourly.quota.quota_windows.size(), 1u);
    EXPECT_EQ(parse(R"({"id":2,"result":{"rateLimits":null}})").status, "ok");
    auto empty = parse(R"({"id":2,"result":{}})");
    EXPECT_EQ(empty.status, "error");
    EXPECT_EQ(empty.error, "Invalid Codex quota response");
    EXPECT_EQ(empty.identity, who);
    EXPECT_EQ(parse(R"({"id":2,"error":{"message":" boom "}})").error, "boom");
    auto nan = parse(R"({"id":2,"result":{"primary":{"usedPercent":"NaN","windowDurationMins":300}}})");
    EXPECT_FALSE(nan.session);
}

TEST_F(AgentFixture, CodexQueryThroughTheAppServer) {
    write_auth(json{{"tokens", {{"account_id", "acc-7"}, {"id_token", jwt({{"email", "dev@x.io"}})}}}}.dump());
    testing::ScopedEnv input("FAKE_INPUT", (dir_.path() / "input.txt").string());
    auto reader = codex();
    auto answer = reader.read(reader.now(), false);
    ASSERT_TRUE(answer) << answer.error();
    const auto& d = answer->data;
    EXPECT_EQ(d.status, "ok") << d.error.value_or("");
    ASSERT_TRUE(d.session && d.weekly);
    EXPECT_EQ(d.session->used_percent, 100);
    EXPECT_EQ(d.session->resets_at, 1700000000000);
    EXPECT_EQ(d.weekly->used_percent, 25.5);
    EXPECT_EQ(d.weekly->resets_at, 1700000000123);
    ASSERT_TRUE(d.reset_credits);
    EXPECT_EQ(d.reset_credits->available_count, 2u);
    EXPECT_EQ(d.reset_credits->next_expires_at, 1735689600000);
    EXPECT_EQ(d.reset_credits->credits.size(), 2u);
    EXPECT_EQ(d.quota.plan_type, "plus");
    EXPECT_EQ(d.identity, (CodexAccountIdentity{"dev@x.io", "acc-7"}));

    const json seen = json::parse(read_file(log()));
    EXPECT_EQ(seen["argv"], json::parse(R"(["-s","read-only","-a","never","app-server"])"));
    EXPECT_EQ(fs::path(seen["cwd"].get<std::string>()), home());
    EXPECT_EQ(read_file(dir_.path() / "input.txt"),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"mivora\","
              "\"version\":\"1.0.0\"}}}\n{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"account/rateLimits/read\",\"params\":{}}\n");

    const json record = JsonCodec<CodexRateLimitSnapshot>::write(*answer);
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"quotaWindows", "balances", "planType", "limitReached", "emptyReason",
                                              "session", "weekly", "rateLimitResetCredits", "updatedAt", "error",
                                              "status", "accountLabel", "accountId", "nextRetryAt", "checkedAt"}));
    EXPECT_EQ(record.dump().find("eyJ"), std::string::npos) << "no token in the answer";
}

TEST_F(AgentFixture, CodexFailuresAndSignIns) {
    struct Case {
        const char* mode;
        std::optional<std::string> auth;
        std::string status;
        std::optional<std::string> error;
        bool started;
    };
    const Case cases[] = {
        {"ok", std::nullopt, "unavailable", "Codex not signed in", false},
        {"ok", R"({"auth_mode": "apikey", "tokens": {}})", "ok", std::nullopt, false},
        {"ok", R"({"OPENAI_API_KEY": "sk-abc"})", "ok", std::nullopt, false},
        {"ok", R"({"OPENAI_API_KEY": "  "})", "ok", std::nullopt, false},
        {"exit", "[]", "error", "RPC process exited unexpectedly: fatal: Bearer *** token expired for user", true},
        {"html", "{}", "error", "RPC process exited unexpectedly: Codex service returned an HTML error response", true},
        {"silent", "{}", "error", "RPC timeout", true},
        {"rpc-error", "{}", "error", "not logged in", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + std::string(" ") + c.auth.value_or("(no file)"));
        fs::remove(auth());
        fs::remove(log());
        if (c.auth) write_auth(*c.auth);
        testing::ScopedEnv mode("FAKE_MODE", c.mode);
        // Only the silent fake should meet the deadline: a node program can take over a second
        // to start on a busy machine, and must not read as a time-out.
        auto reader = codex(std::string_view(c.mode) == "silent" ? 1500ms : 10s);
        auto answer = reader.read(reader.now(), false);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->data.status, c.status);
        EXPECT_EQ(answer->data.error, c.error);
        EXPECT_EQ(fs::exists(log()), c.started);
        if (c.status == "ok") {
            EXPECT_EQ(answer->data.quota.empty_reason, "apiBilling");
        }
    }
    // No program on PATH.
    fs::remove(bin() / "codex");
    write_auth("{}");
    auto reader = codex();
    auto missing = reader.read(reader.now(), false);
    EXPECT_EQ(missing->data.error, "Codex CLI not found");
    EXPECT_EQ(missing->next_retry_at, std::nullopt);
}

TEST_F(AgentFixture, CodexAccountRewrittenDuringTheQuery) {
    write_auth(R"({"tokens": {"account_id": "first"}})");
    testing::ScopedEnv mode("FAKE_MODE", "rewrite");
    auto reader = codex();
    auto answer = reader.read(reader.now(), false);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Codex account changed during usage query");
    // The next call queries under the new fingerprint.
    testing::ScopedEnv ok("FAKE_MODE", "ok");
    auto next = reader.read(reader.now(), false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data.identity.account_id, "other");
}

TEST_F(AgentFixture, CodexKeepsTheLastGoodFiguresOfTheSameAccount) {
    write_auth(R"({"tokens": {"account_id": "same"}})");
    std::int64_t clock = 1'000'000;
    CodexRateLimitReader reader(CodexReaderOptions{1500ms, auth()}, [&] { return clock; });
    ASSERT_EQ(reader.read(clock, false)->data.status, "ok");
    clock += 5000;
    testing::ScopedEnv mode("FAKE_MODE", "exit");
    auto failed = reader.read(clock, true);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->data.status, "error");
    EXPECT_TRUE(failed->data.session) << "the good windows stay";
    EXPECT_EQ(failed->data.updated_at, 1'000'000);
    EXPECT_EQ(failed->next_retry_at, clock + 180'000);
}

TEST_F(AgentFixture, QoderQueryInSdkMode) {
    testing::ScopedEnv input("FAKE_INPUT", (dir_.path() / "input.txt").string());
    QoderUsageReader reader(QoderReaderOptions{10s, home() / ".qoder-cn"});
    auto answer = reader.read(now_unix_ms(), false);
    ASSERT_TRUE(answer) << answer.error();
    const auto& d = answer->data;
    EXPECT_EQ(d.status, "ok") << d.error.value_or("");
    EXPECT_EQ(d.account_label, "Lin");
    EXPECT_EQ(d.user_type, std::nullopt) << "blank";
    EXPECT_EQ(d.expires_at, std::nullopt) << "a fraction";
    EXPECT_EQ(d.total_usage_percentage, 42.5);
    EXPECT_EQ(d.session_credits, 3);
    ASSERT_TRUE(d.user_quota && d.add_on_quota);
    EXPECT_EQ(d.user_quota->unit, "credits");
    EXPECT_EQ(d.user_quota->available, true);
    EXPECT_EQ(*d.add_on_quota, QoderQuotaBucket{});
    EXPECT_FALSE(d.org_resource_package);

    const json seen = json::parse(read_file(log()));
    EXPECT_EQ(seen["argv"], json::parse(R"(["--print","--output-format","stream-json","--input-format","stream-json",
        "--tools","","--disable-builtin-skills","--permission-mode","dont_ask","--setting-sources","",
        "--no-session-persistence"])"));
    EXPECT_EQ(fs::path(seen["cwd"].get<std::string>()), home());
    EXPECT_EQ(read_file(dir_.path() / "input.txt"),
              "{\"type\":\"control_request\",\"request_id\":\"mivora-initialize\",\"request\":{\"type\":\"initialize\","
              "\"allowedTools\":[],\"disallowedTools\":[],\"permissionMode\":\"dontAsk\"}}\n"
              "{\"type\":\"control_request\",\"request_id\":\"mivora-usage\",\"request\":{\"type\":\"get_usage_info\"}}\n");

    const json record = JsonCodec<QoderUsageSnapshot>::write(*answer);
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"userType", "totalUsagePercentage", "expiresAt", "userQuota", "addOnQuota",
                                              "orgResourcePackage", "isQuotaExceeded", "sessionCredits", "updatedAt",
                                              "error", "status", "accountLabel", "nextRetryAt", "checkedAt"}));
}

TEST_F(AgentFixture, QoderFailures) {
    struct Case {
        const char* mode;
        std::string error;
    };
    const Case cases[] = {
        // Only the last line of the error output, its token masked.
        {"exit", "Qoder usage process exited unexpectedly: fatal: Bearer *** token expired for user"},
        {"silent", "Qoder usage timeout"},
        {"usage-error", "quota service down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        testing::ScopedEnv mode("FAKE_MODE", c.mode);
        QoderUsageReader reader(QoderReaderOptions{1500ms, home() / ".qoder-cn"});
        auto answer = reader.read(now_unix_ms(), false);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data.status, "error");
        EXPECT_EQ(answer->data.error, c.error);
    }
    fs::remove(bin() / "qoderclicn");
    QoderUsageReader reader(QoderReaderOptions{1500ms, home() / ".qoder-cn"});
    auto missing = reader.read(now_unix_ms(), false);
    EXPECT_EQ(missing->data.status, "unavailable");
    EXPECT_EQ(missing->data.error, "Qoder CLI CN not found");
}

TEST_F(AgentFixture, QoderAccountChangeDuringTheQuery) {
    const fs::path folder = home() / ".qoder-cn";
    fs::create_directories(folder / ".auth");
    write_file(folder / ".auth" / "user", "one");
    QoderUsageReader reader(QoderReaderOptions{10s, folder});
    const auto before = reader.fingerprint();
    fs::last_write_time(folder / ".auth" / "user", fs::file_time_type::clock::now() - 1h);
    EXPECT_NE(reader.fingerprint(), before);
    write_file(folder / ".auth" / ".credential-transaction", "x");
    EXPECT_NE(reader.fingerprint(), before);
}

}  // namespace
}  // namespace mivora
