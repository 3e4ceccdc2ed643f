#pragma once
// What the hook script tests share: a temporary HOME holding the scripts as Mivora writes them,
// runs of the real `node` with an agent's hook input and the terminal's MIVORA_* variables, and a
// loopback endpoint that checks the token and records what the scripts post.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/hook_scripts/hook_scripts.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

inline std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The scripts' digest: HMAC-SHA256 keyed with the token over the canonical text (members sorted,
// no white space), in lower-case hexadecimal.
inline std::string expected_digest(const std::string& token, const json& value) {
    const std::string canonical = sorted_json(value).dump();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), out, &size);
    return hex_of(out, size);
}

inline std::string sha256_hex(const std::string& text) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    return hex_of(out, sizeof out);
}

// The member names of an object, in the order the text gave them.
inline std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The hook endpoint as the scripts meet it: 200 "ok" for the right token, 401 "unauthorized"
// otherwise, optionally after a delay.
class RecordingEndpoint {
public:
    explicit RecordingEndpoint(std::string token, std::chrono::milliseconds delay = {})
        : token_(std::move(token)),
          server_([this, delay](const SeenRequest& request) {
              CannedResponse response;
              response.delay = delay;
              response.headers = {{"Content-Type", "text/plain; charset=UTF-8"}};
              if (request.header("x-mivora-token") != token_) {
                  response.status = 401;
                  response.body = "unauthorized";
              } else {
                  response.body = "ok";
              }
              return response;
          }) {}

    std::uint16_t port() const { return server_.port(); }
    const std::string& token() const { return token_; }
    std::vector<SeenRequest> requests() const { return server_.requests(); }

    // The bodies of the requests that carried the right token, parsed (member order kept).
    std::vector<json> records() const {
        std::vector<json> out;
        for (const auto& request : server_.requests()) {
            if (request.header("x-mivora-token") != token_) continue;
            auto parsed = parse_json_tracking_duplicates(request.body);
            EXPECT_TRUE(parsed.has_value()) << request.body;
            if (parsed) out.push_back(std::move(*parsed));
        }
        return out;
    }

private:
    std::string token_;
    LoopbackHttpServer server_;
};

// A port on which nothing listens.
inline std::uint16_t closed_port() {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedResponse{}; });
    return server.port();
}

struct NodeRun {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Loads the OpenCode plug-in as OpenCode does (the factory, then its handlers) and calls the
// handlers of a JSON list of steps [handler, input, output] in turn. A step's output object is
// printed after the call, one line each.
inline constexpr const char* kOpenCodeHost = R"JS(
const [plugin, stepsFile] = process.argv.slice(2);
const { MivoraStatusPlugin } = await import(plugin);
const steps = JSON.parse((await import('node:fs')).readFileSync(stepsFile, 'utf8'));
const hooks = await MivoraStatusPlugin({ directory: process.cwd() });
for (const [name, input, output] of steps) {
  await hooks[name](input, output);
  console.log(JSON.stringify(output ?? null));
}
)JS";

// Loads the Pi extension with a stand-in of Pi's extension interface and runs the steps [event
// name, event]; every handler's result is printed, and the event after it (handlers may change it).
inline constexpr const char* kPiHost = R"JS(
const [extension, stepsFile] = process.argv.slice(2);
const register = (await import(extension)).default;
const steps = JSON.parse((await import('node:fs')).readFileSync(stepsFile, 'utf8'));
const handlers = {};
register({ on: (name, handler) => { handlers[name] = handler; } });
const ctx = { sessionManager: { getSessionId: () => 'pi-session-0001' } };
for (const [name, event] of steps) {
  const result = await handlers[name](event, ctx);
  console.log(JSON.stringify({ result: result ?? null, event }));
}
)JS";

// A temporary HOME with the scripts written as Mivora writes them, and node runs in it.
class HookScriptHome {
public:
    HookScriptHome() : home_env_("HOME", home_.path().string()) {
        auto node = platform::resolve_program("node", path_value());
        if (node) node_ = *node;
    }

    bool has_node() const { return !node_.empty(); }
    const std::filesystem::path& home() const { return home_.path(); }

    // The shared agent hook script, as ensure_agent_hook_script writes it.
    std::filesystem::path agent_hook_script() {
        auto path = ensure_agent_hook_script();
        EXPECT_TRUE(path.has_value()) << (path ? "" : path.error());
        return path ? *path : std::filesystem::path();
    }
    // The other texts, written where their installers will put them. The ES modules get a
    // package.json beside them that marks the folder as modules, as the agents that load them do.
    std::filesystem::path claude_hook_script() {
        return put(home() / ".claude" / "hooks" / std::string(kClaudeHookScriptName), claude_hook_script_text());
    }
    std::filesystem::path opencode_plugin() {
        const auto dir = home() / ".config" / "opencode" / "plugins";
        put(dir / "package.json", R"({"type":"module"})");
        return put(dir / std::string(kOpenCodeStatusPluginName), std::string(opencode_status_plugin_text()));
    }
    std::filesystem::path pi_extension() {
        const auto dir = home() / ".pi" / "agent" / "extensions";
        put(dir / "package.json", R"({"type":"module"})");
        return put(dir / std::string(kPiStatusExtensionName), std::string(pi_status_extension_text()));
    }
    std::filesystem::path statusline_script() {
        return put(home() / ".mivora" / "agent-hooks" / std::string(kAntigravityStatusLineScriptName),
                   std::string(antigravity_statusline_script_text()));
    }

    // The stand-ins for OpenCode's and Pi's loaders (kOpenCodeHost, kPiHost).
    std::filesystem::path opencode_host() {
        put(home() / "host" / "package.json", R"({"type":"module"})");
        return put(home() / "host" / "opencode-host.js", kOpenCodeHost);
    }
    std::filesystem::path pi_host() {
        put(home() / "host" / "package.json", R"({"type":"module"})");
        return put(home() / "host" / "pi-host.js", kPiHost);
    }
    // Runs a loader stand-in over `module` with the JSON list `steps`.
    NodeRun run_steps(const std::filesystem::path& host, const std::filesystem::path& module, const json& steps,
                      const std::map<std::string, std::string>& vars) {
        const auto steps_file = put(home() / "steps.json", steps.dump());
        return run({host.string(), module.string(), steps_file.string()}, "", vars);
    }

    std::filesystem::path put(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        write_text(path, text);
        return path;
    }

    // The terminal's variables for `endpoint` (session "s1", project "/work/project").
    static std::map<std::string, std::string> terminal_env(const RecordingEndpoint& endpoint) {
        return {{"MIVORA_INGEST_PORT", std::to_string(endpoint.port())},
                {"MIVORA_INGEST_TOKEN", endpoint.token()},
                {"MIVORA_SESSION_ID", "s1"},
                {"MIVORA_PROJECT_PATH", "/work/project"}};
    }

    // Runs node with `args`, `input` on standard input and `vars` added to a bare environment
    // (PATH and HOME only, so that no MIVORA_* variable of the test's own environment leaks in).
    NodeRun run(const std::vector<std::string>& args, const std::string& input,
                const std::map<std::string, std::string>& vars,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        platform::SpawnOptions options;
        options.program = node_;
        options.args = args;
        options.cwd = home();
        std::vector<std::string> env = {"PATH=" + path_value(), "HOME=" + home().string()};
        for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
        options.env = env;
        options.stdin_mode = platform::Stdio::Pipe;
        platform::RunLimits limits;
        limits.timeout = limit;
        limits.input = input;
        const auto start = std::chrono::steady_clock::now();
        auto result = platform::run_captured(options, limits);
        NodeRun run;
        run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (!result) {
            run.timed_out = result.error().kind == platform::RunError::Kind::TimedOut;
            run.err = result.error().detail;
            return run;
        }
        run.exit_code = result->status.signal ? -result->status.signal : result->status.code;
        run.out = result->stdout_bytes;
        run.err = result->stderr_bytes;
        return run;
    }

private:
    static std::string path_value() {
        const char* path = std::getenv("PATH");
        return path ? path : "/usr/local/bin:/usr/bin:/bin";
    }

    TempDir home_;
    ScopedEnv home_env_;
    std::string node_;
};

#define MIVORA_REQUIRE_NODE(home) \
    if (!(home).has_node()) GTEST_SKIP() << "node is not installed"

}  // namespace mivora::testing
