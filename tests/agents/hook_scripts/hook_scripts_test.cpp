// The Claude hook script and the shared agent hook script, run by the real node with each agent's
// hook input against a loopback endpoint that checks the token.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <sys/stat.h>

#include "agents/hook_scripts/hook_script_runner.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "core/time.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::expected_digest;
using testing::HookScriptHome;
using testing::keys_of;
using testing::RecordingEndpoint;

// Runs the Claude hook script and the shared agent hook script under a real node against a
// loopback RecordingEndpoint, and checks the exit code, the stdout answer and the JSON record each
// run posts. The first tests look only at the generated texts and at ensure_agent_hook_script,
// which writes, keeps or repairs the installed copy. The InstalledScript fixture installs one
// script per test, and expect_report drives one case through it. Later groups feed in dead,
// refusing or slow endpoints, unreadable input and runtime-context helpers. kToken is the ingest
// token the endpoint expects and the key that expected_digest uses to rebuild fingerprints.
const std::string kToken(64, 'f');

// What one posted record must carry; an empty std::optional<Expected> means the run must send no
// request at all.
struct Expected {
    std::string state;
    std::string event_type;
};

// ---- the texts --------------------------------------------------------------------------------

TEST(HookScriptTexts, EveryTextCarriesItsSharedPiecesInPlaceOfThePlaceholders) {
    // Both hook scripts parse stdin and can print prompt context, so each must embed the
    // runtime-helper variable name, the hookSpecificOutput answer and readInput.
    for (const std::string* text : {&claude_hook_script_text(), &agent_hook_script_text()}) {
        EXPECT_NE(text->find("MIVORA_RUNTIME_HELPER"), std::string::npos);
        EXPECT_NE(text->find("hookSpecificOutput"), std::string::npos);
        EXPECT_NE(text->find("function readInput()"), std::string::npos);
    }
    for (const std::string* text : {&claude_hook_script_text(), &agent_hook_script_text(),
                                     &opencode_status_plugin_text(), &pi_status_extension_text()}) {
        EXPECT_EQ(text->find("/* MIVORA_"), std::string::npos);
        EXPECT_NE(text->find("function postHookRecord("), std::string::npos);
    }
    // Equal addresses show the function hands back a reference to one stored string rather than
    // building a new one on each call.
    EXPECT_EQ(&agent_hook_script_text(), &agent_hook_script_text());  // built once
    // The pi extension must open with its marker followed by a newline, so the marker is a whole
    // first line.
    EXPECT_TRUE(pi_status_extension_text().starts_with(std::string(kPiStatusExtensionMarker) + "\n"));
    EXPECT_NE(opencode_status_plugin_text().find("export const MivoraStatusPlugin"), std::string::npos);
    // The statusline script must mention the usage file name it works with.
    EXPECT_NE(antigravity_statusline_script_text().find(kAntigravityUsageFileName), std::string::npos);
}

// HookScriptHome gives the test a temporary HOME, so the installed path is fully predictable.
TEST(HookScriptTexts, EnsureAgentHookScriptWritesTheScriptOnceAndRepairsAChangedCopy) {
    HookScriptHome home;
    auto path = ensure_agent_hook_script();
    ASSERT_TRUE(path) << path.error();
    // The script lives at HOME/.mivora/agent-hooks/mivora-agent-hook.cjs.
    EXPECT_EQ(*path, home.home() / ".mivora" / "agent-hooks" / "mivora-agent-hook.cjs");
    EXPECT_EQ(testing::file_text(*path), agent_hook_script_text());

    // In place: an unchanged script keeps its time, a changed one is written back.
    const auto old_time = std::filesystem::file_time_type::clock::now() - 1h;
    std::filesystem::last_write_time(*path, old_time);
    ASSERT_TRUE(ensure_agent_hook_script());
    // The untouched time proves an unchanged copy is left alone rather than rewritten.
    EXPECT_EQ(std::filesystem::last_write_time(*path), old_time);
    // A stale body stands in for an outdated install; the next call must restore the exact text.
    testing::write_text(*path, "// an older script\n");
    ASSERT_TRUE(ensure_agent_hook_script());
    EXPECT_EQ(testing::file_text(*path), agent_hook_script_text());

    // A file where the folder should be.
    std::filesystem::remove_all(home.home() / ".mivora");
    // A regular file named .mivora blocks creation of the folder, so the function must return an
    // error rather than throw.
    testing::write_text(home.home() / ".mivora", "");
    auto blocked = ensure_agent_hook_script();
    ASSERT_FALSE(blocked);
    // The error text must begin with the fixed prefix used when the hook folder cannot be created.
    EXPECT_TRUE(blocked.error().starts_with("创建 Agent Hook 目录失败: ")) << blocked.error();
}

// node --check parses each installed file without running it, so exit 0 means all five artifacts
// are valid syntax.
TEST(HookScriptTexts, EveryScriptIsValidForNode) {
    HookScriptHome home;
    MIVORA_REQUIRE_NODE(home);
    for (const auto& script : {home.agent_hook_script(), home.claude_hook_script(), home.statusline_script(),
                               home.opencode_plugin(), home.pi_extension()}) {
        // Empty stdin and no variables are enough, because --check never executes the script.
        auto run = home.run({"--check", script.string()}, "", {});
        EXPECT_EQ(run.exit_code, 0) << script << "\n" << run.err;
    }
}

// One hook script written into the temporary HOME, run with an agent's arguments and input.
template <std::filesystem::path (HookScriptHome::*install)()>
class InstalledScript : public ::testing::Test {
protected:
    // Skips before installing when node is missing; otherwise it calls the member-function pointer
    // on home_ to write the chosen script and keep its path.
    void SetUp() override {
        if (!home_.has_node()) GTEST_SKIP() << "node is not installed";
        script_ = (home_.*install)();
    }
    // Puts the script path in front, so callers pass only what the agent would pass after it;
    // input is serialized with dump() and sent as stdin.
    testing::NodeRun run(std::vector<std::string> args, const json& input,
                         std::map<std::string, std::string> vars) const {
        args.insert(args.begin(), script_.string());
        return home_.run(args, input.dump(), vars);
    }
    // One run in a terminal: exit 0, `answer` printed, and one record with the expected state and
    // event type posted (nothing at all without one).
    void expect_report(const std::vector<std::string>& args, const json& input, const std::optional<Expected>& expected,
                       const std::string& answer, const std::string& label) const {
        // A fresh endpoint per call keeps records from one case out of the next.
        RecordingEndpoint endpoint(kToken);
        // terminal_env supplies the variables a terminal session sets; later tests show these
        // include the port, the token, the session id and the project path.
        auto result = run(args, input, HookScriptHome::terminal_env(endpoint));
        EXPECT_EQ(result.exit_code, 0) << label << result.err;
        EXPECT_EQ(result.out, answer) << label;
        auto records = endpoint.records();
        // With no expectation, the raw requests() list must be empty, so even a post the endpoint
        // refused would fail the case.
        if (!expected) {
            EXPECT_TRUE(endpoint.requests().empty()) << label;
            return;
        }
        // The ASSERT ends only this helper call, and it guards the records[0] reads that follow.
        ASSERT_EQ(records.size(), 1u) << label;
        EXPECT_EQ(records[0]["state"], expected->state) << label;
        EXPECT_EQ(records[0]["event_type"], expected->event_type) << label;
    }

    // Each fixture instance owns its own temporary HOME, so installs never collide between tests.
    HookScriptHome home_;
    // Set in SetUp; run always puts it first in node's arguments.
    std::filesystem::path script_;
};

// ---- the Claude hook script --------------------------------------------------------------------

using ClaudeHookScript = InstalledScript<&HookScriptHome::claude_hook_script>;

TEST_F(ClaudeHookScript, EachHookNamePostsItsStateAndEventType) {
    struct Case {
        std::vector<std::string> args;
        json input;
        std::optional<Expected> expected;
    };
    // The first argument names the hook. With no argument the script behaves like Stop, and
    // "pretooluse" shows case is ignored, while "Pre_Tool_Use" posts nothing, so underscores are
    // not stripped. A StopFailure or SessionEnd carrying agent_id comes from a sub-agent and posts
    // nothing, and Notification has no mapping.
    const Case cases[] = {
        {{"SessionStart"}, json::object(), Expected{"waiting", "session_start"}},
        {{"UserPromptSubmit"}, {{"prompt", "hello"}}, Expected{"running", "user_prompt_submit"}},
        {{}, json::object(), Expected{"completed", "assistant_complete"}},
        {{"Stop"}, json::object(), Expected{"completed", "assistant_complete"}},
        {{"SubagentStart"}, {{"agent_id", "a1"}}, Expected{"running", "subagent_start"}},
        {{"SubagentStop"}, {{"agent_id", "a1"}}, Expected{"running", "subagent_stop"}},
        {{"PermissionRequest"}, json::object(), Expected{"waiting", "permission_request"}},
        {{"PreToolUse"}, json::object(), Expected{"running", "pre_tool_use"}},
        {{"pretooluse"}, json::object(), Expected{"running", "pre_tool_use"}},
        {{"PostToolUse"}, json::object(), Expected{"running", "post_tool_use"}},
        {{"PostToolUseFailure"}, json::object(), Expected{"running", "post_tool_use_failure"}},
        {{"PermissionDenied"}, json::object(), Expected{"running", "permission_denied"}},
        {{"StopFailure"}, json::object(), Expected{"error", "process_error"}},
        {{"Elicitation"}, json::object(), Expected{"waiting", "waiting_input"}},
        {{"ElicitationResult"}, json::object(), Expected{"running", "working"}},
        {{"SessionEnd"}, json::object(), Expected{"waiting", "session_end"}},
        // A sub-agent's failure or end is not the session's.
        {{"StopFailure"}, {{"agent_id", "a1"}}, std::nullopt},
        {{"SessionEnd"}, {{"agent_id", "a1"}}, std::nullopt},
        {{"Notification"}, json::object(), std::nullopt},
        {{"Pre_Tool_Use"}, json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty argument list gets a readable label instead of indexing into nothing.
        const std::string label = c.args.empty() ? "(no argument)" : c.args[0];
        // The Claude script prints nothing for any of these hooks, hence the empty answer.
        expect_report(c.args, c.input, c.expected, "", label);
    }
}

TEST_F(ClaudeHookScript, TheRecordCarriesTheSessionAndOnlyDigestsOfTheToolCall) {
    RecordingEndpoint endpoint(kToken);
    // The command holds the word "secret", so the body check below proves the raw tool input is
    // never sent.
    const json tool_input = {{"command", "rm -rf /tmp/secret"}};
    // Taken before the run, so created_at must fall between this and a reading taken after it.
    const std::int64_t before = now_unix_ms();
    auto result = run({"PreToolUse"},
                      {{"tool_name", "Bash"}, {"tool_input", tool_input}, {"tool_use_id", "toolu_01"},
                       {"agent_id", "sub-1"}, {"agent_type", "explorer"}},
                      HookScriptHome::terminal_env(endpoint));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(endpoint.requests().size(), 1u);
    const auto request = endpoint.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/internal/session-events");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // content-length must equal the byte size of the body actually received.
    EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.body.find("secret"), std::string::npos);

    const json record = endpoint.records().at(0);
    // The Claude record has exactly these eleven members, including version and session_name.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"version", "agent", "state", "event_type", "event_id",
                                                         "session_id", "project_path", "session_name", "source",
                                                         "created_at", "payload"}));
    EXPECT_EQ(record["version"], "1.0");
    EXPECT_EQ(record["agent"], "claude");
    // session_id and project_path come from terminal_env, and session_name repeats the session id.
    EXPECT_EQ(record["session_id"], "s1");
    EXPECT_EQ(record["session_name"], "s1");
    EXPECT_EQ(record["project_path"], "/work/project");
    EXPECT_EQ(record["source"], "hook");
    ASSERT_TRUE(record["created_at"].is_number_integer());
    EXPECT_GE(record["created_at"].get<std::int64_t>(), before);
    EXPECT_LE(record["created_at"].get<std::int64_t>(), now_unix_ms());
    // The event id is "claude:" plus the session, the lowercased hook name and a 36-character
    // hex-and-dash suffix shaped like a UUID.
    EXPECT_TRUE(std::regex_match(record["event_id"].get<std::string>(),
                                 std::regex("claude:s1:pretooluse:[0-9a-f-]{36}")))
        << record["event_id"];

    // Only the tool-use id and three correlation fields leave the machine; both fingerprints are
    // digests keyed by kToken.
    const json payload = record["payload"];
    EXPECT_EQ(keys_of(payload),
              (std::vector<std::string>{"toolUseId", "toolFingerprint", "actorFingerprint", "hasExplicitActor"}));
    EXPECT_EQ(payload["toolUseId"], "toolu_01");
    // The tool fingerprint covers agent id, agent type, tool name and the full tool input, all
    // under camel-case keys.
    EXPECT_EQ(payload["toolFingerprint"],
              expected_digest(kToken, {{"agentId", "sub-1"}, {"agentType", "explorer"}, {"toolName", "Bash"},
                                       {"toolInput", tool_input}}));
    // The actor fingerprint covers only agent id and agent type, so calls by the same sub-agent
    // share it.
    EXPECT_EQ(payload["actorFingerprint"], expected_digest(kToken, {{"agentId", "sub-1"}, {"agentType", "explorer"}}));
    EXPECT_EQ(payload["hasExplicitActor"], true);
}

TEST_F(ClaudeHookScript, CorrelationFollowsTheHookAndTheInput) {
    const auto digest = [](const json& value) { return expected_digest(kToken, value); };
    // For the main agent with no tool input, the digest is taken over empty agent strings and a
    // null toolInput.
    const json tool_of_main = {{"agentId", ""}, {"agentType", ""}, {"toolName", "Read"}, {"toolInput", nullptr}};
    struct Case {
        const char* name;
        std::string hook;
        json input;
        json payload;
    };
    // A 257-character id or an id with a space is dropped, but the fingerprint stays. Main-agent
    // calls carry no actorFingerprint, and SubagentStop with only agent_type gets an actor digest
    // with an empty agentId. Stop, a prompt, and a tool_name that is not a string all give an
    // empty payload.
    const Case cases[] = {
        {"tool call of the main agent, no tool input", "PostToolUse", {{"tool_name", "Read"}, {"tool_use_id", "t-1"}},
         {{"toolUseId", "t-1"}, {"toolFingerprint", digest(tool_of_main)}, {"hasExplicitActor", false}}},
        {"tool-use id of 257 characters", "PreToolUse", {{"tool_name", "Read"}, {"tool_use_id", std::string(257, 'a')}},
         {{"toolFingerprint", digest(tool_of_main)}, {"hasExplicitActor", false}}},
        {"tool-use id with a space", "PermissionRequest", {{"tool_name", "Read"}, {"tool_use_id", "a b"}},
         {{"toolFingerprint", digest(tool_of_main)}, {"hasExplicitActor", false}}},
        {"sub-agent stop names its actor", "SubagentStop", {{"agent_type", "explorer"}},
         {{"actorFingerprint", digest({{"agentId", ""}, {"agentType", "explorer"}})}, {"hasExplicitActor", true}}},
        {"stop without an actor", "Stop", {{"tool_name", "Read"}}, json::object()},
        {"a prompt has no tool context", "UserPromptSubmit", {{"tool_name", "Read"}, {"agent_id", "x"}}, json::object()},
        {"tool name that is not text", "PreToolUse", {{"tool_name", 5}}, json::object()},
    };
    for (const auto& c : cases) {
        RecordingEndpoint endpoint(kToken);
        auto result = run({c.hook}, c.input, HookScriptHome::terminal_env(endpoint));
        ASSERT_EQ(result.exit_code, 0) << c.name;
        auto records = endpoint.records();
        ASSERT_EQ(records.size(), 1u) << c.name;
        // The whole payload is compared, so any extra member fails the case.
        EXPECT_EQ(records[0]["payload"], c.payload) << c.name;
    }
}

TEST_F(ClaudeHookScript, WithoutTheTerminalItPostsNothingAndWithoutASessionItStillReports) {
    RecordingEndpoint endpoint(kToken);
    auto vars = HookScriptHome::terminal_env(endpoint);
    // Removing either the port or the token ends the run with exit 0, no output and no post.
    for (const char* missing : {"MIVORA_INGEST_PORT", "MIVORA_INGEST_TOKEN"}) {
        auto without = vars;
        without.erase(missing);
        auto result = run({"Stop"}, json::object(), without);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(endpoint.requests().empty());

    // Without a session id or project path the script still posts, with an empty session id.
    vars.erase("MIVORA_SESSION_ID");
    vars.erase("MIVORA_PROJECT_PATH");
    ASSERT_EQ(run({"Stop"}, json::object(), vars).exit_code, 0);
    auto records = endpoint.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["session_id"], "");
    // The project path falls back to node's working folder, which the runner sets to the temporary
    // HOME.
    EXPECT_EQ(records[0]["project_path"], home_.home().string());  // the current folder
    // The empty session leaves an empty segment, so the id reads "claude::stop:".
    EXPECT_TRUE(records[0]["event_id"].get<std::string>().starts_with("claude::stop:"));
}

// ---- the shared agent hook script --------------------------------------------------------------

using AgentHookScript = InstalledScript<&HookScriptHome::agent_hook_script>;

TEST_F(AgentHookScript, EachAgentsEventsPostTheirStateAndEventType) {
    // The two fixed answer lines Antigravity receives: injectSteps for PreInvocation and other
    // events, decision for Stop.
    const std::string idle = R"({"injectSteps":[]})"
                             "\n";
    const std::string decided = R"({"decision":""})"
                                "\n";
    struct Case {
        std::vector<std::string> args;
        json input;
        std::optional<Expected> expected;
        // Defaults to no output, which is what every non-Antigravity agent here prints.
        std::string answer = "";
    };
    // The first argument picks the agent, case-insensitively, and the second the event; with no
    // arguments the agent is claude and the event comes from hook_event_name. Qoder reads the
    // event from four input names, the first non-empty one winning. A compact SessionStart becomes
    // working. An Antigravity Stop maps error, termination reasons or fullyIdle false (only the
    // boolean) to its state. Gemini posts nothing.
    const Case cases[] = {
        {{"codex", "UserPromptSubmit"}, json::object(), Expected{"running", "user_prompt_submit"}},
        {{"codex", "PreToolUse"}, json::object(), Expected{"running", "pre_tool_use"}},
        {{"codex", "PermissionRequest"}, json::object(), Expected{"waiting", "permission_request"}},
        {{"codex", "PostToolUse"}, json::object(), Expected{"running", "post_tool_use"}},
        {{"codex", "Stop"}, json::object(), Expected{"completed", "assistant_complete"}},
        {{"codex", "SessionStart"}, json::object(), std::nullopt},
        {{"codex", "PermissionDenied"}, json::object(), std::nullopt},
        {{"Codex", "Stop"}, json::object(), Expected{"completed", "assistant_complete"}},
        {{}, {{"hook_event_name", "pre_tool_use"}}, Expected{"running", "pre_tool_use"}},  // claude by default
        {{"claude", "StopFailure"}, json::object(), std::nullopt},
        // Qoder names the event in its input; every spelling normalises to the same word.
        {{"qoder"}, {{"hook_event_name", "PreToolUse"}}, Expected{"running", "pre_tool_use"}},
        {{"qoder"}, {{"hookEventName", "pre-tool-use"}}, Expected{"running", "pre_tool_use"}},
        {{"qoder"}, {{"event_name", "Pre Tool Use"}}, Expected{"running", "pre_tool_use"}},
        {{"qoder"}, {{"eventName", "pre_tool_use"}}, Expected{"running", "pre_tool_use"}},
        {{"qoder"}, {{"hook_event_name", ""}, {"eventName", "Stop"}}, Expected{"completed", "assistant_complete"}},
        {{"qoder", "SessionStart"}, json::object(), Expected{"waiting", "session_start"}},
        {{"qoder", "SessionStart"}, {{"source", "Compact"}}, Expected{"running", "working"}},
        {{"qoder", "PermissionDenied"}, json::object(), Expected{"running", "permission_denied"}},
        {{"qoder", "PostToolUseFailure"}, json::object(), Expected{"running", "post_tool_use_failure"}},
        {{"qoder", "Elicitation"}, json::object(), Expected{"waiting", "waiting_input"}},
        {{"qoder", "ElicitationResult"}, json::object(), Expected{"running", "working"}},
        {{"qoder", "StopFailure"}, json::object(), Expected{"error", "process_error"}},
        {{"qoder"}, json::object(), std::nullopt},
        // Antigravity always gets its answer line.
        {{"antigravity", "PreInvocation"}, json::object(), Expected{"running", "working"}, idle},
        {{"antigravity", "Stop"}, json::object(), Expected{"completed", "assistant_complete"}, decided},
        {{"antigravity", "Stop"}, {{"error", "boom"}}, Expected{"error", "process_error"}, decided},
        {{"antigravity", "Stop"}, {{"terminationReason", "Max_Steps_Exceeded"}}, Expected{"error", "process_error"},
         decided},
        {{"antigravity", "Stop"}, {{"terminationReason", "ERROR"}}, Expected{"error", "process_error"}, decided},
        {{"antigravity", "Stop"}, {{"fullyIdle", false}}, Expected{"running", "working"}, decided},
        {{"antigravity", "Stop"}, {{"fullyIdle", "false"}}, Expected{"completed", "assistant_complete"}, decided},
        {{"antigravity", "PreToolUse"}, json::object(), std::nullopt, idle},
        {{"gemini", "Stop"}, json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        std::string label;
        // The label joins the arguments and the dumped input, so a failure points at its case.
        for (const auto& a : c.args) label += a + " ";
        label += c.input.dump();
        expect_report(c.args, c.input, c.expected, c.answer, label);
    }
}

TEST_F(AgentHookScript, TheRecordCarriesTheProviderSessionAndDigestsOfTheToolCall) {
    RecordingEndpoint endpoint(kToken);
    // The command names id_rsa, and the check below proves the raw tool input stays out of the
    // body.
    const json tool_input = {{"command", "cat ~/.ssh/id_rsa"}};
    auto result = run({"codex", "PreToolUse"},
                      {{"session_id", "0199a1b2-c3d4-7e5f"}, {"tool_name", "shell"}, {"tool_input", tool_input},
                       {"call_id", "call_abc"}, {"turn_id", "turn-7"}},
                      HookScriptHome::terminal_env(endpoint));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(endpoint.requests()[0].body.find("id_rsa"), std::string::npos);
    const json record = endpoint.records().at(0);
    // The shared script's record has ten members: no version or session_name, but
    // provider_session_id taken from the input's session_id.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"agent", "state", "event_type", "event_id", "session_id",
                                                         "project_path", "source", "created_at",
                                                         "provider_session_id", "payload"}));
    EXPECT_EQ(record["agent"], "codex");
    // source is the agent name here, where the Claude script sends "hook".
    EXPECT_EQ(record["source"], "codex");
    EXPECT_EQ(record["session_id"], "s1");
    EXPECT_EQ(record["project_path"], "/work/project");
    EXPECT_EQ(record["provider_session_id"], "0199a1b2-c3d4-7e5f");
    // This id keeps the hook's original spelling and embeds created_at in milliseconds before a
    // further suffix.
    const std::string prefix = "codex:s1:PreToolUse:" + std::to_string(record["created_at"].get<std::int64_t>()) + ":";
    EXPECT_TRUE(record["event_id"].get<std::string>().starts_with(prefix)) << record["event_id"];
    // The digests include the agent name, turn_id becomes actorId with an empty actorType, and
    // call_id becomes toolUseId.
    EXPECT_EQ(record["payload"],
              (json{{"toolUseId", "call_abc"},
                    {"toolFingerprint",
                     expected_digest(kToken, {{"agent", "codex"}, {"toolName", "shell"}, {"toolInput", tool_input}})},
                    {"actorFingerprint",
                     expected_digest(kToken, {{"agent", "codex"}, {"actorId", "turn-7"}, {"actorType", ""}})},
                    {"hasExplicitActor", true}}));
}

TEST_F(AgentHookScript, CorrelationAndProviderSessionFollowTheInput) {
    const auto digest = [](const json& value) { return expected_digest(kToken, value); };
    // Unlike the Claude script, the shared script sends an actor digest even with no actor: qoder
    // with empty id and type.
    const std::string anonymous = digest({{"agent", "qoder"}, {"actorId", ""}, {"actorType", ""}});
    struct Case {
        const char* name;
        std::string event;
        json input;
        json payload;
        std::optional<std::string> provider_session;
    };
    // camelCase members are read, and a missing tool input is digested as an empty object. A
    // callID with a space is dropped. Of provider ids, eight characters ("abcdefgh") are kept,
    // while seven characters or an underscore are not. The first non-empty provider id wins, and
    // Stop carries no tool context.
    const Case cases[] = {
        {"camel-case members, no actor: the actor digest still goes", "PostToolUse",
         {{"toolName", "Edit"}, {"toolInput", {{"path", "a"}}}, {"toolUseId", "t.1"}, {"sessionId", "abcdefgh"}},
         {{"toolUseId", "t.1"},
          {"toolFingerprint", digest({{"agent", "qoder"}, {"toolName", "Edit"}, {"toolInput", {{"path", "a"}}}})},
          {"actorFingerprint", anonymous},
          {"hasExplicitActor", false}},
         "abcdefgh"},
        {"no tool input: an empty object", "PermissionDenied", {{"tool_name", "Edit"}, {"agentType", "reviewer"}},
         {{"toolFingerprint", digest({{"agent", "qoder"}, {"toolName", "Edit"}, {"toolInput", json::object()}})},
          {"actorFingerprint", digest({{"agent", "qoder"}, {"actorId", ""}, {"actorType", "reviewer"}})},
          {"hasExplicitActor", true}},
         std::nullopt},
        {"tool-use id with a space, provider id of seven characters", "PreToolUse",
         {{"tool_name", "Edit"}, {"callID", "a b"}, {"conversationId", "abcdefg"}},
         {{"toolFingerprint", digest({{"agent", "qoder"}, {"toolName", "Edit"}, {"toolInput", json::object()}})},
          {"actorFingerprint", anonymous},
          {"hasExplicitActor", false}},
         std::nullopt},
        {"provider id with an underscore", "Stop", {{"session_id", "abc_defgh"}}, json::object(), std::nullopt},
        {"first non-empty provider id", "Stop", {{"session_id", ""}, {"conversationId", "conv-12345678"}},
         json::object(), "conv-12345678"},
        {"tool context only for tool events", "Stop", {{"tool_name", "Edit"}}, json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingEndpoint endpoint(kToken);
        // Every case runs as qoder, so only the event and the input vary.
        auto result = run({"qoder", c.event}, c.input, HookScriptHome::terminal_env(endpoint));
        ASSERT_EQ(result.exit_code, 0) << c.name;
        auto records = endpoint.records();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0]["payload"], c.payload) << c.name;
        if (c.provider_session) {
            EXPECT_EQ(records[0]["provider_session_id"], *c.provider_session) << c.name;
        } else {
            // A rejected or missing provider id leaves the member out entirely rather than sending
            // it empty.
            EXPECT_FALSE(records[0].contains("provider_session_id")) << c.name;
        }
    }
}

TEST_F(AgentHookScript, TwoEventsOfOneSessionInTheSameMillisecondKeepApartIds) {
    // The clock stands still: both runs see the same millisecond.
    const auto clock = home_.put(home_.home() / "still-clock.cjs", "Date.now = () => 1700000000000;\n");
    RecordingEndpoint endpoint(kToken);
    for (int i = 0; i < 2; ++i) {
        // --require must come before the script path so the clock is replaced before the script
        // runs.
        auto result = home_.run({"--require", clock.string(), script_.string(), "codex", "PreToolUse"},
                                R"({"tool_name":"shell"})", HookScriptHome::terminal_env(endpoint));
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    auto records = endpoint.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["created_at"], 1700000000000);
    EXPECT_EQ(records[1]["created_at"], 1700000000000);
    EXPECT_NE(records[0]["event_id"], records[1]["event_id"]);
    for (const auto& record : records)
        EXPECT_TRUE(record["event_id"].get<std::string>().starts_with("codex:s1:PreToolUse:1700000000000:"));
}

TEST_F(AgentHookScript, AntigravityStartsItThroughItsInlineLoaderAndGetsItsAnswerWithoutATerminal) {
    // The command Antigravity runs: the script's path travels hex-encoded and is put in front of the
    // arguments before the script is loaded.
    std::string hex;
    // Each byte of the path becomes two lowercase hex digits, for example '/' (0x2f) becomes "2f".
    for (unsigned char c : script_.string()) hex += fmt::format("{:02x}", c);
    // The loader inserts the decoded path as argv[1], so the script sees the same argv as a direct
    // launch, and then requires it.
    const std::string loader = "process.argv.splice(1,0,Buffer.from('" + hex +
                               "','hex').toString());require(process.argv[1])/*mivora-agent-hook.cjs*/";
    RecordingEndpoint endpoint(kToken);
    // A lowercase "error" termination reason still gives the error state.
    auto result = home_.run({"-e", loader, "antigravity", "Stop"}, R"({"terminationReason":"error"})",
                            HookScriptHome::terminal_env(endpoint));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{\"decision\":\"\"}\n");
    auto records = endpoint.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["agent"], "antigravity");
    EXPECT_EQ(records[0]["state"], "error");

    for (const char* event : {"Stop", "PreInvocation"}) {
        // With no variables and input that is not JSON, the script still prints the answer for
        // each event, and it posts nothing.
        auto bare = home_.run({"-e", loader, "antigravity", event}, "not json", {});
        EXPECT_EQ(bare.exit_code, 0);
        EXPECT_EQ(bare.out, std::string(event) == "Stop" ? "{\"decision\":\"\"}\n" : "{\"injectSteps\":[]}\n");
    }
    // Only the first run reached the endpoint.
    EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST_F(AgentHookScript, TheSharedScriptNeedsTheTerminalsSession) {
    RecordingEndpoint endpoint(kToken);
    // Unlike the Claude script, the shared script also posts nothing without a session id: each of
    // the three missing names suppresses the post.
    for (const char* missing : {"MIVORA_INGEST_PORT", "MIVORA_INGEST_TOKEN", "MIVORA_SESSION_ID"}) {
        auto vars = HookScriptHome::terminal_env(endpoint);
        vars.erase(missing);
        auto result = run({"codex", "Stop"}, json::object(), vars);
        EXPECT_EQ(result.exit_code, 0) << missing;
        EXPECT_EQ(result.out, "") << missing;
    }
    EXPECT_TRUE(endpoint.requests().empty());
}

// ---- failures never reach the agent ------------------------------------------------------------

TEST(HookScriptFailures, AnUnreachableRefusingOrSlowEndpointEndsTheScriptWithExitZeroInTime) {
    HookScriptHome home;
    MIVORA_REQUIRE_NODE(home);
    const auto claude = home.claude_hook_script();
    const auto shared = home.agent_hook_script();
    struct Script {
        const char* name;
        std::vector<std::string> args;
        std::string answer;
    };
    // Antigravity must still print its answer line even when the post fails.
    const Script scripts[] = {
        {"claude", {claude.string(), "PreToolUse"}, ""},
        {"codex", {shared.string(), "codex", "PreToolUse"}, ""},
        {"antigravity", {shared.string(), "antigravity", "PreInvocation"}, "{\"injectSteps\":[]}\n"},
    };
    RecordingEndpoint refusing(kToken);
    // The slow endpoint holds each request for 8 s, longer than the 5 s bound below, so the script
    // has to abandon the post.
    RecordingEndpoint slow(kToken, 8s);
    struct Endpoint {
        const char* name;
        std::uint16_t port;
        std::string token;
    };
    // Four failures: a closed port, a wrong token, a slow reply, and a port of 0 that is sent as
    // the non-numeric "none".
    const Endpoint endpoints[] = {
        {"down", testing::closed_port(), kToken},
        {"wrong token", refusing.port(), std::string(64, '0')},
        {"slow", slow.port(), kToken},
        {"not a port", 0, kToken},
    };
    for (const auto& endpoint : endpoints) {
        for (const auto& script : scripts) {
            const std::string label = std::string(endpoint.name) + " / " + script.name;
            std::map<std::string, std::string> vars = {
                {"MIVORA_INGEST_PORT", endpoint.port ? std::to_string(endpoint.port) : "none"},
                {"MIVORA_INGEST_TOKEN", endpoint.token},
                {"MIVORA_SESSION_ID", "s1"}};
            // The token-checking endpoint is the "refusing" one, reached here with a 64-zero
            // token.
            auto result = home.run(script.args, R"({"tool_name":"shell"})", vars);
            EXPECT_EQ(result.exit_code, 0) << label << result.err;
            EXPECT_EQ(result.out, script.answer) << label;
            // The post gives up after 1200 ms; node's own start is the rest.
            EXPECT_LT(result.elapsed, 5s) << label;
        }
    }
    // The wrong-token endpoint receives one request from each of the three scripts but records
    // none of them; the slow one also sees three requests before they time out.
    EXPECT_EQ(refusing.requests().size(), 3u);
    EXPECT_TRUE(refusing.records().empty());  // every one of them refused
    EXPECT_EQ(slow.requests().size(), 3u);
}

TEST(HookScriptFailures, UnreadableInputCountsAsAnEmptyObject) {
    HookScriptHome home;
    MIVORA_REQUIRE_NODE(home);
    RecordingEndpoint endpoint(kToken);
    const auto claude = home.claude_hook_script();
    const auto shared = home.agent_hook_script();
    // Empty, malformed, array, null and invalid UTF-8 input all count as {}. Two scripts run for
    // each of the five inputs, giving ten completed records with empty payloads.
    for (const std::string input : {"", "{not json", "[1,2]", "null", "\xff\xfe"}) {
        EXPECT_EQ(home.run({claude.string(), "Stop"}, input, HookScriptHome::terminal_env(endpoint)).exit_code, 0);
        EXPECT_EQ(home.run({shared.string(), "codex", "Stop"}, input, HookScriptHome::terminal_env(endpoint)).exit_code,
                  0);
    }
    auto records = endpoint.records();
    ASSERT_EQ(records.size(), 10u);
    for (const auto& record : records) {
        EXPECT_EQ(record["state"], "completed");
        EXPECT_EQ(record["payload"], json::object());
    }
}

// ---- the runtime context of a prompt ----------------------------------------------------------

TEST(HookScriptRuntimeContext, ClaudeAndCodexPromptsPrintTheHelpersContextAndStillPost) {
    HookScriptHome home;
    MIVORA_REQUIRE_NODE(home);
    const auto claude = home.claude_hook_script();
    const auto shared = home.agent_hook_script();
    // The helper's getContext receives the prompt, and its text field becomes additionalContext in
    // the printed answer.
    const auto helper = home.put(home.home() / "helper" / "runtime-context.cjs",
                                 "exports.guidance = 'Use mivora.';\n"
                                 "exports.getContext = async (options) => ({ guidance: exports.guidance,\n"
                                 "  text: 'Use mivora. Prompt: ' + options.prompt });\n");
    // Three failure helpers: one that returns null, one that throws while loading, and one whose
    // promise never settles; the elapsed check bounds the last.
    const auto silent = home.put(home.home() / "helper" / "silent.cjs", "exports.getContext = async () => null;\n");
    const auto broken = home.put(home.home() / "helper" / "broken.cjs", "throw new Error('no');\n");
    const auto stuck = home.put(home.home() / "helper" / "stuck.cjs", "exports.getContext = () => new Promise(() => {});\n");
    // The prompt's quotes come back escaped inside the JSON answer, under hookEventName
    // UserPromptSubmit.
    const std::string answer =
        R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"Use mivora. Prompt: fix \"it\""}})"
        "\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::filesystem::path> helper;
        std::string out;
    };
    // Only Claude and Codex prompts print context. Qoder, non-prompt hooks, and a missing, silent,
    // throwing or stuck helper all print nothing.
    const Case cases[] = {
        {"claude", {claude.string(), "UserPromptSubmit"}, helper, answer},
        {"codex", {shared.string(), "codex", "UserPromptSubmit"}, helper, answer},
        {"qoder gets none", {shared.string(), "qoder", "UserPromptSubmit"}, helper, ""},
        {"only prompts", {claude.string(), "PreToolUse"}, helper, ""},
        {"no helper", {claude.string(), "UserPromptSubmit"}, std::nullopt, ""},
        {"no context", {shared.string(), "codex", "UserPromptSubmit"}, silent, ""},
        {"a helper that throws", {claude.string(), "UserPromptSubmit"}, broken, ""},
        {"a helper that never answers", {shared.string(), "codex", "UserPromptSubmit"}, stuck, ""},
        {"a missing helper", {claude.string(), "UserPromptSubmit"}, home.home() / "nowhere.cjs", ""},
    };
    for (const auto& c : cases) {
        RecordingEndpoint endpoint(kToken);
        auto vars = HookScriptHome::terminal_env(endpoint);
        // The helper path is passed only when the case names one; the "no helper" case leaves the
        // variable unset.
        if (c.helper) vars["MIVORA_RUNTIME_HELPER"] = c.helper->string();
        auto result = home.run(c.args, R"({"prompt":"fix \"it\""})", vars);
        EXPECT_EQ(result.exit_code, 0) << c.name << result.err;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_LT(result.elapsed, 5s) << c.name;
        // Whatever the helper does, each run still posts exactly one record.
        EXPECT_EQ(endpoint.records().size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace mivora
