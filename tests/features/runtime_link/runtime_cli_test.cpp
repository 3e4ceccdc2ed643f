// `mivora cli` against a fake runtime on loopback that answers as the runtime RPC does: the request
// each command sends and what it prints of the answer, the command-line faults (found before any
// descriptor is read), descriptors, bad and missing answers, messages in both languages, the local
// commands and the exit codes.
#include "features/runtime_link/runtime_cli.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fmt/ranges.h>
#include <map>

#include "core/app_manifest.hpp"
#include "core/json.hpp"
#include "features/runtime_link/runtime_cli_texts.hpp"
#include "support/file_text.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs run_runtime_cli_command in-process against a LoopbackHttpServer that plays the runtime RPC.
// The RuntimeCli fixture wires RuntimeCliServices to a map-backed environment, a counted default
// descriptor path and a shim path, all under a fresh temp folder. Each test changes `answer`,
// `env` or `timeout` and then calls run(), which builds new services every time. The server
// records every request, so tests check the exact body sent and how many calls reached it.
// Expected messages come from runtime_cli_texts rather than copied text, except where the texts
// themselves are pinned.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The token is a parameter so the descriptor cases can try tokens of other lengths and contents.
std::string descriptor_text(std::uint16_t port, std::string_view token = kToken) {
    return fmt::format(R"({{"protocolVersion":1,"port":{},"token":"{}","pid":4242}})", port, token);
}

// `data` is spliced in raw, so it must already be JSON text.
std::string ok_body(std::string_view data) { return fmt::format(R"({{"protocolVersion":1,"ok":true,"data":{}}})", data); }
std::string error_body(std::string_view code) {
    return fmt::format(R"({{"protocolVersion":1,"ok":false,"error":{{"code":"{}"}}}})", code);
}

// Expected messages come from the same tables the client uses, so changing a text does not break
// these tests.
std::string english(std::string_view code) { return runtime_cli_error_message(runtime_cli_texts("en-US"), code); }
std::string chinese(std::string_view code) { return runtime_cli_error_message(runtime_cli_texts("zh-CN"), code); }

// What a run printed: its envelope, parsed.
json printed(const RuntimeCliRun& run) {
    // Parses without exceptions; output that is not JSON fails the EXPECT and shows the raw text.
    auto parsed = json::parse(run.output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.output;
    return parsed;
}

// The constructor body runs after every member is built, so temp and server both exist when the
// default descriptor is written for the server's port.
class RuntimeCli : public ::testing::Test {
protected:
    RuntimeCli() { write_text(descriptor(), descriptor_text(server.port())); }

    fs::path descriptor() const { return temp.path() / "runtime-v1.json"; }

    RuntimeCliServices services() {
        RuntimeCliServices s;
        // An absent name gives nullopt, which is not the same as an empty value; the precedence
        // test relies on the empty case.
        s.environment = [this](std::string_view name) -> std::optional<std::string> {
            auto found = env.find(std::string(name));
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        // Counts each call, so tests can prove the default location was or was not consulted.
        s.descriptor_path = [this]() -> Result<fs::path> {
            ++descriptor_lookups;
            return descriptor();
        };
        s.cli_shim_path = [this]() -> Result<fs::path> { return temp.path() / "cli" / "mivora"; };
        s.connect_timeout = 1000ms;
        // Copies `timeout` when services() is called, so a test must set `timeout` before run().
        s.timeout = timeout;
        return s;
    }

    RuntimeCliRun run(const std::vector<std::string>& args) { return run_runtime_cli_command(args, services()); }

    // Answers every request with `answer`.
    CannedResponse answer{200, {{"Content-Type", "application/json; charset=utf-8"}}, ok_body("{}")};
    // Declared after `answer`, so the handler never sees it unbuilt. It returns a copy of whatever
    // `answer` holds when each request arrives.
    LoopbackHttpServer server{[this](const SeenRequest&) { return answer; }};
    std::map<std::string, std::string> env;
    int descriptor_lookups = 0;
    std::chrono::milliseconds timeout = 5000ms;
    TempDir temp;
};

// Every case gets "--json" added and the same answer, so only the request body should differ
// between cases.
TEST_F(RuntimeCli, EachCommandSendsItsRequestAndPrintsTheAnswer) {
    struct Case {
        std::vector<std::string> args;
        std::string body;  // exactly as sent
    };
    const std::vector<Case> cases = {
        {{"status"}, R"({"method":"status","params":{}})"},
        {{"project", "list"}, R"({"method":"project.list","params":{}})"},
        {{"terminal", "list"}, R"({"method":"terminal.list","params":{"project":null}})"},
        {{"terminal", "list", "--project", "/work/app"}, R"({"method":"terminal.list","params":{"project":"/work/app"}})"},
        {{"terminal", "read", "--terminal", "t1"},
         R"({"method":"terminal.read","params":{"cursor":null,"limit":65536,"tail":200,"terminal":"t1"}})"},
        {{"terminal", "read", "--terminal", "t1", "--cursor", "t1:12", "--limit", "4"},
         R"({"method":"terminal.read","params":{"cursor":"t1:12","limit":4,"tail":200,"terminal":"t1"}})"},
        {{"terminal", "read", "--limit", "65536", "--tail", "10000", "--terminal", "-x"},
         R"({"method":"terminal.read","params":{"cursor":null,"limit":65536,"tail":10000,"terminal":"-x"}})"},
        // A repeated option keeps its last value; options may come before the words.
        {{"--project", "/a", "terminal", "--project", "/b", "list"},
         R"({"method":"terminal.list","params":{"project":"/b"}})"},
    };
    // The answer's members come back sorted by name, at every depth.
    answer.body = ok_body(R"({"z":1,"a":[{"y":2,"b":"ü"}]})");
    // Compact form: keys sorted at every depth, ü kept as UTF-8 and not escaped, and a single
    // trailing newline.
    const std::string compact = "{\"data\":{\"a\":[{\"b\":\"ü\",\"y\":2}],\"z\":1},\"ok\":true,\"protocolVersion\":1}\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.body);
        auto args = c.args;
        args.push_back("--json");
        const RuntimeCliRun result = run(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.output, compact);
        const auto requests = server.requests();
        // Requests pile up across cases, so case i must be request i + 1; a retry would show up
        // here.
        ASSERT_EQ(requests.size(), i + 1);
        const auto& seen = requests.back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/api/v1/runtime");
        EXPECT_EQ(seen.header("x-mivora-token"), std::string(kToken));
        EXPECT_EQ(seen.header("content-type"), "application/json");
        EXPECT_EQ(seen.body, c.body);
    }
    // Without --json: the same envelope, indented by two blanks.
    EXPECT_EQ(run({"status"}).output, R"({
  "data": {
    "a": [
      {
        "b": "ü",
        "y": 2
      }
    ],
    "z": 1
  },
  "ok": true,
  "protocolVersion": 1
}
)");
}

TEST_F(RuntimeCli, TerminalReadPrintsTheRawTextUnlessJsonIsAsked) {
    answer.body = ok_body(R"({"text":"line 1\r\nnaïve \u001b[31mred\u001b[0m","nextCursor":"t1:40","hasMore":false})");
    const RuntimeCliRun raw = run({"terminal", "read", "--terminal", "t1"});
    EXPECT_EQ(raw.exit_code, 0);
    EXPECT_EQ(raw.output, "line 1\r\nnaïve \x1b[31mred\x1b[0m");  // nothing appended
    const RuntimeCliRun enveloped = run({"terminal", "read", "--terminal", "t1", "--json"});
    EXPECT_EQ(printed(enveloped)["data"]["nextCursor"], "t1:40");
    // Only the enveloped form ends in a newline; the raw text above gets none.
    EXPECT_TRUE(enveloped.output.ends_with("}\n"));
    // A failure is an envelope either way.
    answer.body = error_body("invalid_cursor");
    const RuntimeCliRun failed = run({"terminal", "read", "--terminal", "t1", "--cursor", "t1:3"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(printed(failed)["error"]["message"], english("invalid_cursor"));
}

// The message comes from the error code alone. Known codes get their own text; origin_not_allowed
// and method_not_found get the "unknown" text; the runtime's own "theirs" is replaced. Only
// invalid_arguments exits 2.
TEST_F(RuntimeCli, RuntimeErrorsGetTheirMessageWhateverTheHttpStatus) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::optional<std::string> message;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {401, error_body("unauthorized"), "unauthorized", english("unauthorized"), 1},
        {503, error_body("runtime_busy"), "runtime_busy", english("runtime_busy"), 1},
        {403, error_body("origin_not_allowed"), "origin_not_allowed", english("unknown"), 1},
        {200, R"({"protocolVersion":1,"ok":false,"error":{"code":"terminal_not_found","message":"theirs"}})",
         "terminal_not_found", english("terminal_not_found"), 1},
        {200, error_body("method_not_found"), "method_not_found", english("unknown"), 1},
        {200, error_body("invalid_arguments"), "invalid_arguments", english("invalid_arguments"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer.status = c.status;
        answer.body = c.body;
        const RuntimeCliRun result = run({"status", "--json"});
        EXPECT_EQ(result.exit_code, c.exit_code);
        const json out = printed(result);
        EXPECT_EQ(out["ok"], false);
        EXPECT_EQ(out["error"]["code"], c.code);
        // Every case sets a message, so dereferencing the optional is fine here.
        EXPECT_EQ(out["error"]["message"], *c.message);
    }
    // An error without a text code is printed as it came.
    answer.status = 200;
    // With no code, or a code that is not text, the body is printed as parsed and key-sorted.
    for (std::string body : {R"({"protocolVersion":1,"ok":false})", R"({"protocolVersion":1,"ok":false,"error":{"code":7}})"}) {
        answer.body = body;
        const RuntimeCliRun result = run({"status", "--json"});
        EXPECT_EQ(result.exit_code, 1) << body;
        EXPECT_EQ(printed(result), sorted_json(json::parse(body))) << body;
    }
}

TEST_F(RuntimeCli, AnswersThatAreNotTheRuntimesAreInvalidResponses) {
    // Pads an ok body with spaces to exactly 1048576 bytes. Trailing whitespace is still valid
    // JSON, so this is the largest answer the client accepts; one more byte goes over.
    const std::string padded_ok = [] {
        std::string body = ok_body("{}");
        return body + std::string(1048576 - body.size(), ' ');
    }();
    struct Case {
        std::string name;
        CannedResponse response;
        std::vector<std::string> args = {"status", "--json"};
        // Defaults let most cases give only a name and a response.
        std::string code = "invalid_runtime_response";
    };
    const std::vector<Case> cases = {
        {"not JSON", {200, {}, "<html>hello</html>"}},
        {"empty", {200, {}, ""}},
        {"an array", {200, {}, "[1,true]"}},
        {"protocol 2", {200, {}, R"({"protocolVersion":2,"ok":true,"data":{}})"}},
        {"protocol as text", {200, {}, R"({"protocolVersion":"1","ok":true})"}},
        {"protocol as fraction", {200, {}, R"({"protocolVersion":1.0,"ok":true})"}},
        {"ok as text", {200, {}, R"({"protocolVersion":1,"ok":"true"})"}},
        {"no ok", {200, {}, R"({"protocolVersion":1,"data":{}})"}},
        {"trailing bytes", {200, {}, ok_body("{}") + "x"}},
        {"ill-formed UTF-8", {200, {}, ok_body("{\"text\":\"\xff\"}")}},
        {"nested too deep", {200, {}, ok_body(std::string(200, '[') + std::string(200, ']'))}},
        {"one byte over 1 MiB", {200, {}, padded_ok + " "}},
        {"a redirect, not followed", {302, {{"Location", "/api/v1/other"}}, ""}},
        {"a read without its text", {200, {}, ok_body(R"({"nextCursor":"t:0"})")}, {"terminal", "read", "--terminal", "t"}},
        {"a read whose text is a number", {200, {}, ok_body(R"({"text":5})")}, {"terminal", "read", "--terminal", "t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.response;
        const auto before = server.requests().size();
        const RuntimeCliRun result = run(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(printed(result)["error"]["code"], c.code);
        // Exactly one request per case: no retry, and the 302 is not followed.
        EXPECT_EQ(server.requests().size(), before + 1);
    }
    // Exactly 1 MiB is still an answer.
    answer = {200, {}, padded_ok};
    EXPECT_EQ(run({"status", "--json"}).exit_code, 0);
}

// A server that takes the request and then does `after` with the connection.
class RawServer {
public:
    // Reads one request and then gives the connection to `after`; if that read fails, `after` is
    // not called. The handler reaches acceptor_ through `this`, and it runs only on connections
    // accepted after construction.
    explicit RawServer(std::function<void(int fd)> after)
        : acceptor_("127.0.0.1", [this, after](int fd) {
              std::string rest;
              if (loopback_detail::read_request(fd, acceptor_.stopping(), rest)) after(fd);
          }) {}
    std::uint16_t port() const { return acceptor_.port(); }
    const std::atomic<bool>& stopping() const { return acceptor_.stopping(); }

private:
    loopback_detail::Acceptor acceptor_;
};

TEST_F(RuntimeCli, NoAnswerInTimeIsAnUnavailableRuntimeAndNeverAHang) {
    std::atomic<bool> release{false};
    // Keeps the connection open and silent until `release` is set.
    auto hold = [&](int) {
        while (!release.load()) std::this_thread::sleep_for(5ms);
    };
    struct Case {
        std::string name;
        std::function<void(int fd)> after;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"closed without an answer", [](int) {}, "runtime_unavailable"},
        {"not HTTP", [](int fd) { loopback_detail::send_all(fd, "hello there\r\n\r\n"); }, "runtime_unavailable"},
        {"silent", hold, "runtime_unavailable"},
        {"a head, then silence",
         [&](int fd) {
             loopback_detail::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
             hold(fd);
         },
         "runtime_unavailable"},
        {"a body cut short",
         [](int fd) { loopback_detail::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"protocolVersion\":1"); },
         "invalid_runtime_response"},
    };
    // Set before run() copies it. 300 ms against the 3 s bound gives a hang a clear margin to
    // show.
    timeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release = false;
        // A fresh server per case, and the descriptor is rewritten to point at its port.
        RawServer raw(c.after);
        write_text(descriptor(), descriptor_text(raw.port()));
        const auto started = std::chrono::steady_clock::now();
        const RuntimeCliRun result = run({"status"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(printed(result)["error"]["code"], c.code);
        EXPECT_EQ(printed(result)["error"]["message"], english(c.code));
        // Set before `raw` is destroyed at the end of the iteration, so a handler stuck in `hold`
        // returns and the acceptor can stop.
        release = true;  // lets the held connection go before the server stops
    }
    // A port nobody listens on: at once.
    write_text(descriptor(), descriptor_text(closed_loopback_port()));
    // A refused connection is also runtime_unavailable, with no timeout to wait out.
    EXPECT_EQ(printed(run({"status"}))["error"]["code"], "runtime_unavailable");
}

TEST_F(RuntimeCli, Descriptors) {
    // One short of the 16 characters that the "a token of 16 characters" case shows is accepted.
    const std::string token15(15, 'a');
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string code;  // "" for a call that reaches the server
    };
    // Captures `text` by value because each arrange lambda outlives this call.
    const auto with = [&](std::string text) { return [this, text] { write_text(descriptor(), text); }; };
    const std::uint16_t port = server.port();
    const std::vector<Case> cases = {
        {"valid", with(descriptor_text(port)), ""},
        {"an extra key", with(fmt::format(R"({{"protocolVersion":1,"port":{},"token":"{}","pid":1,"x":[]}})", port, kToken)), ""},
        {"a token of 16 characters", with(descriptor_text(port, std::string(16, 'b'))), ""},
        {"missing", [this] { fs::remove(descriptor()); }, "runtime_unavailable"},
        {"protocol 2", with(fmt::format(R"({{"protocolVersion":2,"port":{},"token":"{}","pid":1}})", port, kToken)),
         "invalid_runtime_descriptor"},
        {"port 0", with(descriptor_text(0)), "invalid_runtime_descriptor"},
        {"port beyond 16 bits", with(descriptor_text(0).replace(descriptor_text(0).find(":0,"), 3, ":70000,")),
         "invalid_runtime_descriptor"},
        {"a token of 15 characters", with(descriptor_text(port, token15)), "invalid_runtime_descriptor"},
        {"a token with a line break", with(descriptor_text(port, std::string(20, 'c') + "\\r\\nX: y")),
         "invalid_runtime_descriptor"},
        {"no pid", with(fmt::format(R"({{"protocolVersion":1,"port":{},"token":"{}"}})", port, kToken)),
         "invalid_runtime_descriptor"},
        {"a port as text", with(fmt::format(R"({{"protocolVersion":1,"port":"{}","token":"{}","pid":1}})", port, kToken)),
         "invalid_runtime_descriptor"},
        {"an array of the values", with(fmt::format(R"([1,{},"{}",1])", port, kToken)), "invalid_runtime_descriptor"},
        {"not JSON", with("protocolVersion=1"), "invalid_runtime_descriptor"},
        {"empty", with(""), "invalid_runtime_descriptor"},
        {"over 32768 bytes", with(descriptor_text(port) + std::string(32769 - descriptor_text(port).size(), ' ')),
         "invalid_runtime_descriptor"},
        {"a folder", [this] { fs::create_directory(descriptor()); }, "invalid_runtime_descriptor"},
        {"a pipe (never waited on)", [this] { ASSERT_EQ(::mkfifo(descriptor().c_str(), 0600), 0); },
         "invalid_runtime_descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever the previous case left: a file, a folder or a FIFO.
        fs::remove_all(descriptor());
        c.arrange();
        const auto before = server.requests().size();
        const RuntimeCliRun result = run({"status", "--json"});
        if (c.code.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.output;
            EXPECT_EQ(server.requests().size(), before + 1);
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(printed(result)["error"]["code"], c.code);
            // A bad descriptor sends no request at all.
            EXPECT_EQ(server.requests().size(), before);
        }
    }
    // Exactly 32768 bytes is read.
    fs::remove_all(descriptor());
    // Padded to exactly 32768 bytes, the limit, which is still read.
    write_text(descriptor(), descriptor_text(port) + std::string(32768 - descriptor_text(port).size(), ' '));
    EXPECT_EQ(run({"status"}).exit_code, 0);
}

// Each file has its own token, so the header the server sees shows which descriptor was used.
TEST_F(RuntimeCli, DescriptorFromTheOptionThenTheEnvironmentThenTheDataFolder) {
    const std::string option_token(32, 'o'), env_token(32, 'e');
    write_text(temp.path() / "option.json", descriptor_text(server.port(), option_token));
    write_text(temp.path() / "env.json", descriptor_text(server.port(), env_token));
    env["MIVORA_RUNTIME_FILE"] = (temp.path() / "env.json").string();
    ASSERT_EQ(run({"status", "--runtime-file", (temp.path() / "option.json").string()}).exit_code, 0);
    EXPECT_EQ(server.requests().back().header("x-mivora-token"), option_token);
    ASSERT_EQ(run({"status"}).exit_code, 0);
    EXPECT_EQ(server.requests().back().header("x-mivora-token"), env_token);
    // With the option or the environment variable set, the default descriptor_path is never
    // called.
    EXPECT_EQ(descriptor_lookups, 0);
    // An empty value counts as unset, so the run falls back to the default descriptor.
    env["MIVORA_RUNTIME_FILE"] = "";
    ASSERT_EQ(run({"status"}).exit_code, 0);
    EXPECT_EQ(server.requests().back().header("x-mivora-token"), std::string(kToken));
    EXPECT_EQ(descriptor_lookups, 1);
    // A default that cannot be found ends the run with its code.
    auto s = services();
    // The failure's code passes through, but its message is the generic "unknown" text.
    s.descriptor_path = []() -> Result<fs::path> { return fail("data_dir_unavailable"); };
    const RuntimeCliRun result = run_runtime_cli_command({"status"}, s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(printed(result)["error"]["code"], "data_dir_unavailable");
    EXPECT_EQ(printed(result)["error"]["message"], english("unknown"));
}

TEST_F(RuntimeCli, CommandLineFaultsAreFoundBeforeAnyDescriptorIsRead) {
    // Conflicts (--tail with --cursor). Ranges: tail 0 and 10001 fail, though 10000 passes
    // elsewhere; limit 3 and 65537 fail, though 4 and 65536 pass. Signs, fractions and overflow
    // fail. A missing or empty --terminal fails, as does an option the command does not take.
    // --lang accepts only zh-CN or en-US. Also: --runtime-file with no value, unknown options, a
    // lone "-", extra words, an incomplete command, command names in the wrong case, and help with
    // an extra word.
    const std::vector<std::vector<std::string>> cases = {
        {"terminal", "read", "--terminal", "t", "--tail", "5", "--cursor", "t:0"},
        {"terminal", "read", "--terminal", "t", "--tail", "0"},
        {"terminal", "read", "--terminal", "t", "--tail", "10001"},
        {"terminal", "read", "--terminal", "t", "--limit", "3"},
        {"terminal", "read", "--terminal", "t", "--limit", "65537"},
        {"terminal", "read", "--terminal", "t", "--tail", "-1"},
        {"terminal", "read", "--terminal", "t", "--tail", "+5"},
        {"terminal", "read", "--terminal", "t", "--tail", "2.5"},
        {"terminal", "read", "--terminal", "t", "--limit", "99999999999999999999999"},
        {"terminal", "read"},
        {"terminal", "read", "--terminal", ""},
        {"terminal", "read", "--terminal", "t", "--project", "/p"},
        {"terminal", "list", "--terminal", "t"},
        {"terminal", "list", "--cursor", "c"},
        {"status", "--project", "/p"},
        {"project", "list", "--limit", "10"},
        {"path", "--project", "/p"},
        {"install", "--tail", "5"},
        {"status", "--lang", "fr"},
        {"status", "--lang", "zh"},
        {"status", "--runtime-file"},
        {"status", "--runtime-file", "--json"},
        {"status", "--bogus"},
        {"status", "-"},
        {"status", "extra"},
        {"terminal"},
        {"project", "list", "x"},
        {"Status"},
        {"help", "me"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        const RuntimeCliRun result = run(args);
        EXPECT_EQ(result.exit_code, 2);
        // Fixed, so a failed write cannot change the 2 (see RuntimeCliExit).
        EXPECT_TRUE(result.exit_code_fixed);
        const json out = printed(result);
        EXPECT_EQ(out["error"]["code"], "invalid_arguments");
        EXPECT_EQ(out["error"]["message"], english("invalid_arguments"));
        // Only "--runtime-file --json" has --json, which the parser takes as the flag, not as the
        // file's value; that case expects compact output.
        const bool compact = std::find(args.begin(), args.end(), "--json") != args.end();
        EXPECT_EQ(result.output.starts_with("{\n  \"error\": {"), !compact) << result.output;
    }
    EXPECT_EQ(descriptor_lookups, 0);
    EXPECT_TRUE(server.requests().empty());

    // "--json" anywhere, even after the fault, gives JSON; "--lang" of a faulty line is not trusted.
    env["LANG"] = "zh_CN.UTF-8";
    const RuntimeCliRun late_json = run({"--lang", "en-US", "--bogus", "status", "--json"});
    EXPECT_EQ(late_json.output, fmt::format("{{\"error\":{{\"code\":\"invalid_arguments\",\"message\":\"{}\"}},\"ok\":false,"
                                            "\"protocolVersion\":1}}\n",
                                            chinese("invalid_arguments")));
    // A line that parses but names no command takes its "--lang".
    EXPECT_EQ(printed(run({"--lang", "en-US", "status", "--project", "/p"}))["error"]["message"],
              english("invalid_arguments"));
}

TEST_F(RuntimeCli, MessagesInTheChosenLanguage) {
    // With no descriptor every run fails with runtime_unavailable, so the message language is the
    // only thing that changes.
    fs::remove(descriptor());
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> extra;
        bool chinese;
    };
    // "ZH_cn" does not match, so LANG matching is case-sensitive. MIVORA_CLI_LANGUAGE beats LANG,
    // zh-TW gives Chinese, an empty MIVORA_CLI_LANGUAGE falls back to LANG, and --lang beats both.
    const std::vector<Case> cases = {
        {{}, {}, false},
        {{{"LANG", "zh_CN.UTF-8"}}, {}, true},
        {{{"LANG", "ZH_cn"}}, {}, false},
        {{{"LANG", "zh_CN.UTF-8"}, {"MIVORA_CLI_LANGUAGE", "en-US"}}, {}, false},
        {{{"LANG", "C.UTF-8"}, {"MIVORA_CLI_LANGUAGE", "zh-TW"}}, {}, true},
        {{{"LANG", "zh_CN.UTF-8"}, {"MIVORA_CLI_LANGUAGE", ""}}, {}, true},
        {{{"LANG", "C"}}, {"--lang", "zh-CN"}, true},
        {{{"MIVORA_CLI_LANGUAGE", "zh-CN"}}, {"--lang", "en-US"}, false},
    };
    for (const auto& c : cases) {
        env = c.env;
        auto args = c.extra;
        args.push_back("status");
        const json out = printed(run(args));
        EXPECT_EQ(out["error"]["message"], c.chinese ? chinese("runtime_unavailable") : english("runtime_unavailable"))
            << fmt::format("{}", fmt::join(args, " "));
    }
    // Pins the zh-CN text itself and shows that an unknown code gets the table's fallback text.
    EXPECT_EQ(chinese("runtime_unavailable"), "无法连接 Mivora。请先启动更新后的桌面应用，或通过 --runtime-file 指定运行时描述文件。");
    EXPECT_EQ(chinese("no_such_code"), "操作失败，可通过 error.code 查看集成错误标识。");
}

TEST_F(RuntimeCli, Help) {
    // Built from the en-US table, with the version from the manifest and the table's retention
    // text at the end.
    const std::string help = runtime_cli_help(runtime_cli_texts("en-US"));
    EXPECT_EQ(help, fmt::format("Mivora CLI {}\nQuery projects, terminals, and live output from the running Mivora app.\n\n"
                                "Usage (or invoke the application executable with: cli <command>):\n"
                                "  mivora status [--json]\n"
                                "  mivora project list [--json]\n"
                                "  mivora terminal list [--project PATH] [--json]\n"
                                "  mivora terminal read --terminal ID [--tail 200 | --cursor CURSOR] [--limit 65536] [--json]\n"
                                "  mivora path [--json]\n"
                                "  mivora install [--json]\n\n"
                                "Global options:\n"
                                "  --runtime-file PATH\n"
                                "  --lang zh-CN|en-US\n"
                                "  --help\n\n{}\n",
                                kApplicationManifest.version, runtime_cli_texts("en-US").retention));
    // Every form of help gives the same text and exit 0; help even wins over the out-of-range
    // --tail 0.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"status", "-h"},
                                                                  {"terminal", "read", "--help", "--tail", "0"}}) {
        const RuntimeCliRun result = run(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.output, help);
    }
    const RuntimeCliRun as_json = run({"--json"});
    // --json alone wraps the help text in a data envelope.
    EXPECT_EQ(as_json.output, to_json_text(json{{"data", {{"help", help}}}, {"ok", true}, {"protocolVersion", 1}}) + "\n");
    EXPECT_TRUE(run({"help", "--lang", "zh-CN"}).output.find("查询运行中的 Mivora 项目、终端和实时输出。") != std::string::npos);
    // Help never reads a descriptor and never contacts the server.
    EXPECT_EQ(descriptor_lookups, 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RuntimeCli, LocalCommands) {
    auto s = services();
    // Reports the shim path and the default descriptor path, both without any request.
    const RuntimeCliRun path = run_runtime_cli_command({"path", "--json"}, s);
    EXPECT_EQ(path.exit_code, 0);
    EXPECT_EQ(path.output, to_json_text(json{{"data",
                                               {{"cliPath", (temp.path() / "cli/mivora").string()},
                                                {"runtimeFile", descriptor().string()}}},
                                              {"ok", true},
                                              {"protocolVersion", 1}}) +
                               "\n");
    // The environment's descriptor is not where "path" looks.
    env["MIVORA_RUNTIME_FILE"] = "/elsewhere.json";
    // `path` ignores MIVORA_RUNTIME_FILE and reports only the default location.
    EXPECT_EQ(printed(run({"path"}))["data"]["runtimeFile"], descriptor().string());

    // services() leaves install_cli_kit unset, which gives this code.
    EXPECT_EQ(printed(run({"install"}))["error"]["code"], "cli_kit_unavailable");
    int installs = 0;
    // Set on the copy `s`; runs through run() still get fresh services without it.
    s.install_cli_kit = [&]() -> Result<fs::path> {
        ++installs;
        return temp.path() / "cli/mivora";
    };
    const RuntimeCliRun installed = run_runtime_cli_command({"install"}, s);
    EXPECT_EQ(installed.exit_code, 0);
    EXPECT_EQ(printed(installed)["data"], json({{"cliPath", (temp.path() / "cli/mivora").string()}}));
    EXPECT_EQ(installs, 1);
    s.install_cli_kit = []() -> Result<fs::path> { return fail("shim_path_occupied"); };
    const RuntimeCliRun occupied = run_runtime_cli_command({"install", "--lang", "zh-CN"}, s);
    EXPECT_EQ(occupied.exit_code, 1);
    // The installer's failure code gets its message from the table of the --lang given.
    EXPECT_EQ(printed(occupied)["error"]["message"], chinese("shim_path_occupied"));

    s.cli_shim_path = []() -> Result<fs::path> { return fail("data_dir_unavailable"); };
    // A failing shim path ends `path` with that code.
    const RuntimeCliRun no_data = run_runtime_cli_command({"path"}, s);
    EXPECT_EQ(no_data.exit_code, 1);
    EXPECT_EQ(printed(no_data)["error"]["code"], "data_dir_unavailable");
    EXPECT_TRUE(server.requests().empty());
}

TEST(RuntimeCliExit, AfterWritingTheOutput) {
    struct Case {
        int exit_code;
        bool fixed;
        int write_errno;
        int expected;
    };
    // Without the fixed flag, EPIPE gives 0 whatever the code, any other errno gives 1, and errno
    // 0 keeps the code. With the flag set, the code stays as it is.
    for (const auto& c : std::vector<Case>{{0, false, 0, 0},
                                           {1, false, 0, 1},
                                           {1, false, EPIPE, 0},
                                           {0, false, EPIPE, 0},
                                           {0, false, ENOSPC, 1},
                                           {1, false, EIO, 1},
                                           {0, true, ENOSPC, 0},
                                           {2, true, EPIPE, 2}}) {
        RuntimeCliRun run;
        run.exit_code = c.exit_code;
        run.exit_code_fixed = c.fixed;
        EXPECT_EQ(runtime_cli_exit_after_write(run, c.write_errno), c.expected)
            << c.exit_code << " " << c.fixed << " " << c.write_errno;
    }
}

TEST(RuntimeCliEntry, OnlyTheFirstArgumentCliRunsTheClient) {
    // None of these has "cli" as the first argument after the program name, so each returns false.
    EXPECT_FALSE(run_runtime_cli({"mivora"}));
    EXPECT_FALSE(run_runtime_cli({"mivora", "/some/project"}));
    EXPECT_FALSE(run_runtime_cli({"mivora", "--headless", "cli"}));
}

}  // namespace
}  // namespace mivora::testing
