// The commands that the installer writes, run as the agents run them (/bin/sh -c) with the real
// node and the real scripts, under home folders whose names sh would otherwise split or expand:
// each reaches the loopback endpoint as its agent, and the status line writes its quota snapshot.
#include <gtest/gtest.h>

#include "agents/hook_install/agent_hook_install.hpp"
#include "agents/hook_install/install_home.hpp"
#include "agents/hook_scripts/hook_script_runner.hpp"

namespace mivora {
namespace {

using testing::InstallHome;
using testing::RecordingEndpoint;
using testing::run_through_sh;

const std::string kToken(64, 'a');

// The command of an event's first entry: a group's first hook, or (Antigravity) the entry itself.
std::string first_command(const json& entries) {
    const json& first = entries.at(0);
    return (first.contains("hooks") ? first.at("hooks").at(0) : first).at("command").get<std::string>();
}

TEST(InstalledHookCommands, ShRunsEachAsItsAgentWhateverTheHomeFolderIsCalled) {
    if (!platform::resolve_program("node", std::getenv("PATH") ? std::getenv("PATH") : ""))
        GTEST_SKIP() << "node is not installed";
    for (const std::string name : {"my home", "it's \"odd\" $HOME `id` back\\slash (1); é"}) {
        SCOPED_TRACE(name);
        InstallHome home(name);
        for (const char* agent : {"codex", "qoder", "antigravity"}) ASSERT_TRUE(install_agent_status_hook(agent));

        RecordingEndpoint endpoint(kToken);
        const auto vars = testing::HookScriptHome::terminal_env(endpoint);
        struct Case {
            std::string command;
            std::string input;
            std::string agent, state, event_type;
        };
        const std::string stop = R"({"hook_event_name":"Stop","session_id":"0b5e6d8a-provider"})";
        const Case cases[] = {
            {first_command(home.json_of(".codex/hooks.json")["hooks"]["Stop"]), stop, "codex", "completed",
             "assistant_complete"},
            {first_command(home.json_of(".qoder-cn/settings.json")["hooks"]["UserPromptSubmit"]),
             R"({"hook_event_name":"UserPromptSubmit"})", "qoder", "running", "user_prompt_submit"},
            {first_command(home.json_of(".gemini/config/hooks.json")["mivora-agent-status"]["PreInvocation"]), "{}",
             "antigravity", "running", "working"},
            {first_command(home.json_of(".gemini/config/hooks.json")["mivora-agent-status"]["Stop"]), "{}", "antigravity",
             "completed", "assistant_complete"},
        };
        for (const auto& c : cases) {
            const auto seen = endpoint.records().size();
            auto run = run_through_sh(c.command, c.input, vars);
            EXPECT_EQ(run.exit_code, 0) << c.command << "\n" << run.err;
            EXPECT_EQ(run.err, "") << c.command;
            const auto records = endpoint.records();
            ASSERT_EQ(records.size(), seen + 1) << c.command << "\n" << run.err;
            EXPECT_EQ(records.back()["agent"], c.agent);
            EXPECT_EQ(records.back()["state"], c.state) << c.agent;
            EXPECT_EQ(records.back()["event_type"], c.event_type) << c.agent;
            EXPECT_EQ(records.back()["session_id"], "s1");
            if (c.agent == "antigravity") {
                // Antigravity waits for the hook's answer.
                EXPECT_NE(run.out.find(c.state == "completed" ? "decision" : "injectSteps"), std::string::npos) << run.out;
            }
        }

        // The status line: its snapshot lands beside the script.
        const auto status_line = home.json_of(".gemini/antigravity-cli/settings.json")["statusLine"]["command"].get<std::string>();
        auto run = run_through_sh(status_line, R"({"quota":{"gemini-5h":{"remaining_fraction":0.5}}})", {});
        EXPECT_EQ(run.exit_code, 0) << status_line << "\n" << run.err;
        EXPECT_EQ(run.err, "") << status_line;
        const json usage = home.json_of(".mivora/agent-hooks/antigravity-usage.json");
        EXPECT_EQ(usage["windows"][0]["id"], "gemini-5h") << usage.dump();
    }
}

}  // namespace
}  // namespace mivora
