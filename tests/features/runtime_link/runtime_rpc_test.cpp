// The runtime RPC over real loopback HTTP: the request checks and their order, every method with
// its parameters, limits and answers, the worker and queue bounds.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/utf8_text.hpp"
#include "features/runtime_link/runtime_rpc_fixture.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::HookRequest;
using testing::RawClient;
using testing::RuntimeRpcTest;

// Builds the exact error envelope that the tests compare whole bodies against: error, ok,
// protocolVersion in byte order, with only a code inside error. Any further field in a server
// error would fail those cases.
std::string error_body(const std::string& code) {
    return R"({"error":{"code":")" + code + R"("},"ok":false,"protocolVersion":1})";
}

// A JSON value whose object keys, at every depth, come in ascending byte order.
bool keys_sorted(const json& value) {
    // An array keeps its order; only its elements are checked, recursively, so each object inside
    // an array is held to the rule on its own.
    if (value.is_array()) {
        for (const auto& element : value)
            if (!keys_sorted(element)) return false;
        return true;
    }
    // A number, string, boolean or null has no keys and so counts as sorted.
    if (!value.is_object()) return true;
    std::string previous;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // std::string operator< compares bytes, so this is byte order. A key equal to or smaller
        // than the one before fails, which makes the order strict.
        if (!first && !(previous < it.key())) return false;
        previous = it.key();
        first = false;
        // Descends into every value, so nested objects at any depth must be sorted too.
        if (!keys_sorted(it.value())) return false;
    }
    return true;
}

// Reduces a listing to its ids in the order the server gave them, so tests can compare order as a
// plain vector.
std::vector<std::string> ids_of(const json& runs) {
    std::vector<std::string> ids;
    for (const auto& run : runs) ids.push_back(run["id"]);
    return ids;
}

// The expected codes fix the order of the checks. The token comes first (401 even for GET or with
// an Origin), then the HTTP method (405), then the Origin (403), then size (413), then the shape
// of the body (400). Only after all of these is the method name resolved, and errors at that level
// still answer 200.
TEST_F(RuntimeRpcTest, HttpChecksRunInOrderAndAnswerWithTheirCodes) {
    start();
    // token_header yields a whole header line, so appending to it lengthens the token value
    // itself.
    const std::string token = token_header();
    const std::string status_body = R"({"method":"status"})";
    // Valid JSON of exactly the limit: the request padded with blanks.
    std::string at_limit = status_body;
    // Pads with spaces up to exactly kMaxRuntimeRequestBytes. Trailing white space keeps the JSON
    // valid, so only the byte count decides between the 200 and 413 cases.
    at_limit.resize(kMaxRuntimeRequestBytes, ' ');
    // One more blank puts this body exactly one byte over the limit.
    std::string over_limit = at_limit + " ";

    // Each row is a request and the status and body it must get back.
    struct Case {
        const char* name;
        HookRequest request;
        long status;
        std::string body;  // empty: a success envelope
    };
    // Leaves the method and target at the HookRequest defaults, which the 200 rows rely on being
    // accepted by the runtime route.
    auto post = [](std::string body, std::vector<std::string> headers) {
        HookRequest r;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    };
    // Keeps the default empty body, so these rows exercise only the method, token and Origin
    // checks.
    auto with_method = [](std::string method, std::vector<std::string> headers) {
        HookRequest r;
        r.method = std::move(method);
        r.headers = std::move(headers);
        return r;
    };
    // A chunked body declares no length up front, so the 413 for it must come from counting bytes
    // while reading rather than from Content-Length.
    auto chunked = [](HookRequest r) {
        r.chunked = true;
        return r;
    };
    // The rows past the size checks separate the request shape (400 invalid_request: exactly one
    // JSON object with a string method and optional params, or an array of one or two) from
    // per-method params (invalid_params) and unknown or wrongly cased names (method_not_found).
    // The last two kinds come with status 200.
    const Case cases[] = {
        {"GET without a token", with_method("GET", {}), 401, error_body("unauthorized")},
        {"GET with the token", with_method("GET", {token}), 405, error_body("method_not_allowed")},
        {"PUT with the token", with_method("PUT", {token}), 405, error_body("method_not_allowed")},
        {"no token", post(status_body, {}), 401, error_body("unauthorized")},
        {"a wrong token", post(status_body, {"x-mivora-token: " + std::string(64, '0')}), 401, error_body("unauthorized")},
        {"the token with a character more", post(status_body, {token + "0"}), 401, error_body("unauthorized")},
        {"the token in the second of two headers", post(status_body, {"X-Mivora-Token: wrong", token}), 200, ""},
        {"the header name in capitals", post(status_body, {"X-MIVORA-TOKEN: " + config_->token}), 200, ""},
        {"an Origin with the right token", post(status_body, {token, "Origin: http://127.0.0.1"}), 403,
         error_body("origin_not_allowed")},
        {"an empty Origin", post(status_body, {token, "Origin;"}), 403, error_body("origin_not_allowed")},
        {"an Origin is checked after the method", with_method("GET", {token, "Origin: http://x"}), 405,
         error_body("method_not_allowed")},
        {"an Origin without a token", post(status_body, {"Origin: http://x"}), 401, error_body("unauthorized")},
        {"a body of exactly the limit", post(at_limit, {token}), 200, ""},
        {"one byte over, declared", post(over_limit, {token}), 413, error_body("request_too_large")},
        {"one byte over, in chunks", chunked(post(over_limit, {token})), 413, error_body("request_too_large")},
        {"a chunked body within the limit", chunked(post(status_body, {token})), 200, ""},
        {"an empty body", post("", {token}), 400, error_body("invalid_request")},
        {"not JSON", post("status", {token}), 400, error_body("invalid_request")},
        {"text after the object", post(status_body + " x", {token}), 400, error_body("invalid_request")},
        {"another key", post(R"({"method":"status","extra":1})", {token}), 400, error_body("invalid_request")},
        {"a key twice", post(R"({"method":"status","method":"status"})", {token}), 400, error_body("invalid_request")},
        {"no method", post(R"({"params":{}})", {token}), 400, error_body("invalid_request")},
        {"a method that is no text", post(R"({"method":1})", {token}), 400, error_body("invalid_request")},
        {"a string", post(R"("status")", {token}), 400, error_body("invalid_request")},
        {"an empty array", post("[]", {token}), 400, error_body("invalid_request")},
        {"an array of three", post(R"(["status",{},1])", {token}), 400, error_body("invalid_request")},
        {"invalid UTF-8", post("{\"method\":\"st\xff\"}", {token}), 400, error_body("invalid_request")},
        {"the array form", post(R"(["status"])", {token}), 200, ""},
        {"the array form with params", post(R"(["status",{}])", {token}), 200, ""},
        {"white space around", post("\n " + status_body + "\r\n", {token}), 200, ""},
        {"an unknown method", post(R"({"method":"terminal.write"})", {token}), 200, error_body("method_not_found")},
        {"methods are case-sensitive", post(R"({"method":"Status"})", {token}), 200, error_body("method_not_found")},
        {"null params for status", post(R"({"method":"status","params":null})", {token}), 200,
         error_body("invalid_params")},
        {"non-empty params for status", post(R"({"method":"status","params":{"a":1}})", {token}), 200,
         error_body("invalid_params")},
        {"an array as params of project.list", post(R"({"method":"project.list","params":[]})", {token}), 200,
         error_body("invalid_params")},
        {"a query after the route", [&] {
             // A query string makes the target differ from the route. The expected answer is a
             // bare "not_found" text, not an envelope.
             auto r = post(status_body, {token});
             r.target = std::string(kRuntimeRoute) + "?x=1";
             return r;
         }(),
         404, "not_found"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case name to every failure inside this iteration.
        SCOPED_TRACE(c.name);
        // send returns the status, content type and body of one real loopback exchange.
        auto reply = send(c.request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A 404 carries neither the runtime content type nor an envelope, so only its body is
        // compared.
        if (c.status == 404) {
            EXPECT_EQ(reply.body, c.body);
            continue;
        }
        // Every other answer, errors included, must carry the runtime content type.
        EXPECT_EQ(reply.content_type, kRuntimeContentType);
        // An empty expected body stands for any success envelope. data comes first as an object,
        // followed by ok true and version 1, the order that sorted keys require.
        if (c.body.empty())
            EXPECT_TRUE(reply.body.starts_with(R"({"data":{)") && reply.body.ends_with(R"(},"ok":true,"protocolVersion":1})"))
                << reply.body;
        else
            EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(RuntimeRpcTest, StatusDescribesThisRun) {
    // The injected services replace the CLI path and skill status lookups, so the status answer is
    // fully known.
    RuntimeRpcServices services;
    services.cli_shim_path = [] { return Result<std::filesystem::path>(std::filesystem::path("/data/cli/mivora")); };
    // Only two agent names get a real status. Every other name gets a default RuntimeSkillStatus,
    // which the expected listing shows as a null path with status unavailable.
    services.skill_status = [](std::string_view agent) {
        if (agent == "claude") return RuntimeSkillStatus{"", "/home/u/.claude/skills/mivora-runtime/SKILL.md", "installed"};
        if (agent == "pi") return RuntimeSkillStatus{"", "/home/u/.agents/skills/mivora-runtime/SKILL.md", "modified"};
        return RuntimeSkillStatus{};
    };
    // Starts the server with default limits and these services.
    start({}, services);
    auto reply = call("status");
    ASSERT_EQ(reply.status, 200);
    // The whole envelope, not only data, must have sorted keys at every depth.
    EXPECT_TRUE(keys_sorted(reply.envelope)) << reply.body;
    const json data = reply.envelope["data"];
    EXPECT_EQ(data["version"], "1.8.38");
    EXPECT_EQ(data["pid"], 4242);
    // The runtime id is the pty registry's terminal id prefix: 32 lowercase hex digits.
    EXPECT_EQ(data["runtimeId"], ptys_->terminal_id_prefix());
    EXPECT_TRUE(std::regex_match(data["runtimeId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(data["cliPath"], "/data/cli/mivora");
    // The capabilities must match exactly, order included, and name every method this file calls.
    EXPECT_EQ(data["capabilities"], json::parse(R"(["status","project.list","terminal.list","terminal.read","context.read"])"));
    // dump compares the exact serialization. 1048576 is 1 MiB retained per terminal, 65536 is 64
    // KiB per read, and at most 64 terminals are kept.
    EXPECT_EQ(data["limits"].dump(), R"({"outputBytesPerTerminal":1048576,"readBytes":65536,"retainedTerminals":64})");
    // The agent entries come in a fixed order that is not alphabetical. Each name in an entry is
    // supplied by the server, because the first field of each injected status is left empty.
    EXPECT_EQ(data["agentSkills"].dump(),
              R"([{"agent":"codex","path":null,"status":"unavailable"},)"
              R"({"agent":"claude","path":"/home/u/.claude/skills/mivora-runtime/SKILL.md","status":"installed"},)"
              R"({"agent":"qoder","path":null,"status":"unavailable"},)"
              R"({"agent":"antigravity","path":null,"status":"unavailable"},)"
              R"({"agent":"opencode","path":null,"status":"unavailable"},)"
              R"({"agent":"pi","path":"/home/u/.agents/skills/mivora-runtime/SKILL.md","status":"modified"}])");
}

TEST_F(RuntimeRpcTest, StatusWithoutADataFolderHasNoCliPath) {
    RuntimeRpcServices services;
    // A failing cli_shim_path result turns into a null cliPath rather than a failed status call.
    services.cli_shim_path = [] { return Result<std::filesystem::path>(fail("data_dir_unavailable")); };
    start({}, services);
    EXPECT_TRUE(data_of("status")["cliPath"].is_null());
}

TEST_F(RuntimeRpcTest, ProjectListHasTheProjectWindowsByPath) {
    // The main launcher context is registered, but the expected listing holds only the three
    // project windows, so the launcher window is left out.
    windows_->register_main_launcher_context();
    windows_->set_window_project_context("a-window", "/work/zeta", "zeta");
    windows_->set_window_project_context("z-window", "/work/alpha", "alpha");
    windows_->set_window_project_context("m-window", "/work/Beta", "Beta");
    start();
    auto reply = call("project.list", json::object());
    ASSERT_EQ(reply.status, 200);
    // Projects are sorted by projectPath in byte order. "/work/Beta" comes before "/work/alpha"
    // because 'B' (0x42) sorts below 'a'. The window labels run the other way (m, z, a), showing
    // that labels do not decide the order.
    EXPECT_EQ(reply.body,
              R"({"data":{"projects":[)"
              R"({"mode":"project","projectName":"Beta","projectPath":"/work/Beta","windowLabel":"m-window"},)"
              R"({"mode":"project","projectName":"alpha","projectPath":"/work/alpha","windowLabel":"z-window"},)"
              R"({"mode":"project","projectName":"zeta","projectPath":"/work/zeta","windowLabel":"a-window"}]},)"
              R"("ok":true,"protocolVersion":1})");
}

TEST_F(RuntimeRpcTest, TerminalListFiltersByProjectInRetentionOrder) {
    // One line of output, so this terminal's byte counts are 4 in the listing checked at the end.
    auto a1 = add_terminal("/work/a", RuntimeTerminalKind::Terminal, "s1", "one\n");
    auto b1 = add_terminal("/work/b", RuntimeTerminalKind::Runner, "s2");
    // The trailing slash in this project path still matches a filter of "/work/a".
    auto a2 = add_terminal("/work/a/", RuntimeTerminalKind::Agent, "s3");
    start();

    struct Case {
        const char* name;
        std::optional<json> params;
        std::vector<std::string> ids;  // empty with an error
        std::string error;
    };
    // A project with no terminals is an empty list, not an error. The filter ignores trailing
    // slashes on both sides, and params in array form take the project as their only element.
    const Case cases[] = {
        {"no params", std::nullopt, {a1->id, b1->id, a2->id}, ""},
        {"a null project", json{{"project", nullptr}}, {a1->id, b1->id, a2->id}, ""},
        {"a project, trailing slashes ignored", json{{"project", "/work/a//"}}, {a1->id, a2->id}, ""},
        {"the array form", json::array({"/work/b"}), {b1->id}, ""},
        {"an unknown project", json{{"project", "/work/c"}}, {}, ""},
        {"a number", json{{"project", 1}}, {}, "invalid_params"},
        {"another key", json{{"project", "/work/a"}, {"kind", "runner"}}, {}, "invalid_params"},
        {"a longer array", json::array({"/work/a", 1}), {}, "invalid_params"},
        {"a text", json("/work/a"), {}, "invalid_params"},
        {"null", json(nullptr), {}, "invalid_params"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error rows check only the code. They carry an empty id list.
        if (!c.error.empty()) {
            EXPECT_EQ(error_of("terminal.list", c.params), c.error);
            continue;
        }
        // data_of fails the test unless the call succeeds, so only success rows reach this line.
        const json data = data_of("terminal.list", c.params);
        EXPECT_EQ(ids_of(data["terminals"]), c.ids);
    }
    // A key given twice can only be sent as raw text, since a json object cannot hold it. The
    // server must reject it rather than keep one value.
    EXPECT_EQ(call_text(R"({"method":"terminal.list","params":{"project":"/a","project":"/b"}})").envelope["error"]["code"],
              "invalid_params");

    // Each terminal in its listing form, keys in byte order.
    const json listed = data_of("terminal.list", json{{"project", "/work/a"}})["terminals"][0];
    // A running terminal has null endedAt and exitCode, and a non-agent has an empty agentId.
    // retainedBytes and totalBytes are both 4, the length of "one\n".
    EXPECT_EQ(listed.dump(), R"({"agentId":"","endedAt":null,"exitCode":null,"id":")" + a1->id +
                                 R"(","kind":"terminal","label":"s1","pid":100,"projectPath":"/work/a",)"
                                 R"("retainedBytes":4,"sessionId":"s1","startedAt":1700000000000,"status":"running",)"
                                 R"("totalBytes":4})");
}

TEST_F(RuntimeRpcTest, TerminalReadParametersAndTheirErrors) {
    std::string lines;
    // 300 numbered lines, more than the default tail of 200 can hold.
    for (int i = 1; i <= 300; ++i) lines += "line " + std::to_string(i) + "\n";
    auto t = add_terminal("/work/a", RuntimeTerminalKind::Terminal, "s1", lines);
    auto other = add_terminal("/work/a", RuntimeTerminalKind::Terminal, "s2", "x\n");
    // "é" is two bytes: byte 1 of this output lies inside a character.
    auto wide = add_terminal("/work/a", RuntimeTerminalKind::Terminal, "s3", "é\n");
    start();

    // Defaults: the last 200 lines, at most 65536 bytes.
    const json read = data_of("terminal.read", json{{"terminal", t->id}});
    EXPECT_TRUE(read["text"].get<std::string>().starts_with("line 101\n"));
    EXPECT_TRUE(read["text"].get<std::string>().ends_with("line 300\n"));
    EXPECT_EQ(read["hasMore"], false);
    // truncated is true because the tail cut off earlier lines. hasMore is false because the read
    // reaches the end of the output.
    EXPECT_EQ(read["truncated"], true);
    EXPECT_EQ(read["terminal"]["id"], t->id);
    // A cursor is "<terminal id>:<byte offset>". Here the offset is the full output length, so a
    // later read starts after everything read so far.
    EXPECT_EQ(read["nextCursor"], t->id + ":" + std::to_string(lines.size()));

    struct Case {
        const char* name;
        json params;
        std::string error;  // empty: success
    };
    // Copied out so the table can use the id directly.
    const std::string id = t->id;
    // The rows fix the bounds: tail from 1 to 10000, limit from 4 to 65536, both integers. A null
    // counts as invalid, not as absent. A limit past 64 bits is rejected rather than wrapped. A
    // cursor that does not fit this terminal's output gives invalid_cursor. An id of another
    // runtime prefix gives terminal_not_found.
    const Case cases[] = {
        {"the array form", json::array({id, nullptr, 5, 100}), ""},
        {"a cursor at the start", json{{"terminal", id}, {"cursor", id + ":0"}}, ""},
        {"a cursor at the end", json{{"terminal", id}, {"cursor", id + ":" + std::to_string(lines.size())}}, ""},
        {"the smallest limit and tail", json{{"terminal", id}, {"tail", 1}, {"limit", 4}}, ""},
        {"the largest tail", json{{"terminal", id}, {"tail", 10000}}, ""},
        {"no terminal", json{{"tail", 5}}, "invalid_params"},
        {"a null terminal", json{{"terminal", nullptr}}, "invalid_params"},
        {"a terminal that is a number", json{{"terminal", 7}}, "invalid_params"},
        {"an unknown terminal", json{{"terminal", "nobody-1"}}, "terminal_not_found"},
        {"a terminal of an earlier run", json{{"terminal", std::string(32, '0') + "-1"}}, "terminal_not_found"},
        {"another key", json{{"terminal", id}, {"offset", 0}}, "invalid_params"},
        {"a negative tail", json{{"terminal", id}, {"tail", -1}}, "invalid_params"},
        {"a fractional tail", json{{"terminal", id}, {"tail", 1.5}}, "invalid_params"},
        {"a null tail", json{{"terminal", id}, {"tail", nullptr}}, "invalid_params"},
        {"a tail as text", json{{"terminal", id}, {"tail", "5"}}, "invalid_params"},
        {"a tail of 0", json{{"terminal", id}, {"tail", 0}}, "invalid_params"},
        {"a tail over 10000", json{{"terminal", id}, {"tail", 10001}}, "invalid_params"},
        {"a limit of 3", json{{"terminal", id}, {"limit", 3}}, "invalid_params"},
        {"a limit over 65536", json{{"terminal", id}, {"limit", 65537}}, "invalid_params"},
        {"a limit beyond 64 bits", json::parse(R"({"terminal":")" + id + R"(","limit":18446744073709551616})"),
         "invalid_params"},
        {"a cursor that is a number", json{{"terminal", id}, {"cursor", 5}}, "invalid_params"},
        {"a cursor without an offset", json{{"terminal", id}, {"cursor", id}}, "invalid_cursor"},
        {"a cursor of another terminal", json{{"terminal", id}, {"cursor", other->id + ":0"}}, "invalid_cursor"},
        {"a cursor past the output", json{{"terminal", id}, {"cursor", id + ":" + std::to_string(lines.size() + 1)}},
         "invalid_cursor"},
        {"a negative offset", json{{"terminal", id}, {"cursor", id + ":-1"}}, "invalid_cursor"},
        {"a cursor inside a character", json{{"terminal", wide->id}, {"cursor", wide->id + ":1"}}, "invalid_cursor"},
        {"params as text", json(id), "invalid_params"},
        {"an array of five", json::array({id, nullptr, 5, 100, 1}), "invalid_params"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Success rows check only that the read names the terminal asked for.
        if (c.error.empty())
            EXPECT_EQ(data_of("terminal.read", c.params)["terminal"]["id"], id);
        else
            EXPECT_EQ(error_of("terminal.read", c.params), c.error);
    }
}

TEST_F(RuntimeRpcTest, LargeReadsStopAtTheLimitOnACharacterBoundaryAndPageOnWithCursors) {
    // 200 KiB of three-byte characters and line ends: a 65536-byte window never ends on a boundary
    // of its own.
    std::string output;
    while (output.size() < 200 * 1024) output += "日志输出一行\n";
    // The output loop rounds up to whole lines, giving 10779 lines of 19 bytes, 204801 bytes in
    // all.
    auto t = add_terminal("/work/a", RuntimeTerminalKind::Runner, "s1", output);
    start();

    std::string collected;
    std::optional<std::string> cursor = t->id + ":0";
    int reads = 0;
    // Ten reads at most, so a hasMore that never turns false ends the loop instead of hanging the
    // test.
    while (reads < 10) {
        ++reads;
        json params = {{"terminal", t->id}, {"cursor", *cursor}, {"limit", 65536}};
        auto reply = call("terminal.read", params);
        ASSERT_EQ(reply.status, 200);
        const json data = reply.envelope["data"];
        const std::string text = data["text"];
        EXPECT_LE(text.size(), 65536u);
        // Backing off a cut three-byte character loses at most 2 bytes, so a read before the last
        // must exceed 65530. The last read may be any size.
        EXPECT_GT(text.size(), 65530u * (data["hasMore"].get<bool>() ? 1u : 0u));
        // Each piece checked on its own proves that every cut fell on a character boundary.
        EXPECT_FALSE(find_utf8_error(text)) << "a read cut a character";
        // startCursor echoes the cursor sent, so each page begins where the previous one ended.
        EXPECT_EQ(data["startCursor"], *cursor);
        collected += text;
        cursor = data["nextCursor"].get<std::string>();
        if (!data["hasMore"].get<bool>()) break;
    }
    // Three reads of at most 65536 cover at most 196608 of the 204801 bytes, and the fourth
    // finishes them, so exactly four reads are needed.
    EXPECT_EQ(reads, 4) << "200 KiB in reads of at most 64 KiB";
    // The pages joined must equal the output byte for byte, with no gap or overlap between reads.
    EXPECT_EQ(collected, output);
}

class RuntimeContextTest : public RuntimeRpcTest {
protected:
    // Asserts status 200 and sorted keys. When the envelope has no data, as in an error reply, it
    // returns a null json instead of throwing.
    json context(json params) {
        auto reply = call("context.read", std::move(params));
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(keys_sorted(reply.envelope)) << reply.body;
        return reply.envelope.value("data", json());
    }
};

// An agent terminal is never offered or selected, and a runner of another project is not either.
// The answer still echoes the project and has a null output even though output was asked for.
TEST_F(RuntimeContextTest, OnlyAgentsGiveNoRun) {
    add_terminal("/work/a", RuntimeTerminalKind::Agent, "agent-1", "thinking\n");
    add_terminal("/work/b", RuntimeTerminalKind::Runner, "r-other", "elsewhere\n");
    start();
    auto reply = call("context.read", json{{"project", "/work/a"}, {"includeOutput", true}});
    EXPECT_EQ(reply.body,
              R"({"data":{"availableRuns":[],"output":null,"projectPath":"/work/a","selectedRun":null,)"
              R"("selectionSource":"none"},"ok":true,"protocolVersion":1})");
}

TEST_F(RuntimeContextTest, TheRunIsChosenInItsOrder) {
    auto runner_old = add_terminal("/work/a", RuntimeTerminalKind::Runner, "runner-old", "old\n");
    auto runner_new = add_terminal("/work/a", RuntimeTerminalKind::Runner, "runner-new", "new\n");
    auto shell = add_terminal("/work/a", RuntimeTerminalKind::Terminal, "shell", "$ ls\n");
    // Its session id "caller" is passed as sessionId below, which keeps this terminal out of the
    // available runs.
    auto own = add_terminal("/work/a", RuntimeTerminalKind::Terminal, "caller", "me\n");
    add_terminal("/work/a", RuntimeTerminalKind::Agent, "agent", "agent\n");
    start();

    struct Case {
        const char* name;
        std::optional<std::string> runner_context;  // the session the user selected for the project
        json params;
        std::string source;
        std::string selected;
    };
    // The selected session wins, with source active_runner, only if it names a runner of this
    // project. A selection naming a plain terminal, or nothing that exists, falls back to the
    // newest runner, with source latest_runner.
    const Case cases[] = {
        {"no selection: the newest runner", std::nullopt, json{{"project", "/work/a"}}, "latest_runner", runner_new->id},
        {"the selected runner, older though it is", "runner-old", json{{"project", "/work/a"}}, "active_runner",
         runner_old->id},
        {"a selection that names no runner is passed over", "shell", json{{"project", "/work/a"}}, "latest_runner",
         runner_new->id},
        {"a selection that is gone is passed over", "nobody", json{{"project", "/work/a"}}, "latest_runner",
         runner_new->id},
        {"the project written with a trailing slash", "runner-old", json{{"project", "/work/a/"}}, "active_runner",
         runner_old->id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The selection is set anew for each case and cleared after the loop, so the final listing
        // runs without one.
        ptys_->set_runtime_runner_context("/work/a", c.runner_context);
        const json data = context(c.params);
        EXPECT_EQ(data["selectionSource"], c.source);
        EXPECT_EQ(data["selectedRun"]["id"], c.selected);
        // projectPath is echoed exactly as given, trailing slash included, even though matching
        // ignores that slash.
        EXPECT_EQ(data["projectPath"], c.params["project"]) << "the project exactly as given";
        // Without includeOutput the output stays null.
        EXPECT_TRUE(data["output"].is_null());
    }
    ptys_->set_runtime_runner_context("/work/a", std::nullopt);

    // Newest first; the caller's own terminal and every agent left out.
    const json data = context(json{{"project", "/work/a"}, {"sessionId", "caller"}});
    // The shell comes first because it is newer than both runners once the caller's own terminal
    // and the agent are removed.
    EXPECT_EQ(ids_of(data["availableRuns"]), (std::vector<std::string>{shell->id, runner_new->id, runner_old->id}));
}

TEST_F(RuntimeContextTest, WithoutRunnersTheNewestTerminalAndAtMostEightRuns) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i)
        ids.push_back(add_terminal("/work/a", RuntimeTerminalKind::Terminal, "t" + std::to_string(i))->id);
    start();
    // Params in array form. With only plain terminals and no runner, the newest terminal is
    // selected.
    const json data = context(json::array({"/work/a", nullptr, false}));
    EXPECT_EQ(data["selectionSource"], "latest_terminal");
    EXPECT_EQ(data["selectedRun"]["id"], ids[9]);
    // Reverse iterators give ids 9 down to 2: the eight newest, newest first.
    EXPECT_EQ(ids_of(data["availableRuns"]), (std::vector<std::string>(ids.rbegin(), ids.rbegin() + 8)));
}

TEST_F(RuntimeContextTest, OutputIsTheSelectedRunsLastLinesWithinItsLimits) {
    std::string many_lines;
    // 500 short lines, so the line bound on the output decides rather than the byte bound.
    for (int i = 1; i <= 500; ++i) many_lines += "l" + std::to_string(i) + "\n";
    std::string long_lines;
    for (int i = 0; i < 100; ++i) long_lines += std::string(500, 'x') + "\n";
    auto lines_run = add_terminal("/work/a", RuntimeTerminalKind::Runner, "lines", many_lines);
    auto long_run = add_terminal("/work/b", RuntimeTerminalKind::Runner, "long", long_lines);
    start();

    // The output holds the last 80 lines: 500 − 80 + 1 = 421, so it starts at l421.
    const json lines = context(json{{"project", "/work/a"}, {"includeOutput", true}})["output"];
    EXPECT_EQ(lines["terminal"]["id"], lines_run->id);
    EXPECT_TRUE(lines["text"].get<std::string>().starts_with("l421\n"));
    EXPECT_TRUE(lines["text"].get<std::string>().ends_with("l500\n"));

    // 100 lines of 501 bytes make 50100 bytes. The text comes out at exactly kContextOutputLimit,
    // so the byte bound bites first here and hasMore is true.
    const json wide = context(json{{"project", "/work/b"}, {"includeOutput", true}})["output"];
    EXPECT_EQ(wide["terminal"]["id"], long_run->id);
    EXPECT_EQ(wide["text"].get<std::string>().size(), kContextOutputLimit);
    EXPECT_EQ(wide["hasMore"], true);

    struct Case {
        const char* name;
        json params;
    };
    // Every type error counts as invalid_params, and so does a missing project, a null value, an
    // extra key or an empty array.
    const Case invalid[] = {
        {"no project", json{{"includeOutput", true}}},
        {"a null project", json{{"project", nullptr}}},
        {"includeOutput as text", json{{"project", "/work/a"}, {"includeOutput", "yes"}}},
        {"a null includeOutput", json{{"project", "/work/a"}, {"includeOutput", nullptr}}},
        {"a session id that is a number", json{{"project", "/work/a"}, {"sessionId", 1}}},
        {"another key", json{{"project", "/work/a"}, {"tail", 10}}},
        {"an empty array", json::array()},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of("context.read", c.params), "invalid_params");
    }
}

// Two clients that stall their bodies hold both workers; four more wait in the queue; the seventh
// is answered 503 at once, and hook events are still served meanwhile.
TEST_F(RuntimeRpcTest, TwoStalledClientsFourWaitingTheSeventhIsBusy) {
    add_terminal("/work/a", RuntimeTerminalKind::Terminal, "s1", "hello\n");
    start();
    const std::string body = R"({"method":"terminal.list"})";
    // Sends only the headers, with a Content-Length for a body that follows later. A worker that
    // takes this connection blocks reading the body.
    auto stalled_head = [&] {
        return "POST /api/v1/runtime HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header() +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    RawClient first(port_), second(port_);
    first.send(stalled_head());
    second.send(stalled_head());
    // Both are taken off the queue by the workers, which now wait for their bodies.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 200 && queued() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(queued(), 0u);

    std::vector<std::future<testing::RuntimeReply>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [this] { return call("status"); }));
    // Polls for up to 2.5 seconds until all four calls are queued.
    for (int i = 0; i < 500 && queued() < 4; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(queued(), 4u);

    const auto t0 = std::chrono::steady_clock::now();
    auto busy = call("status");
    // Under 500 ms: the seventh connection is refused at once rather than waiting for a worker.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the seventh is answered at once";
    EXPECT_EQ(busy.status, 503);
    // The busy answer is a fixed body, compared byte for byte.
    EXPECT_EQ(busy.body, kRuntimeBusyBody);
    HookRequest event;
    event.target = std::string(kSessionEventsRoute);
    event.headers = {token_header()};
    event.body = testing::hook_body("claude", "running", "working", 1000).dump();
    // The session events route is still answered 200 while every runtime worker is held.
    EXPECT_EQ(send_hook_request(port_, event).status, 200) << "hook events are still accepted";

    // Sending the bodies frees both workers. Their replies come first, and the four queued calls
    // are served after them.
    first.send(body);
    second.send(body);
    for (auto* client : {&first, &second}) {
        auto res = client->read_response();
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_NE(res.body().find(R"("label":"s1")"), std::string::npos) << res.body();
    }
    // get() blocks until each queued call has its answer.
    for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
}

// A client that never sends its body holds a worker only until the request deadline.
TEST_F(RuntimeRpcTest, AStalledBodyGivesItsWorkerBackAtTheDeadline) {
    HookIngestLimits limits;
    // A 300 ms deadline covers a request from start to finish, so a body that never arrives frees
    // its worker.
    limits.request_deadline = 300ms;
    start(limits);
    RawClient a(port_), b(port_);
    // It declares a 20-byte body that is never sent.
    const std::string head = "POST /api/v1/runtime HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header() +
                             "\r\nContent-Length: 20\r\n\r\n";
    a.send(head);
    b.send(head);
    const auto t0 = std::chrono::steady_clock::now();
    // This call waits in the queue until the deadline ends a stalled request and frees a worker.
    auto reply = call("status");
    EXPECT_EQ(reply.status, 200) << "served once a worker gave up its stalled request";
    // A loose bound well above the 300 ms deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    auto stalled = a.read_response();
    // The stalled client may get a 400 or a result of 0; both outcomes are accepted.
    EXPECT_TRUE(stalled.result_int() == 400 || stalled.result_int() == 0) << stalled.result_int();
}

}  // namespace
}  // namespace mivora
