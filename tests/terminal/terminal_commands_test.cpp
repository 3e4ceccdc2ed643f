// The terminal commands through the command table: argument checks, refusals, the typed command
// line and the terminal's environment.
#include "terminal/terminal_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "platform/process.hpp"
#include "terminal/pty_spawn.hpp"
#include "terminal/terminal_fixture.hpp"

namespace mivora::testing {
namespace {

// "NAME=value" lines of `env` output printed between two markers.
std::map<std::string, std::string> env_lines(const std::string& text, const std::string& begin, const std::string& end) {
    // Collects every NAME=value line between the two markers into a map, so a name that appears
    // twice keeps its last value; an empty map means a marker was not found.
    std::map<std::string, std::string> vars;
    // Matching the marker followed by a line end finds the printed output line rather than the
    // echoed command, where the marker is followed by a semicolon.
    auto from = text.find(begin + "\r\n");
    // The end marker is searched only after the begin marker; when the begin marker is missing,
    // the search from npos also yields npos, and both cases return the empty map.
    auto to = text.find(end, from);
    if (from == std::string::npos || to == std::string::npos) return vars;
    // The slice still holds the begin marker's own line, which has no '=' and is dropped by the
    // loop.
    std::stringstream in(text.substr(from, to - from));
    for (std::string line; std::getline(in, line);) {
        // Output read back from the terminal ends lines with "\r\n", so the trailing '\r' left by
        // getline is removed before splitting.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        // Splitting at the first '=' keeps any later '=' inside the value, as in PATH-like or URL
        // values.
        if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

// An empty subclass that gives these tests their own name over the fixture's helpers.
class TerminalCommandsTest : public TerminalFixture {};

// Commands that act on a session refuse an unknown id with the session-missing message, even for
// empty input; queries and teardown commands answer null or false instead of failing.
TEST_F(TerminalCommandsTest, UnknownSessionIds) {
    EXPECT_EQ(error("pty_input", {{"sessionId", "ghost"}, {"data", "x"}}), "会话不存在");
    EXPECT_EQ(error("pty_input", {{"sessionId", "ghost"}, {"data", ""}}), "会话不存在");
    EXPECT_EQ(error("pty_resize", {{"sessionId", "ghost"}, {"rows", 10}, {"cols", 10}}), "会话不存在");
    EXPECT_TRUE(ok("pty_get_size", {{"sessionId", "ghost"}}).is_null());
    EXPECT_TRUE(ok("close_pty", {{"sessionId", "ghost"}}).is_null());
    EXPECT_EQ(ok("is_session_active", {{"sessionId", "ghost"}}), false);
    EXPECT_TRUE(ok("cleanup_session_process", {{"sessionId", "ghost"}}).is_null());
}

// Every refusal below must leave the live session as it was: its size unchanged and its shell
// still answering input.
TEST_F(TerminalCommandsTest, RefusedInputAndSizesLeaveTheSessionUnharmed) {
    auto& log = subscribe();
    spawn("live");
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Two kinds of refusal: values that decode as u16 but are out of range (0 rows, 40000 columns)
    // get the range message, while 70000, -1 and 1.5 fail during argument decoding with a message
    // naming the argument.
    const std::vector<Case> cases = {
        {"pty_resize", {{"rows", 0}, {"cols", 80}}, "终端大小超出有效范围"},
        {"pty_resize", {{"rows", 24}, {"cols", 40000}}, "终端大小超出有效范围"},
        {"pty_resize", {{"rows", 70000}, {"cols", 80}},
         "invalid args `rows` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
        {"pty_resize", {{"rows", -1}, {"cols", 80}},
         "invalid args `rows` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
        {"pty_resize", {{"rows", 1.5}, {"cols", 80}},
         "invalid args `rows` for command `pty_resize`: invalid type: floating point `1.5`, expected u16"},
        {"pty_input", {{"data", std::string(kMaxPtyInputBytes + 1, 'a')}}, "pty-input-too-large"},
    };
    for (const auto& c : cases) {
        json args = c.args;
        // The id is added here so each case lists only the argument under test.
        args["sessionId"] = "live";
        // The dump is cut to 60 characters so the oversized input case does not flood the failure
        // message.
        EXPECT_EQ(error(c.command, args), c.error) << c.command << " " << c.args.dump().substr(0, 60);
    }
    // Still 40 rows shows that no refused resize reached the terminal.
    EXPECT_EQ(ok("pty_get_size", {{"sessionId", "live"}})["rows"], 40);
    // The arithmetic expansion means "still-5" can only appear in the shell's output, never in the
    // echo of the typed text.
    type("live", "echo still-$((2+3))\r");
    EXPECT_TRUE(log.wait_for_text("live", "still-5")) << log.text_of("live");
}

// Input of exactly kMaxPtyInputBytes is accepted in a single call and reaches the child whole.
TEST_F(TerminalCommandsTest, TakesInputUpToTheLimitInOneCall) {
    auto& log = subscribe();
    // Raw mode without echo keeps the line discipline from altering or echoing the bytes; head
    // reads exactly the limit, wc prints the count, and WC-2 marks the end.
    spawn("sink", {{"startupCommand", "stty raw -echo; head -c " + std::to_string(kMaxPtyInputBytes) + " | wc -c; echo WC-$((1+1))"}});
    // Waiting for the echoed "stty" and then pausing gives the mode change time to take effect
    // before the large input arrives.
    ASSERT_TRUE(eventually([&] { return log.text_of("sink").find("stty") != std::string::npos; }));
    std::this_thread::sleep_for(200ms);
    ok("pty_input", {{"sessionId", "sink"}, {"data", std::string(kMaxPtyInputBytes, 'a')}});
    // The longer timeout allows for the whole input to pass through the terminal.
    ASSERT_TRUE(log.wait_for_text("sink", "WC-2", 20s));
    // The printed byte count must equal the limit, proving nothing was dropped.
    EXPECT_NE(log.text_of("sink").find(std::to_string(kMaxPtyInputBytes)), std::string::npos) << log.text_of("sink");
}

// Subscription ids must be 1 to 128 characters; unsubscribe and ack with an id other than the
// current one are accepted without effect.
TEST_F(TerminalCommandsTest, OutputSubscriptionIds) {
    EXPECT_EQ(error("pty_output_subscribe", {{"subscriptionId", ""}}), "Invalid PTY output subscription");
    EXPECT_EQ(error("pty_output_subscribe", {{"subscriptionId", std::string(129, 'a')}}), "Invalid PTY output subscription");
    ok("pty_output_subscribe", {{"subscriptionId", std::string(128, 'a')}});
    ok("pty_output_unsubscribe", {{"subscriptionId", "not-the-current-one"}});
    // The mismatched unsubscribe left the subscription in place.
    EXPECT_TRUE(manager->output_subscription("main"));
    ok("pty_output_ack", {{"subscriptionId", "other"}, {"deliveryId", 1}});
    ok("pty_output_unsubscribe", {{"subscriptionId", std::string(128, 'a')}});
    // Only the matching id removes it.
    EXPECT_FALSE(manager->output_subscription("main"));
    // deliveryId decodes as u64, so a negative value fails at decoding.
    EXPECT_EQ(error("pty_output_ack", {{"subscriptionId", "x"}, {"deliveryId", -1}}),
              "invalid args `deliveryId` for command `pty_output_ack`: invalid value: integer `-1`, expected u64");
}

// Spawn refuses an empty path and mistyped optional arguments; runtimeMetadata takes only `label`
// and `kind`.
TEST_F(TerminalCommandsTest, SpawnArguments) {
    EXPECT_EQ(error("spawn_pty", {{"sessionId", "a"}, {"path", ""}}), "项目路径不能为空");
    EXPECT_EQ(error("spawn_pty", {{"sessionId", "a"}, {"path", project}, {"runtimeMetadata", "x"}}),
              "invalid args `runtimeMetadata` for command `spawn_pty`: invalid type: string \"x\", expected struct "
              "RuntimeTerminalMetadata");
    EXPECT_EQ(error("spawn_pty", {{"sessionId", "a"}, {"path", project}, {"runtimeMetadata", {{"label", "l"}, {"kind", "agent"}, {"x", 1}}}}),
              "invalid args `runtimeMetadata` for command `spawn_pty`: unknown field `x`, expected `label` or `kind`");
    EXPECT_EQ(error("spawn_pty", {{"sessionId", "a"}, {"path", project}, {"resume", "yes"}}),
              "invalid args `resume` for command `spawn_pty`: invalid type: string \"yes\", expected a boolean");

    // Only the id and the path: every optional argument absent, a null metadata too.
    ok("spawn_pty", {{"sessionId", "bare"}, {"path", project}, {"runtimeMetadata", nullptr}});
    // A spawn with only the id and path starts a session.
    EXPECT_TRUE(ok("is_session_active", {{"sessionId", "bare"}}).get<bool>());
    auto record = record_of("bare");
    {
        std::lock_guard lock(record->mutex);
        // With no agent or metadata given, the record falls back to "generic-cli" and the Agent
        // kind.
        EXPECT_EQ(record->agent_id, "generic-cli");
        EXPECT_EQ(record->kind, RuntimeTerminalKind::Agent);
    }

    // The label carries a tab, a line break and 300 extra characters to exercise both cleaning and
    // length capping.
    spawn("runner", {{"runtimeMetadata", {{"label", std::string("Dev\tserver\n") + std::string(300, 'x')}, {"kind", "runner"}}}});
    auto runner = record_of("runner");
    // The lock is held to the end of the test while the record's fields are read.
    std::lock_guard runner_lock(runner->mutex);
    EXPECT_EQ(runner->kind, RuntimeTerminalKind::Runner);
    // Control characters are dropped and the label is capped: "Devserver" is 9 characters plus 247
    // of the x's, 256 in all.
    EXPECT_EQ(runner->label, "Devserver" + std::string(247, 'x'));
}

// A custom working directory must be an existing folder inside the project, and only a plain
// terminal may have one.
TEST_F(TerminalCommandsTest, WorkingDirectoryMustLieInTheProjectOfAPlainTerminal) {
    const auto inside = std::filesystem::path(project) / "sub";
    std::filesystem::create_directories(inside);
    std::filesystem::create_directories(project + "-other");
    std::ofstream(std::filesystem::path(project) / "file.txt") << "x";
    struct Case {
        std::string folder;
        std::string agent;
        std::string error;
    };
    // A sibling folder and a regular file inside the project get the same refusal; a missing
    // folder surfaces the OS error; "claude" is refused even for a folder inside the project.
    const std::vector<Case> cases = {
        {project + "-other", "cmd", "终端工作目录必须位于项目内"},
        {(std::filesystem::path(project) / "file.txt").string(), "cmd", "终端工作目录必须位于项目内"},
        {project + "/missing", "cmd", "No such file or directory (os error 2)"},
        {inside.string(), "claude", "自定义工作目录仅支持普通终端"},
    };
    // All cases share the id "w", so the check below confirms that none of them started a session.
    for (const auto& c : cases)
        EXPECT_EQ(error("spawn_pty", {{"sessionId", "w"}, {"path", project}, {"workingDirectory", c.folder}, {"agentId", c.agent}}),
                  c.error)
            << c.folder;
    // A refused spawn leaves no active session behind.
    EXPECT_FALSE(manager->is_session_active("w"));

    auto& log = subscribe();
    spawn("at-root", {{"workingDirectory", project}, {"startupCommand", "pwd"}});
    // "powershell" counts as a plain terminal and may start in a subfolder.
    spawn("in-sub", {{"workingDirectory", inside.string()}, {"agentId", "powershell"}, {"startupCommand", "pwd"}});
    // Matching the path followed by a line end requires the exact folder; the project path alone
    // would also be a prefix of the subfolder's path.
    EXPECT_TRUE(log.wait_for_text("in-sub", inside.string() + "\r\n")) << log.text_of("in-sub");
    EXPECT_TRUE(log.wait_for_text("at-root", project + "\r\n"));
}

// Runner contexts are stored under the project path with backslashes turned to slashes and
// trailing slashes removed, while letter case is kept; a null session id clears the entry.
TEST_F(TerminalCommandsTest, RunnerContextsAreKeyedBySlashForm) {
    ok("set_runtime_runner_context", {{"projectPath", "/Work/App/"}, {"sessionId", "s1"}});
    EXPECT_EQ(manager->runtime_runner_context("/Work/App"), "s1");
    EXPECT_FALSE(manager->runtime_runner_context("/work/app"));  // paths keep their letter case here
    ok("set_runtime_runner_context", {{"projectPath", "\\Work\\App"}, {"sessionId", "s2"}});
    EXPECT_EQ(manager->runtime_runner_context("/Work/App"), "s2");
    ok("set_runtime_runner_context", {{"projectPath", "/Work/App//"}, {"sessionId", nullptr}});
    EXPECT_FALSE(manager->runtime_runner_context("/Work/App"));
}

TEST_F(TerminalCommandsTest, TheClaudeLineIsQuotedAndThePromptIsOneUntypedArgument) {
    write_program("claude",
                  "#!/bin/sh\nprintf 'ARGS:'; for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                  "printf '\\nPROMPT-ENV:%s\\nCLAUDE-END\\n' \"${MIVORA_INITIAL_PROMPT-unset}\"\n");
    auto& log = subscribe();
    // The prompt carries command substitution, both quote kinds, backticks and a backslash, none
    // of which may be interpreted by the shell.
    const std::string prompt = "fix $(touch PWNED) \"q\" 'x' `id` \\ done";
    // With resume set, the session id goes after --resume and the effort goes after --effort.
    ok("spawn_pty", {{"sessionId", "c-1"},
                     {"path", project},
                     {"agentId", "claude"},
                     {"resume", true},
                     {"claudeEffort", "high"},
                     {"initialPrompt", prompt}});
    // No agentId still runs claude; a whitespace-only effort and prompt are dropped, and without
    // resume the id goes after --session-id.
    ok("spawn_pty", {{"sessionId", "c-2"}, {"path", project}, {"skipPermissions", true}, {"claudeEffort", "   "}, {"initialPrompt", "  "}});
    ASSERT_TRUE(log.wait_for_text("c-1", "CLAUDE-END")) << log.text_of("c-1");
    ASSERT_TRUE(log.wait_for_text("c-2", "CLAUDE-END")) << log.text_of("c-2");
    // The prompt arrives as one unchanged argument, and the variable that carried it has been
    // removed before claude ran.
    EXPECT_NE(log.text_of("c-1").find("ARGS:[--effort][high][--resume][c-1][" + prompt + "]\r\nPROMPT-ENV:unset"),
              std::string::npos)
        << log.text_of("c-1");
    // Had the prompt been typed into the shell, its text would appear in the echoed input followed
    // by "\r".
    EXPECT_EQ(log.text_of("c-1").find("touch PWNED\r"), std::string::npos);  // the prompt is never typed
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(project) / "PWNED"));
    EXPECT_NE(log.text_of("c-2").find("ARGS:[--dangerously-skip-permissions][--session-id][c-2]\r\nPROMPT-ENV:unset"),
              std::string::npos)
        << log.text_of("c-2");

    // What cannot be typed safely is refused before anything starts.
    EXPECT_EQ(error("spawn_pty", {{"sessionId", "a\"b"}, {"path", project}}), "无效的会话标识");
    EXPECT_EQ(error("spawn_pty", {{"sessionId", "ok"}, {"path", project}, {"claudeEffort", "high; touch X"}}),
              "无效的 Claude effort 参数");
    EXPECT_FALSE(manager->is_session_active("ok"));
}

// Each case overrides a plain shell's spawn with one bad text and expects its specific refusal.
TEST_F(TerminalCommandsTest, TextsThatWouldReachTheChildAlteredAreRefusedBeforeAnythingStarts) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        json args;  // over a plain shell's spawn: id "t", the project, no typed line
        std::string_view error;
    };
    const std::vector<Case> cases = {
        // The environment would carry the id's line break into MIVORA_SESSION_ID.
        {"id with a line break", {{"sessionId", "t\nMIVORA_X=1"}}, kInvalidTerminalSessionId},
        {"empty id", {{"sessionId", ""}}, kInvalidTerminalSessionId},
        {"id of 129 characters", {{"sessionId", std::string(129, 'a')}}, kInvalidTerminalSessionId},
        // Cut at the NUL, the path would name the project itself.
        {"path with a NUL", {{"path", project + "\0-elsewhere"s}}, kInvalidTerminalProjectPath},
        {"path with a line break", {{"path", project + "\n"}}, kInvalidTerminalProjectPath},
        {"path too long", {{"path", "/" + std::string(kMaxTerminalPathBytes, 'p')}}, kInvalidTerminalProjectPath},
        {"working folder with a NUL", {{"workingDirectory", project + "\0/sub"s}}, kInvalidTerminalWorkingDirectory},
        {"typed line with a line break", {{"startupCommand", "true\nrm -rf x"}}, kInvalidStartupCommand},
        {"typed line with an escape", {{"startupCommand", "echo \x1b[2J"}}, kInvalidStartupCommand},
        {"typed line too long", {{"startupCommand", std::string(kMaxStartupCommandBytes + 1, 'x')}}, kInvalidStartupCommand},
        {"prompt with a NUL", {{"initialPrompt", "a\0b"s}}, kInvalidInitialPrompt},
        {"prompt too long", {{"initialPrompt", std::string(kMaxInitialPromptBytes + 1, 'x')}}, kInvalidInitialPrompt},
        {"agent id with a line break", {{"agentId", "codex\n"}}, kInvalidTerminalAgentId},
    };
    for (const auto& c : cases) {
        // The empty startupCommand means no line is typed, so only the validation under test can
        // fail.
        json args = {{"sessionId", "t"}, {"path", project}, {"agentId", "powershell"}, {"startupCommand", ""}};
        // Case values replace or add keys over the base arguments.
        for (const auto& [key, value] : c.args.items()) args[key] = value;
        EXPECT_EQ(error("spawn_pty", args), c.error) << c.what;
        // No runtime terminal record may exist after a refusal, so every check runs before
        // anything is registered.
        EXPECT_TRUE(manager->runtime_terminals().empty()) << c.what;
    }

    // A prompt keeps its line breaks and tabs; an id of the longest length is taken.
    auto& log = subscribe();
    // The prompt reaches the child through MIVORA_INITIAL_PROMPT with its newline and tab intact;
    // tr maps them to N and T so the result sits on one output line, and the final N is printf's
    // own newline.
    spawn("prompted", {{"agentId", "codex"},
                       {"initialPrompt", "first line\n\tsecond line"},
                       {"startupCommand", "printf '[%s]\\n' \"$MIVORA_INITIAL_PROMPT\" | tr '\\n\\t' 'NT'; echo; echo DONE"}});
    EXPECT_TRUE(log.wait_for_text("prompted", "[first lineNTsecond line]N")) << log.text_of("prompted");
    // 128 characters is the longest accepted id; 129 was refused above.
    spawn(std::string(128, 'i'), {{"startupCommand", "true"}});
    EXPECT_TRUE(manager->is_session_active(std::string(128, 'i')));
}

// Plain words are left unquoted; POSIX closes the quote around an apostrophe and escapes it, fish
// escapes the apostrophe and the backslash inside one quote, and the empty word becomes an empty
// pair of quotes.
TEST(TerminalCommandLine, QuotesWordsForTheShellThatReadsThem) {
    EXPECT_EQ(quote_shell_word("plain-word_1.2/x", ShellSyntax::Posix), "plain-word_1.2/x");
    EXPECT_EQ(quote_shell_word("it's $HOME", ShellSyntax::Posix), "'it'\\''s $HOME'");
    EXPECT_EQ(quote_shell_word("it's a\\b", ShellSyntax::Fish), "'it\\'s a\\\\b'");
    EXPECT_EQ(quote_shell_word("", ShellSyntax::Posix), "''");

    PtySpawnRequest request;
    request.session_id = "s";
    request.initial_prompt = "hi";
    // With a prompt and no startup command, the fish line copies the prompt into a local variable,
    // erases the environment variable, then passes the prompt to claude as one quoted argument.
    EXPECT_EQ(*compose_startup_command(request, ShellSyntax::Fish),
              "set -l __mivora_prompt $MIVORA_INITIAL_PROMPT; set -e MIVORA_INITIAL_PROMPT; claude --session-id s "
              "\"$__mivora_prompt\"");
    // An explicit startup command is returned as given, replacing the composed claude line.
    request.startup_command = "anything; at all";
    EXPECT_EQ(*compose_startup_command(request, ShellSyntax::Posix), "anything; at all");

    // "cmd" maps to /bin/sh with no arguments; other plain agents use SHELL when it is absolute,
    // bash gets "-i", and a relative or missing SHELL falls back to "bash".
    const std::vector<std::string> env = {"SHELL=/bin/bash"};
    EXPECT_EQ(terminal_shell_for("cmd", env).program, "/bin/sh");
    EXPECT_TRUE(terminal_shell_for("cmd", env).args.empty());
    EXPECT_EQ(terminal_shell_for("powershell", env).program, "/bin/bash");
    EXPECT_EQ(terminal_shell_for("bash", env).args, std::vector<std::string>{"-i"});
    EXPECT_EQ(terminal_shell_for("powershell", {"SHELL=relative/zsh"}).program, "bash");
    EXPECT_EQ(terminal_shell_for("powershell", {}).program, "bash");
    // No agent shows "Claude Code", "cmd" shows the shell program's name, "codex" shows "Codex",
    // and any other agent gets the fixed fallback label.
    EXPECT_EQ(terminal_display_name(std::nullopt, terminal_shell_for("cmd", env)), "Claude Code");
    EXPECT_EQ(terminal_display_name(std::string("cmd"), terminal_shell_for("cmd", env)), "sh");
    EXPECT_EQ(terminal_display_name(std::string("codex"), terminal_shell_for("cmd", env)), "Codex");
    EXPECT_EQ(terminal_display_name(std::string("custom"), terminal_shell_for("cmd", env)), "智能体");
}

TEST_F(TerminalCommandsTest, TheTerminalEnvironment) {
    auto& log = subscribe();
    // The arithmetic marker appears as ENV-42 only in output, so the echoed command does not end
    // the capture early.
    spawn("env-1", {{"startupCommand", "echo ENV-BEGIN; env; echo ENV-$((6*7))"}});
    ASSERT_TRUE(log.wait_for_text("env-1", "ENV-42\r\n"));
    auto vars = env_lines(log.text_of("env-1"), "ENV-BEGIN", "ENV-42");
    EXPECT_EQ(vars["TERM"], "xterm-256color");
    EXPECT_EQ(vars["COLORTERM"], "truecolor");
    EXPECT_EQ(vars["MIVORA_SESSION_ID"], "env-1");
    EXPECT_EQ(vars["MIVORA_PROJECT_PATH"], project);
    // The ingest port and token are expected as the fixture configured them.
    EXPECT_EQ(vars["MIVORA_INGEST_PORT"], "4321");
    EXPECT_EQ(vars["MIVORA_INGEST_TOKEN"], "tok");
    EXPECT_EQ(vars["MIVORA_RUNTIME_FILE"], (temp.path() / "data" / "runtime-v1.json").string());
    // NO_PROXY is always set, even when no proxy applies.
    EXPECT_TRUE(vars.contains("NO_PROXY"));
    // Without the launcher installed and without a prompt, none of these variables are set.
    for (const char* absent : {"MIVORA_CLI", "MIVORA_RUNTIME_HELPER", "MIVORA_CLI_SKILL", "MIVORA_CLI_GUIDE", "TERM_PROGRAM",
                               "TERM_PROGRAM_VERSION", "MIVORA_INITIAL_PROMPT"})
        EXPECT_FALSE(vars.contains(absent)) << absent;
    // The fixture's bin folder leads PATH.
    EXPECT_TRUE(vars["PATH"].starts_with(bin.string() + ":"));

    // With the launcher installed its folder comes first on PATH.
    const auto cli = temp.path() / "data" / "cli";
    std::filesystem::create_directories(cli);
    std::ofstream(cli / "mivora") << "#!/bin/sh\n";
    spawn("env-2", {{"startupCommand", "echo ENV-BEGIN; env; echo ENV-$((6*7))"}, {"initialPrompt", "p"}});
    ASSERT_TRUE(log.wait_for_text("env-2", "ENV-42\r\n"));
    vars = env_lines(log.text_of("env-2"), "ENV-BEGIN", "ENV-42");
    EXPECT_EQ(vars["MIVORA_CLI"], (cli / "mivora").string());
    EXPECT_EQ(vars["MIVORA_RUNTIME_HELPER"], (cli / "runtime-context.cjs").string());
    EXPECT_EQ(vars["MIVORA_CLI_SKILL"], (cli / "skills" / "mivora-runtime" / "SKILL.md").string());
    EXPECT_EQ(vars["MIVORA_CLI_GUIDE"], (cli / "README.md").string());
    EXPECT_EQ(vars["TERM_PROGRAM"], "mivora");
    EXPECT_EQ(vars["TERM_PROGRAM_VERSION"], "1.8.38");
    EXPECT_EQ(vars["MIVORA_INITIAL_PROMPT"], "p");
    // The launcher folder is put ahead of the bin folder.
    EXPECT_TRUE(vars["PATH"].starts_with(cli.string() + ":" + bin.string() + ":")) << vars["PATH"];
}

TEST(TerminalEnvironment, ProxyVariables) {
    struct Case {
        std::optional<std::string> http, https;
        std::map<std::string, std::optional<std::string>> expected;
    };
    // The inherited HTTPS_PROXY and NO_PROXY never survive: the resolved proxy alone decides.
    const std::vector<Case> cases = {
        {"http://h:1", std::nullopt,
         {{"HTTP_PROXY", "http://h:1"}, {"http_proxy", "http://h:1"}, {"ALL_PROXY", "http://h:1"}, {"HTTPS_PROXY", std::nullopt}}},
        {"http://h:1", "http://s:2", {{"HTTPS_PROXY", "http://s:2"}, {"all_proxy", "http://s:2"}}},
        {std::nullopt, std::nullopt, {{"HTTP_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"NO_PROXY", ""}, {"no_proxy", ""}}},
    };
    // Every case inherits HTTPS_PROXY and NO_PROXY and has no data folder, so only the resolved
    // proxy and the request shape the result.
    for (const auto& c : cases) {
        PtySpawnRequest request;
        request.session_id = "s";
        request.proxy.http_proxy = c.http;
        request.proxy.https_proxy = c.https;
        auto env = terminal_environment(request, HookIngestConfig{1, "t"}, {"HTTPS_PROXY=inherited", "NO_PROXY=old"},
                                        fail("data_dir_unavailable"));
        for (const auto& [name, value] : c.expected) {
            auto found = platform::env_lookup(env, name);
            // An expected nullopt requires the variable to be absent; an expected value requires
            // that exact value.
            EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, value) << name;
        }
        EXPECT_FALSE(platform::env_lookup(env, "MIVORA_RUNTIME_FILE"));
    }
}

// A disabled proxy removes every inherited proxy variable in both letter cases and replaces
// NO_PROXY, while unrelated variables such as LANG pass through.
TEST(TerminalEnvironment, ADisabledProxyHidesTheApplicationsOwnProxy) {
    const std::vector<std::string> inherited = {"HTTPS_PROXY=http://inherited:3128", "https_proxy=http://inherited:3128",
                                                "HTTP_PROXY=http://inherited:3128", "ALL_PROXY=socks5://inherited:1080",
                                                "NO_PROXY=corp.example", "LANG=C.UTF-8"};
    // Both settings must resolve before they can be placed on a request.
    auto disabled = resolve_network_proxy_settings(NetworkProxySettings{"disabled", "", ""});
    ASSERT_TRUE(disabled) << disabled.error();
    auto custom = resolve_network_proxy_settings(NetworkProxySettings{"custom", "http://chosen:8080", ""});
    ASSERT_TRUE(custom) << custom.error();

    PtySpawnRequest request;
    request.session_id = "s";
    request.proxy = *disabled;
    auto env = terminal_environment(request, HookIngestConfig{1, "t"}, inherited, fail("data_dir_unavailable"));
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        EXPECT_FALSE(platform::env_lookup(env, name)) << name;
    // NO_PROXY takes the resolved value rather than the inherited "corp.example".
    EXPECT_EQ(platform::env_lookup(env, "NO_PROXY"), disabled->no_proxy);
    EXPECT_EQ(platform::env_lookup(env, "LANG"), "C.UTF-8");

    // A custom proxy for HTTP and HTTPS replaces the inherited one everywhere.
    request.proxy = *custom;
    env = terminal_environment(request, HookIngestConfig{1, "t"}, inherited, fail("data_dir_unavailable"));
    // Only an HTTP address was given, yet the resolved HTTPS address is expected in all four
    // variables.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "ALL_PROXY"})
        EXPECT_EQ(platform::env_lookup(env, name), custom->https_proxy) << name;
    // No entry may keep any trace of the inherited values.
    for (const std::string& entry : env) EXPECT_EQ(entry.find("inherited"), std::string::npos) << entry;
}

// A failed or unconfigured hook is announced on an event, but the terminal still starts and the
// other spawn services still run.
TEST_F(TerminalCommandsTest, HookProblemsAreAnnouncedAndTheTerminalStillStarts) {
    std::vector<json> announced;
    std::mutex mutex;
    // Announcements arrive from spawn work, so they are collected under the mutex.
    app->listen("agent-hook-configuration-failed", [&](const json& payload, const std::string&) {
        std::lock_guard lock(mutex);
        announced.push_back(payload);
    });
    std::vector<std::string> skills;
    std::vector<std::string> watched;
    PtySpawnServices services;
    // Hook install fails for codex; every other agent reports an unconfigured hook with a config
    // path.
    services.install_agent_status_hook = [](const std::string& agent) -> Result<AgentHookStatus> {
        if (agent == "codex") return fail("cannot write hooks.json");
        return AgentHookStatus{.agent = agent, .configured = false, .config_path = "/cfg/settings.json"};
    };
    // Records which agent each spawn asked for a runtime skill, "none" when absent.
    services.ensure_runtime_skill_for_agent = [&](const std::optional<std::string>& agent) {
        std::lock_guard lock(mutex);
        skills.push_back(agent.value_or("none"));
    };
    // The watcher must receive a manager that is still alive.
    services.start_claude_usage_watcher = [&](host::App&, const std::string& session, const std::string&, std::weak_ptr<PtyManager> m) {
        std::lock_guard lock(mutex);
        watched.push_back(session);
        EXPECT_TRUE(m.lock());
    };
    manager->set_spawn_services(services);
    spawn("h-claude", {{"agentId", "claude"}, {"startupCommand", "true"}});
    spawn("h-codex", {{"agentId", "codex"}, {"startupCommand", "true"}});
    spawn("h-plain", {{"startupCommand", "true"}});
    // The claude session may already have exited, since its command is "true", so either an active
    // session or a record is enough.
    EXPECT_TRUE(manager->is_session_active("h-claude") || record_of("h-claude"));
    std::lock_guard lock(mutex);
    // Only claude (unconfigured) and codex (failed install) are announced; the plain terminal is
    // not.
    ASSERT_EQ(announced.size(), 2u);
    // An unconfigured hook yields an integrity message naming the config path.
    EXPECT_EQ(announced[0], (json{{"sessionId", "h-claude"}, {"agentId", "claude"}, {"error", "Hook 配置未通过完整性检查：/cfg/settings.json"}}));
    EXPECT_EQ(announced[1]["error"], "cannot write hooks.json");
    // Every spawn asks for a skill, the plain terminal under "cmd".
    EXPECT_EQ(skills, (std::vector<std::string>{"claude", "codex", "cmd"}));
    // Only the claude session starts a usage watcher.
    EXPECT_EQ(watched, std::vector<std::string>{"h-claude"});
}

}  // namespace
}  // namespace mivora::testing
