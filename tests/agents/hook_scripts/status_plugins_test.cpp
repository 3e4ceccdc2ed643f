// The OpenCode plug-in and the Pi extension, loaded by the real node through small stand-ins for
// the agents' loaders, and the Antigravity status line with its quota snapshot.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <fmt/format.h>

#include "agents/hook_scripts/hook_script_runner.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expected_digest;
using testing::file_text;
using testing::HookScriptHome;
using testing::keys_of;
using testing::RecordingEndpoint;

const std::string kToken(64, 'e');

class StatusPlugins : public ::testing::Test {
protected:
    void SetUp() override {
        if (!home_.has_node()) GTEST_SKIP() << "node is not installed";
        opencode_host_ = home_.opencode_host();
        pi_host_ = home_.pi_host();
        helper_ = home_.put(home_.home() / "helper" / "runtime-context.cjs",
                            "exports.getContext = async (o) => ({ guidance: 'Use mivora.', text: 'CTX ' +\n"
                            "  JSON.stringify(o) });\n");
    }

    testing::NodeRun run_host(const fs::path& host, const fs::path& module, const json& steps,
                              const std::map<std::string, std::string>& vars) {
        return home_.run_steps(host, module, steps, vars);
    }

    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    HookScriptHome home_;
    fs::path opencode_host_;
    fs::path pi_host_;
    fs::path helper_;
};

TEST_F(StatusPlugins, OpenCodeEventsPostTheirStatesOnlyWhenTheyChangeUnlessForced) {
    RecordingEndpoint endpoint(kToken);
    const auto event = [](const std::string& type, json properties) {
        return json::array({"event", {{"event", {{"type", type}, {"properties", std::move(properties)}}}}});
    };
    const json session = {{"sessionID", "ses_1"}};
    const json steps = json::array({
        event("session.idle", session),  // nothing changed yet
        event("session.status", {{"sessionID", "ses_1"}, {"status", {{"type", "busy"}}}}),
        event("session.status", {{"sessionID", "ses_1"}, {"status", {{"type", "retry"}}}}),
        event("permission.asked", {{"sessionID", "ses_1"}, {"id", "per_1"}, {"callID", "call_1"}}),
        event("permission.asked", {{"sessionID", "ses_1"}, {"id", "per_1"}, {"callID", "call_1"}}),
        event("permission.replied", {{"sessionID", "ses_1"}, {"permissionID", "per_1"}}),
        event("question.asked", session),
        event("question.rejected", session),
        event("message.updated", session),
        event("session.error", session),
        json::array({"event", {{"event", {{"type", "session.status"}, {"status", {{"type", "idle"}}}}}}}),
        event("session.idle", session),
    });
    auto result = run_host(opencode_host_, home_.opencode_plugin(), steps, HookScriptHome::terminal_env(endpoint));
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"running", "working"},           {"waiting", "permission_request"}, {"waiting", "permission_request"},
        {"running", "permission_replied"}, {"waiting", "waiting_input"},     {"running", "working"},
        {"error", "process_error"},        {"completed", "assistant_complete"},
    };
    auto records = endpoint.records();
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["state"], expected[i].first) << i;
        EXPECT_EQ(records[i]["event_type"], expected[i].second) << i;
        const std::string id = records[i]["event_id"];
        EXPECT_EQ(id, fmt::format("opencode:s1:{}:{}:{}", expected[i].second, records[i]["created_at"].dump(), i + 1));
    }
    const auto request = endpoint.requests().at(0);
    EXPECT_EQ(request.target, "/internal/session-events");
    EXPECT_EQ(request.header("content-type"), "application/json");

    EXPECT_EQ(keys_of(records[1]), (std::vector<std::string>{"agent", "state", "event_type", "event_id", "session_id",
                                                             "project_path", "source", "created_at", "payload"}));
    EXPECT_EQ(records[1]["agent"], "opencode");
    EXPECT_EQ(records[1]["source"], "opencode");
    EXPECT_EQ(records[1]["project_path"], "/work/project");
    const std::string actor = expected_digest(kToken, {{"agent", "opencode"}, {"sessionID", "ses_1"}});
    EXPECT_EQ(records[1]["payload"],
              (json{{"toolUseId", "call_1"},
                    {"permissionFingerprint", expected_digest(kToken, {{"agent", "opencode"}, {"permissionID", "per_1"}})},
                    {"actorFingerprint", actor},
                    {"hasExplicitActor", true}}));
    EXPECT_EQ(records[3]["payload"]["permissionFingerprint"], records[1]["payload"]["permissionFingerprint"]);
    EXPECT_EQ(records[0]["payload"], (json{{"actorFingerprint", actor}, {"hasExplicitActor", true}}));
    // The idle status without a session id.
    EXPECT_EQ(records[7]["payload"],
              (json{{"actorFingerprint", expected_digest(kToken, {{"agent", "opencode"}, {"sessionID", ""}})},
                    {"hasExplicitActor", false}}));
}

TEST_F(StatusPlugins, OpenCodeToolCallsAreForcedAndTheirFingerprintsMatch) {
    RecordingEndpoint endpoint(kToken);
    const json input = {{"tool", "bash"}, {"sessionID", "ses_1"}, {"callID", "call_9"}};
    json after = input;
    after["args"] = {{"command", "ls"}};
    const json steps = json::array({
        json::array({"tool.execute.before", input, {{"args", {{"command", "ls"}}}}}),
        json::array({"tool.execute.after", after}),
        json::array({"tool.execute.after", after}),
        json::array({"tool.execute.before", {{"tool", "read"}, {"sessionId", "ses_1"}, {"callId", "bad id"}}, json::object()}),
    });
    auto result = run_host(opencode_host_, home_.opencode_plugin(), steps, HookScriptHome::terminal_env(endpoint));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto records = endpoint.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["event_type"], "pre_tool_use");
    EXPECT_EQ(records[1]["event_type"], "post_tool_use");
    EXPECT_EQ(records[2]["event_type"], "post_tool_use");
    const std::string tool = expected_digest(kToken, {{"agent", "opencode"}, {"tool", "bash"}, {"args", {{"command", "ls"}}}});
    EXPECT_EQ(records[0]["payload"]["toolFingerprint"], tool);
    EXPECT_EQ(records[1]["payload"]["toolFingerprint"], tool);
    EXPECT_EQ(records[0]["payload"]["toolUseId"], "call_9");
    // No arguments: an empty object; an id that is not safe is left out.
    EXPECT_EQ(records[3]["payload"]["toolFingerprint"],
              expected_digest(kToken, {{"agent", "opencode"}, {"tool", "read"}, {"args", json::object()}}));
    EXPECT_FALSE(records[3]["payload"].contains("toolUseId"));
    EXPECT_EQ(records[3]["payload"]["hasExplicitActor"], true);
}

TEST_F(StatusPlugins, OpenCodeWithoutTheTerminalsTokenPostsNothing) {
    RecordingEndpoint endpoint(kToken);
    const json steps = json::array({
        json::array({"event", {{"event", {{"type", "session.error"}, {"properties", json::object()}}}}}),
        json::array({"tool.execute.before", {{"tool", "bash"}}, json::object()}),
    });
    for (const char* missing : {"MIVORA_INGEST_TOKEN", "MIVORA_INGEST_PORT", "MIVORA_SESSION_ID"}) {
        auto vars = HookScriptHome::terminal_env(endpoint);
        vars.erase(missing);
        auto result = run_host(opencode_host_, home_.opencode_plugin(), steps, vars);
        EXPECT_EQ(result.exit_code, 0) << missing << result.err;
    }
    EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(StatusPlugins, OpenCodeAddsTheRuntimeContextToTheSystemPrompt) {
    const json steps = json::array({
        json::array({"experimental.chat.system.transform", json::object(), {{"system", {"You are OpenCode."}}}}),
        json::array({"experimental.chat.system.transform", json::object(), {{"system", json::array()}}}),
        json::array({"experimental.chat.system.transform", json::object(), {{"system", "not a list"}}}),
    });
    auto with_helper = HookScriptHome::terminal_env(RecordingEndpoint(kToken));
    with_helper["MIVORA_RUNTIME_HELPER"] = helper_.string();
    auto result = run_host(opencode_host_, home_.opencode_plugin(), steps, with_helper);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{
                                        R"({"system":["You are OpenCode.\n\nCTX {\"includeOutput\":false}"]})",
                                        R"({"system":["CTX {\"includeOutput\":false}"]})",
                                        R"({"system":"not a list"})",
                                    }));

    auto without = run_host(opencode_host_, home_.opencode_plugin(), steps, {});
    EXPECT_EQ(lines_of(without.out)[0], R"({"system":["You are OpenCode."]})");
}

TEST_F(StatusPlugins, PiReportsTurnsPromptsAndOutcomes) {
    RecordingEndpoint endpoint(kToken);
    const json steps = json::array({
        json::array({"agent_start", json::object()}),
        json::array({"agent_settled", json::object()}),
        json::array({"agent_start", json::object()}),
        json::array({"agent_before_settle", {{"outcome", "aborted"}}}),
        json::array({"agent_settled", json::object()}),
        json::array({"agent_start", json::object()}),
        json::array({"agent_before_settle", {{"outcome", "error"}}}),
        json::array({"agent_settled", json::object()}),
        json::array({"ui_prompt_start", json::object()}),
        json::array({"ui_prompt_end", json::object()}),
        json::array({"ui_prompt_end", json::object()}),  // nothing is de-duplicated
    });
    auto result = run_host(pi_host_, home_.pi_extension(), steps, HookScriptHome::terminal_env(endpoint));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"running", "working"}, {"completed", "assistant_complete"}, {"running", "working"},
        {"waiting", "agent_aborted"}, {"running", "working"},        {"error", "process_error"},
        {"waiting", "waiting_input"}, {"running", "working"},        {"running", "working"},
    };
    auto records = endpoint.records();
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["state"], expected[i].first) << i;
        EXPECT_EQ(records[i]["event_type"], expected[i].second) << i;
        EXPECT_EQ(records[i]["event_id"],
                  fmt::format("pi:s1:{}:{}:{}", expected[i].second, records[i]["created_at"].dump(), i + 1));
    }
    EXPECT_EQ(keys_of(records[0]), (std::vector<std::string>{"agent", "state", "event_type", "event_id", "session_id",
                                                             "project_path", "provider_session_id", "source",
                                                             "created_at"}));
    EXPECT_EQ(records[0]["agent"], "pi");
    EXPECT_EQ(records[0]["source"], "pi");
    EXPECT_EQ(records[0]["provider_session_id"], "pi-session-0001");
    EXPECT_EQ(endpoint.requests()[0].header("x-mivora-token"), kToken);
}

TEST_F(StatusPlugins, PiGetsTheRuntimeContextBeforeTheAgentStarts) {
    const json steps = json::array({
        json::array({"before_agent_start", {{"prompt", "hi"}, {"systemPrompt", "You are Pi."}}}),
        json::array({"before_agent_start", {{"prompt", "hi"}, {"systemPromptOptions", json::object()}}}),
        json::array({"before_agent_start",
                     {{"prompt", "hi"}, {"systemPromptOptions", {{"promptGuidelines", {"Use mivora."}}}}}}),
        json::array({"before_agent_start", {{"prompt", "hi"}, {"messageType", "custom"}, {"systemPrompt", "S"}}}),
    });
    auto vars = HookScriptHome::terminal_env(RecordingEndpoint(kToken));
    vars["MIVORA_RUNTIME_HELPER"] = helper_.string();
    auto result = run_host(pi_host_, home_.pi_extension(), steps, vars);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const json message = {{"customType", "mivora-runtime-context"}, {"content", R"(CTX {"prompt":"hi"})"}, {"display", false}};
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(json::parse(lines[0])["result"], (json{{"systemPrompt", "You are Pi.\n\nUse mivora."}, {"message", message}}));
    EXPECT_EQ(json::parse(lines[1])["result"], (json{{"message", message}}));
    EXPECT_EQ(json::parse(lines[1])["event"]["systemPromptOptions"]["promptGuidelines"], json::array({"Use mivora."}));
    EXPECT_EQ(json::parse(lines[2])["event"]["systemPromptOptions"]["promptGuidelines"], json::array({"Use mivora."}));
    EXPECT_EQ(json::parse(lines[3])["result"], nullptr);

    auto without = run_host(pi_host_, home_.pi_extension(), steps, {});
    EXPECT_EQ(json::parse(lines_of(without.out).at(0))["result"], nullptr);
}

// ---- the Antigravity status line ----------------------------------------------------------------

class AntigravityStatusLine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!home_.has_node()) GTEST_SKIP() << "node is not installed";
        script_ = home_.statusline_script();
        usage_ = script_.parent_path() / std::string(kAntigravityUsageFileName);
    }
    testing::NodeRun run(const std::string& input) { return home_.run({script_.string()}, input, {}); }
    json snapshot() const { return json::parse(file_text(usage_)); }

    HookScriptHome home_;
    fs::path script_;
    fs::path usage_;
};

TEST_F(AntigravityStatusLine, WritesTheQuotaSnapshotBesideTheScript) {
    const json input = {
        {"email", "  Someone@Example.COM "},
        {"plan_tier", "pro"},
        {"quota",
         {{"gemini-5h", {{"remaining_fraction", 0.12345}, {"reset_time", "in 2 hours"}}},
          {"argon-weekly", {{"remaining_fraction", 1}}},
          {"foo_bar.x-DAILY", {{"remaining_fraction", 0}}},
          {"plain", {{"remaining_fraction", 0.5}, {"reset_time", std::string(65, 'r')}}},
          {"3p-weekly", {{"remaining_fraction", 1.2}}},
          {"3p-5h", {{"remaining_fraction", -0.1}}},
          {"-dash-first", {{"remaining_fraction", 0.5}}},
          {"text", {{"remaining_fraction", "0.5"}}},
          {"list", json::array({1})},
          {"3p-5h-extra-monthly", {{"remaining_fraction", 0.25}, {"reset_time", std::string(64, 'r')}}}}},
    };
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    auto result = run(input.dump());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");  // no status line of the user's to show

    const std::string text = file_text(usage_);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
    const json usage = json::parse(text);
    const json windows = json::parse(R"([
        {"id":"gemini-5h","scope":"Gemini","window":"session","remainingPercent":12.35,"resetDescription":"in 2 hours"},
        {"id":"argon-weekly","scope":"Gemini 4 Argon","window":"weekly","remainingPercent":100,"resetDescription":null},
        {"id":"foo_bar.x-DAILY","scope":"foo bar x","window":"daily","remainingPercent":0,"resetDescription":null},
        {"id":"plain","scope":"plain","window":"quota","remainingPercent":50,"resetDescription":null},
        {"id":"3p-5h-extra-monthly","scope":"3p 5h extra","window":"monthly","remainingPercent":25,
         "resetDescription":")" + std::string(64, 'r') + R"("}
    ])");
    EXPECT_EQ(keys_of(usage), (std::vector<std::string>{"version", "accountHash", "planTier", "windows", "updatedAt"}));
    EXPECT_EQ(usage["version"], 1);
    EXPECT_EQ(usage["accountHash"], testing::sha256_hex("someone@example.com"));
    EXPECT_EQ(usage["planTier"], "pro");
    EXPECT_EQ(usage["windows"], windows);
    EXPECT_GE(usage["updatedAt"].get<std::int64_t>(), before);

    struct stat st{};
    ASSERT_EQ(::stat(usage_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(script_.parent_path()))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

TEST_F(AntigravityStatusLine, OnlyAQuotaObjectReplacesTheSnapshotAndAtMost32WindowsAreKept) {
    json many = json::object();
    for (int i = 0; i < 40; ++i) many[fmt::format("q{:02}", i)] = {{"remaining_fraction", 0.5}};
    ASSERT_EQ(run(json{{"quota", many}}.dump()).exit_code, 0);
    const json first = snapshot();
    EXPECT_EQ(first["windows"].size(), 32u);
    EXPECT_EQ(first["windows"][31]["id"], "q31");
    EXPECT_EQ(first["accountHash"], nullptr);
    EXPECT_EQ(first["planTier"], nullptr);

    const std::string kept = file_text(usage_);
    for (const std::string input : {"{}", R"({"quota":null,"email":"x"})", R"({"quota":"full"})", "not json", ""}) {
        ASSERT_EQ(run(input).exit_code, 0) << input;
        EXPECT_EQ(file_text(usage_), kept) << input;
    }
    ASSERT_EQ(run(R"({"quota":[{"remaining_fraction":0.5}],"email":5})").exit_code, 0);
    EXPECT_EQ(snapshot()["windows"], json::array());
    EXPECT_EQ(snapshot()["accountHash"], nullptr);
}

TEST_F(AntigravityStatusLine, TheStatusLineItReplacedStillShows) {
    const auto original = script_.parent_path() / std::string(kAntigravityOriginalStatusLineName);
    const std::string input = R"({"model":"gemini","quota":{"gemini-5h":{"remaining_fraction":0.5}}})";
    struct Case {
        const char* name;
        std::string original;
        std::string out;
    };
    const Case cases[] = {
        {"a command", R"({"type":"command","command":"printf 'mine: '; cat"})", "mine: " + input},
        {"a failing command", R"({"type":"command","command":"echo oops >&2; exit 3"})", ""},
        {"not a command", R"({"type":"static","command":"echo no"})", ""},
        {"not an object", R"(["echo no"])", ""},
        {"not JSON", "echo no", ""},
    };
    for (const auto& c : cases) {
        fs::remove(usage_);
        testing::write_text(original, c.original);
        auto result = run(input);
        EXPECT_EQ(result.exit_code, 0) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(snapshot()["windows"].size(), 1u) << c.name;  // written all the same
    }
}

}  // namespace
}  // namespace mivora
