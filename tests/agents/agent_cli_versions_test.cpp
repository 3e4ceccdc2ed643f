// The latest published versions, against release feeds served on loopback.
#include "agents/agent_cli_versions.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "agents/agent_cli_commands.hpp"
#include "core/http_client.hpp"
#include "database/database.hpp"
#include "support/invocation.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

using testing::CannedResponse;

// A feed whose next answer the test sets.
class ReleaseFeed {
public:
    // The handler runs on the server's thread and returns a copy of next_ taken under mutex_, so a
    // later answer() from the test thread cannot tear it. mutex_ and next_ are declared before
    // server_, so they are built before the server can call the handler and are destroyed after
    // it.
    ReleaseFeed()
        : server_([this](const testing::SeenRequest&) {
              std::lock_guard lock(mutex_);
              return next_;
          }) {}

    // The set response stays in place for every later request until answer() is called again; each
    // one carries a JSON content type.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        next_ = CannedResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
    }
    // All three source fields get the same base. With suffix "/" the base ends in a slash, yet the
    // first test still expects a target such as "/@openai/codex/latest", so the join must not
    // double the slash.
    AgentReleaseSources sources(std::string_view suffix = "") const {
        const std::string base = server_.origin() + std::string(suffix);
        return {base, base, base};
    }
    testing::LoopbackHttpServer& server() { return server_; }

private:
    std::mutex mutex_;
    CannedResponse next_;
    testing::LoopbackHttpServer server_;
};

// Proxy settings with both modes "disabled" and no proxy URLs, so every request goes straight to
// its source.
ResolvedNetworkProxy direct() { return ResolvedNetworkProxy{"disabled", "disabled", std::nullopt, std::nullopt, "", std::nullopt}; }

// For each agent id, the feed answers a document whose version member is padded with a space and a
// newline and sits beside an unrelated member.
TEST(AgentLatestVersion, EachAgentsDocumentAndKey) {
    ReleaseFeed feed;
    struct Case {
        std::string agent;
        std::string target;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"claude", "/@anthropic-ai/claude-code/latest", "version"},
        {"codex", "/@openai/codex/latest", "version"},
        {"opencode", "/opencode-ai/latest", "version"},
        {"pi", "/@earendil-works/pi-coding-agent/latest", "version"},
        {"qoder", "/qoder-cli-cn/channels/manifest.json", "latest"},
    };
    for (const auto& c : cases) {
        // For the id "pi" the body holds " 1.2.3-pi\n" under "version"; the check must trim it to
        // "1.2.3-pi" and ignore "other".
        feed.answer(200, json{{c.key, " 1.2.3-" + c.agent + "\n"}, {"other", 1}}.dump());
        auto version = check_agent_latest_version(c.agent, direct(), feed.sources("/"));
        ASSERT_TRUE(version) << c.agent << ": " << version.error();
        EXPECT_EQ(*version, "1.2.3-" + c.agent);
        // back() is the request just made, since the feed is only asked once per loop pass.
        const auto seen = feed.server().requests().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.header("user-agent"), "Mivora version check");
    }

    feed.answer(200, R"({"version":"0.9.0"})");
    // This target depends on the platform, so only its fixed prefix and suffix are checked.
    EXPECT_EQ(check_agent_latest_version("antigravity", direct(), feed.sources()).value_or("?"), "0.9.0");
    const std::string target = feed.server().requests().back().target;
    EXPECT_TRUE(target.starts_with("/manifests/linux_") && target.ends_with(".json")) << target;

    // Ids outside the table, including a case variant of a known one, fail before any request is
    // sent, which the unchanged request count proves.
    const auto before = feed.server().requests().size();
    EXPECT_EQ(check_agent_latest_version("gemini", direct(), feed.sources()).error(), "Unknown agent");
    EXPECT_EQ(check_agent_latest_version("Claude", direct(), feed.sources()).error(), "Unknown agent");
    EXPECT_EQ(feed.server().requests().size(), before);
}

TEST(AgentLatestVersion, AnswersThatAreNoVersion) {
    ReleaseFeed feed;
    const std::string url = feed.server().url("/@openai/codex/latest");
    struct Case {
        int status;
        std::string body;
        std::string error;  // a prefix for the client's own texts
    };
    // Whitespace-only values, non-string values, a wrong key and documents that are not objects
    // all count as no version. A 129-character value is rejected here, while the 128-character
    // value below is accepted, so 128 is the upper bound. Status codes other than 200 fail with
    // the URL even when the body holds a valid version.
    const std::vector<Case> cases = {
        {200, R"({"version":""})", "Invalid version response"},
        {200, R"({"version":"   "})", "Invalid version response"},
        {200, json{{"version", std::string(129, '1')}}.dump(), "Invalid version response"},
        {200, R"({"version":1.2})", "Invalid version response"},
        {200, R"({"version":null})", "Invalid version response"},
        {200, R"({"latest":"1.0.0"})", "Invalid version response"},
        {200, R"(["1.0.0"])", "Invalid version response"},
        {200, R"("1.0.0")", "Invalid version response"},
        {200, "<html>not json</html>", "error decoding response body: "},
        {200, "", "error decoding response body: "},
        {404, R"({"error":"Not found"})", "HTTP status 404 for url (" + url + ")"},
        {500, R"({"version":"1.0.0"})", "HTTP status 500 for url (" + url + ")"},
    };
    for (const auto& c : cases) {
        feed.answer(c.status, c.body);
        auto version = check_agent_latest_version("codex", direct(), feed.sources());
        // The streamed message, which dereferences version, is only evaluated when the assertion
        // fails, that is when version holds a value.
        ASSERT_FALSE(version) << c.body << " gave " << *version;
        EXPECT_TRUE(version.error().starts_with(c.error)) << c.body << ": " << version.error();
    }
    feed.answer(200, json{{"version", std::string(128, '1')}}.dump());
    EXPECT_EQ(check_agent_latest_version("codex", direct(), feed.sources()).value_or("?"), std::string(128, '1'));
}

TEST(AgentLatestVersion, TheProxyServesTheSourcesButNeverThisMachine) {
    ReleaseFeed feed;
    feed.answer(200, R"({"version":"2.0.0"})");
    testing::LoopbackProxy proxy;
    // Nothing bypasses this proxy by its list, not even loopback names.
    const ResolvedNetworkProxy through{"custom", "custom", proxy.url(), proxy.url(), "", std::nullopt};

    // The loopback feed is reached directly even though the proxy's bypass list is empty, so the
    // proxy records nothing.
    EXPECT_EQ(check_agent_latest_version("claude", through, feed.sources()).value_or("?"), "2.0.0");
    EXPECT_TRUE(proxy.seen().empty()) << proxy.seen().front();

    // A source elsewhere goes through the proxy (which reaches nothing beyond this machine).
    auto remote = check_agent_latest_version("claude", through, {"https://registry.example", "", ""});
    // A non-loopback HTTPS source is tunnelled: the proxy sees exactly one CONNECT to the host on
    // port 443, and the check then fails.
    ASSERT_FALSE(remote);
    EXPECT_EQ(proxy.seen(), std::vector<std::string>{"CONNECT registry.example:443"});

    // Plain HTTP is refused for a non-loopback source, and the error names the full joined URL;
    // the loopback feed in the other tests uses HTTP and is accepted.
    EXPECT_EQ(check_agent_latest_version("claude", direct(), {"http://registry.example", "", ""}).error(),
              "The version source `http://registry.example/@anthropic-ai/claude-code/latest` must use HTTPS");
    // A proxy URL that cannot be parsed makes the check fail.
    const ResolvedNetworkProxy broken{"custom", "custom", "http://[bad", "http://[bad", "", std::nullopt};
    EXPECT_FALSE(check_agent_latest_version("claude", broken, feed.sources()));
}

// The override supplies two sources, while the environment variable also names one of them; the
// variable's value wins for that source, and the source named by neither keeps its default.
TEST(AgentLatestVersion, TheTestOverrideNamesSourcesAndTheVariablesWin) {
    http::OutsideOverride redirection;
    redirection.addresses["npmRegistry"] = {"http://127.0.0.1:1"};
    redirection.addresses["qoderReleases"] = {"http://127.0.0.1:2"};
    http::set_outside_override(redirection);
    testing::ScopedEnv qoder(std::string(kQoderReleasesVariable).c_str(), "http://127.0.0.1:3");
    const auto sources = agent_release_sources();
    // The override is cleared right after the read so that later tests see no redirection.
    http::set_outside_override(std::nullopt);
    EXPECT_EQ(sources.npm_registry, "http://127.0.0.1:1");
    EXPECT_EQ(sources.qoder_releases, "http://127.0.0.1:3");
    EXPECT_EQ(sources.antigravity_updates, AgentReleaseSources{}.antigravity_updates);
}

TEST(AgentLatestVersion, TheCommandReadsTheSourcesFromTheEnvironment) {
    ReleaseFeed feed;
    feed.answer(200, R"({"version":"0.42.0"})");
    // The variable points the registry source at the feed, which the command path below then
    // reads.
    testing::ScopedEnv npm(std::string(kNpmRegistryVariable).c_str(), feed.server().origin());
    EXPECT_EQ(agent_release_sources().npm_registry, feed.server().origin());
    EXPECT_EQ(agent_release_sources().qoder_releases, AgentReleaseSources{}.qoder_releases);

    testing::TempDir dir;
    auto database = open_database(dir.path() / "data");
    ASSERT_TRUE(database) << database.error();
    host::AppBuilder builder;
    builder.manage(*database);
    auto app = testing::make_test_app(std::move(builder));
    ipc::CommandTable table;
    register_agent_cli_commands(table);
    // Each call dispatches the command through the table on the shared runtime and waits up to 20
    // seconds for the answer.
    auto call = [&](json args) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(app.get(), "check_agent_latest_version", std::move(args), probe);
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        return probe.wait(std::chrono::seconds(20));
    };
    auto answer = call({{"agentId", "codex"}});
    EXPECT_TRUE(answer.ok) << answer.body;
    // Both success and failure bodies are JSON-encoded strings, hence the escaped quotes.
    EXPECT_EQ(answer.body, "\"0.42.0\"");
    EXPECT_EQ(feed.server().requests().back().target, "/@openai/codex/latest");

    auto unknown = call({{"agentId", "nobody"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "\"Unknown agent\"");
}

}  // namespace
}  // namespace mivora
