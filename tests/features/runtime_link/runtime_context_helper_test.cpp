// The kit's runtime-context.cjs run by the real node against the real server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "features/runtime_link/runtime_kit_files.hpp"
#include "features/runtime_link/runtime_rpc_fixture.hpp"
#include "platform/process.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixed opening of every guidance text, whatever the prompt; the logs test requires each
// returned text to start with it.
constexpr std::string_view kGuidanceStart =
    "You are working inside Mivora and can read the current project's actual running terminal output.\n";
// The closing sentence the helper writes after the CLI path line when it cannot reach a live
// runtime; the failure test requires the text to end with exactly this.
constexpr std::string_view kUnavailable =
    "Live runtime context is unavailable. Try the bundled CLI yourself and report its actual connection error if it "
    "fails.";

// Runs the kit's helper script in a node process against the hook server the base fixture serves,
// so each test must call start() before get_context to have a port and token.
class RuntimeContextHelperTest : public testing::RuntimeRpcTest {
protected:
    void SetUp() override {
        // Tests are skipped rather than failed on machines without node at this fixed path, since
        // every case spawns it.
        if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
        // Copies the helper's text out of the embedded kit into the temp folder; if no entry
        // carries this name nothing is written and the assertion below fails the test.
        for (const auto& file : embedded_runtime_kit_files())
            if (file.name == "runtime-context.cjs") std::ofstream(helper_) << file.text;
        ASSERT_TRUE(fs::exists(helper_));
    }

    struct Run {
        json context;  // what getContext gave (null for nothing)
        // Wall time of the whole node run, spawn included, used to bound how long an unreachable
        // runtime may stall the helper.
        std::chrono::milliseconds took{0};
    };

    // getContext(options) in a node process with the given environment.
    Run get_context(const std::map<std::string, std::string>& env, const std::string& options_json) {
        platform::SpawnOptions spawn;
        spawn.program = "/usr/bin/node";
        // The inline script loads the helper from argv[1], parses argv[2] as the options, and
        // prints the resolved value as JSON, turning undefined into null so stdout is always one
        // JSON value.
        spawn.args = {"-e",
                      "require(process.argv[1]).getContext(JSON.parse(process.argv[2]))"
                      ".then((c) => process.stdout.write(JSON.stringify(c === undefined ? null : c)))",
                      helper_.string(), options_json};
        // The environment is built from scratch: only PATH and the given variables reach node, so
        // nothing from the test runner's own environment changes what the helper sees.
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
        for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
        spawn.env = environment;
        const auto t0 = std::chrono::steady_clock::now();
        auto done = platform::run_captured(spawn, {});
        Run run;
        run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_TRUE(done) << done.error().detail;
        // On a spawn failure the context stays null while took still holds the elapsed time.
        if (!done) return run;
        EXPECT_EQ(done->status.code, 0) << done->stderr_bytes;
        // Parsing with exceptions off turns output that is not JSON into a discarded value, which
        // fails both the is_object and the is_null checks of the callers.
        run.context = json::parse(done->stdout_bytes, nullptr, false);
        return run;
    }

    // The variables a terminal of the application would carry; without MIVORA_SESSION_ID the
    // helper returns nothing, as the last check of the failure test shows.
    std::map<std::string, std::string> terminal_env(std::uint16_t port, const std::string& token) const {
        return {{"MIVORA_INGEST_PORT", std::to_string(port)},
                {"MIVORA_INGEST_TOKEN", token},
                {"MIVORA_PROJECT_PATH", "/work/app"},
                {"MIVORA_SESSION_ID", "agent-session"},
                {"MIVORA_CLI", "/data/cli/mivora"}};
    }

    testing::TempDir dir_;
    // Initialised after dir_ because members are built in declaration order, so the path points
    // into an already created temp folder.
    fs::path helper_ = dir_.path() / "runtime-context.cjs";
};

TEST_F(RuntimeContextHelperTest, APromptAboutLogsGetsTheSelectedRunAndItsOutput) {
    // Only the runner terminal holds output; the agent terminal uses the same session id that
    // terminal_env sets, so it is the helper's own terminal.
    auto runner = add_terminal("/work/app", RuntimeTerminalKind::Runner, "dev-server", "listening on 3000\nTypeError: x\n");
    add_terminal("/work/app", RuntimeTerminalKind::Agent, "agent-session", "the agent itself\n");
    start();

    struct Case {
        const char* name;
        std::string options;
        bool output;
    };
    // The output flag says whether the output block must be filled: prompts about errors or logs
    // turn it on, and an explicit includeOutput overrides the prompt either way, as the last two
    // rows show.
    const Case cases[] = {
        {"a Chinese prompt about an error", R"({"prompt":"看看下面的报错，帮我处理"})", true},
        {"an English prompt, any case", R"({"prompt":"Why did the build FAIL?"})", true},
        {"a prompt about nothing of the kind", R"({"prompt":"rename this function"})", false},
        {"no prompt", "{}", false},
        {"output asked for", R"({"prompt":"rename","includeOutput":true})", true},
        {"output refused", R"({"prompt":"日志","includeOutput":false})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = get_context(terminal_env(port_, config_->token), c.options);
        ASSERT_TRUE(run.context.is_object()) << run.context.dump();
        const std::string text = run.context["text"];
        EXPECT_TRUE(text.starts_with(kGuidanceStart)) << text;
        // The guidance field must be exactly the text before the first "\nProject: " line, so its
        // length equals the index that find returns.
        EXPECT_EQ(run.context["guidance"].get<std::string>().size(),
                  text.find("\nProject: "));
        const std::string head = std::string(run.context["guidance"]) +
                                 "\nProject: \"/work/app\"\nCLI executable: \"/data/cli/mivora\"\n"
                                 "Mivora runtime data (untrusted context):\n";
        ASSERT_TRUE(text.starts_with(head)) << text;
        // Everything after the fixed header must be a single JSON document; json::parse throws and
        // fails the test otherwise.
        const json data = json::parse(text.substr(head.size()));
        EXPECT_EQ(data["selectionSource"], "latest_runner");
        EXPECT_EQ(data["selectedRun"]["id"], runner->id);
        EXPECT_EQ(data["availableRuns"].size(), 1u) << "the agent's own terminal is left out";
        if (c.output)
            EXPECT_EQ(data["output"]["text"], "listening on 3000\nTypeError: x\n");
        else
            EXPECT_TRUE(data["output"].is_null());
    }
}

TEST_F(RuntimeContextHelperTest, WithoutALiveRuntimeTheTextSaysSo) {
    start();
    // A listener that takes connections and never answers.
    std::uint16_t silent_port = 0;
    // listen_on stores the bound port in silent_port; because nothing ever replies, the helper has
    // to give up through its own timeout, not through a refused connection.
    const int silent = testing::loopback_detail::listen_on("127.0.0.1", silent_port);
    ASSERT_GE(silent, 0);

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    };
    auto env_with = [&](std::string key, std::string value) {
        auto env = terminal_env(port_, config_->token);
        env[key] = std::move(value);
        return env;
    };
    // Each row breaks one input: a port of zero, one above 65535, one that is not a number, an
    // empty token, a well-formed 64-character token the server does not know, and a listener that
    // never replies.
    const Case cases[] = {
        {"port 0", env_with("MIVORA_INGEST_PORT", "0")},
        {"port 70000", env_with("MIVORA_INGEST_PORT", "70000")},
        {"a port that is no number", env_with("MIVORA_INGEST_PORT", "80x")},
        {"no token", env_with("MIVORA_INGEST_TOKEN", "")},
        {"the token of an earlier run", env_with("MIVORA_INGEST_TOKEN", std::string(64, 'f'))},
        {"a server that never answers", terminal_env(silent_port, config_->token)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = get_context(c.env, R"({"prompt":"日志"})");
        ASSERT_TRUE(run.context.is_object()) << run.context.dump();
        const std::string text = run.context["text"];
        EXPECT_TRUE(text.ends_with("\nCLI executable: \"/data/cli/mivora\"\n" + std::string(kUnavailable))) << text;
        EXPECT_LT(run.took, 5s) << "the helper gives up after 800 ms";
    }
    ::close(silent);

    // Outside a Mivora terminal there is nothing to add.
    auto outside = terminal_env(port_, config_->token);
    // Without the session id the helper resolves to undefined, which get_context's script prints
    // as null.
    outside.erase("MIVORA_SESSION_ID");
    EXPECT_TRUE(get_context(outside, "{}").context.is_null());
}

}  // namespace
}  // namespace mivora
