/*
 * Tests ipc::CommandTable, which maps exact command names to handlers and fills each handler's
 * parameters from the invocation. Parameters can be named JSON arguments (ipc::arg), managed state
 * found by type (ipc::state) or the calling window (ipc::calling_window). The fixture registers
 * sync commands and one async command, then builds invocations and dispatches them. dispatch
 * returns whether a name matched, and the answer comes through an AnswerProbe's responder, which
 * the test waits on. Argument failures come back as JSON strings in an invalid-args form that
 * names the argument and the command. Async commands run on the TaskRuntime and answer later.
 */
#include "ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

using testing::AnswerProbe;
using testing::make_invocation;

// Test record: u16 members to exercise range checks, and an optional label that may be absent or
// null.
struct Grid {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::optional<std::string> label;
};

struct Counter {
    std::atomic<int> calls{0};
};

}  // namespace

// Gives the record's name for error messages such as "expected struct Grid". It also gives the
// member order, which sets both the order of answer members and the order of positional array
// elements.
template <>
struct JsonRecord<Grid> {
    static constexpr std::string_view name = "Grid";
    static constexpr auto fields =
        std::make_tuple(field("rows", &Grid::rows), field("cols", &Grid::cols), field("label", &Grid::label));
};

namespace {

class CommandTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::AppBuilder builder;
        // Managing the counter lets ipc::state<Counter> find it by type; no std::string is ever
        // managed.
        builder.manage(counter);
        app = testing::make_test_app(std::move(builder));
        ASSERT_TRUE(app);

        // Writes its arguments into last as "session rowsxcols expected", for example "s 24x80
        // none", so tests can see what reached the handler. A failed call leaves last empty.
        table.sync("pty_resize",
                   [this](std::string session, std::uint16_t rows, std::uint16_t cols, std::optional<std::uint64_t> expected) -> Unit {
                       last = fmt::format("{} {}x{} {}", session, rows, cols, expected ? std::to_string(*expected) : "none");
                       return {};
                   },
                   ipc::arg<std::string>("sessionId"), ipc::arg<std::uint16_t>("rows"), ipc::arg<std::uint16_t>("cols"),
                   ipc::arg<std::optional<std::uint64_t>>("expectedInstanceId"));
        // Increments the shared counter and returns the new count, so the first call in a test
        // answers 1.
        table.sync("count", [](Counter& c) -> Result<int> { return ++c.calls; }, ipc::state<Counter>("state"));
        // Asks for std::string state, which is never managed, to produce the missing-state error.
        table.sync("unregistered", [](std::string&) -> Unit { return {}; }, ipc::state<std::string>("manager"));
        table.sync("grid", [](Grid g) -> Result<Grid> { return g; }, ipc::arg<Grid>("grid"));
        table.sync("any", [](json v) -> Result<json> { return v; }, ipc::arg<json>("value"));
        // The length-taking constructor keeps all three bytes, since the literal begins with a NUL
        // that would otherwise end the string at once.
        table.sync("bytes", []() -> Result<ipc::Bytes> { return ipc::Bytes{std::string("\x00\x01\xff", 3)}; });
        table.sync("fails", []() -> Result<int> { return fail("读取 Git 状态: boom"); });
        // Needs the calling window and fails when the invocation carries none.
        table.sync("who", [](std::shared_ptr<host::Window> w) -> Result<std::string> { return w->label(); },
                   ipc::calling_window());
        // The 20 ms sleep lets the test see that no answer exists yet when dispatch returns.
        table.async("slow_echo",
                    [](std::string text) -> Result<std::string> {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return text;
                    },
                    ipc::arg<std::string>("text"));
    }

    // Dispatches as the "main" window. When no name matches, it returns an empty answer without
    // waiting on the probe.
    testing::RecordedAnswer call(const std::string& command, json payload, bool* matched = nullptr) {
        AnswerProbe probe;
        auto inv = make_invocation(app.get(), command, std::move(payload), probe, app->get_window("main"));
        bool m = table.dispatch(inv, runtime);
        if (matched) *matched = m;
        if (!m) return {};
        return probe.wait();
    }

    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::unique_ptr<host::App> app;
    ipc::CommandTable table;
    TaskRuntime runtime{2, 2};
    std::string last;
};

TEST_F(CommandTableTest, NamesMatchExactlyByteForByte) {
    // Case, a leading or trailing space, a missing letter and a newline each stop a match, so
    // lookup compares names exactly.
    for (const char* name : {"Pty_resize", "pty_resize ", " pty_resize", "pty_resiz", "pty_resize\n"}) {
        bool matched = true;
        call(name, json::object(), &matched);
        EXPECT_FALSE(matched) << name;
    }
    bool matched = false;
    auto answer = call("count", json::object(), &matched);
    EXPECT_TRUE(matched);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, "1");
}

TEST_F(CommandTableTest, ArgumentFailuresUseTheInvalidArgsForm) {
    struct Case {
        json payload;
        std::string error;
    };
    // Arrays and null read as having no keys. Values of 70000 (above 65535) and -1 are wrong
    // values for u16, while 24.5 and "24" are wrong types.
    const std::vector<Case> cases = {
        {json::object(),
         "invalid args `sessionId` for command `pty_resize`: command pty_resize missing required key sessionId"},
        {json::array({1, 2}),
         "invalid args `sessionId` for command `pty_resize`: command pty_resize missing required key sessionId"},
        {json(nullptr),
         "invalid args `sessionId` for command `pty_resize`: command pty_resize missing required key sessionId"},
        {json{{"sessionId", nullptr}},
         "invalid args `sessionId` for command `pty_resize`: invalid type: null, expected a string"},
        {json{{"sessionId", "s"}, {"rows", 70000}, {"cols", 80}},
         "invalid args `rows` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
        {json{{"sessionId", "s"}, {"rows", 24.5}, {"cols", 80}},
         "invalid args `rows` for command `pty_resize`: invalid type: floating point `24.5`, expected u16"},
        {json{{"sessionId", "s"}, {"rows", -1}, {"cols", 80}},
         "invalid args `rows` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
        {json{{"sessionId", "s"}, {"rows", "24"}, {"cols", 80}},
         "invalid args `rows` for command `pty_resize`: invalid type: string \"24\", expected u16"},
        // Only the first failure in reading order is reported.
        {json{{"sessionId", 5}, {"rows", 24}, {"cols", "x"}},
         "invalid args `sessionId` for command `pty_resize`: invalid type: integer `5`, expected a string"},
        {json{{"sessionId", "s"}, {"rows", 24}, {"cols", 80}, {"expectedInstanceId", -3}},
         "invalid args `expectedInstanceId` for command `pty_resize`: invalid value: integer `-3`, expected u64"},
    };
    for (const auto& c : cases) {
        auto answer = call("pty_resize", c.payload);
        EXPECT_FALSE(answer.ok) << c.payload.dump();
        EXPECT_EQ(answer.body, json(c.error).dump()) << c.payload.dump();
        // last stays empty: the handler is never called once any argument fails.
        EXPECT_EQ(last, "");
    }
}

TEST_F(CommandTableTest, OptionalArgumentsAbsentWhenMissingOrNullAndExtraMembersIgnored) {
    // The extra "noise" member is ignored, and a Unit result is answered as "null".
    auto a = call("pty_resize", json{{"sessionId", "s"}, {"rows", 24}, {"cols", 80}, {"noise", true}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, "null");
    EXPECT_EQ(last, "s 24x80 none");
    call("pty_resize", json{{"sessionId", "s"}, {"rows", 1}, {"cols", 2}, {"expectedInstanceId", nullptr}});
    EXPECT_EQ(last, "s 1x2 none");
    // 65535 and 0 are the bounds of u16, and both are accepted.
    call("pty_resize", json{{"sessionId", "s"}, {"rows", 65535}, {"cols", 0}, {"expectedInstanceId", 7}});
    EXPECT_EQ(last, "s 65535x0 7");
}

TEST_F(CommandTableTest, BytesPayloadIsRefusedWhereAValueIsRead) {
    AnswerProbe probe;
    auto inv = make_invocation(app.get(), "pty_resize", nullptr, probe);
    // With a bytes payload, any named argument is refused even though no JSON value was given.
    inv.bytes_payload = std::string("raw");
    ASSERT_TRUE(table.dispatch(inv, runtime));
    EXPECT_EQ(probe.wait().body,
              json("invalid args `sessionId` for command `pty_resize`: command pty_resize expected a value for key "
                   "sessionId but the IPC call used a bytes payload")
                  .dump());

    // A command that reads only state runs whatever the payload.
    AnswerProbe probe2;
    auto inv2 = make_invocation(app.get(), "count", nullptr, probe2);
    inv2.bytes_payload = std::string("raw");
    ASSERT_TRUE(table.dispatch(inv2, runtime));
    EXPECT_TRUE(probe2.wait().ok);
}

TEST_F(CommandTableTest, StateObjectsAreFoundByTypeOrNamed) {
    // count reads only state, so a string payload does no harm. The counter persists across the
    // test's calls, giving 1 and then 2.
    EXPECT_EQ(call("count", "not an object").body, "1");
    EXPECT_EQ(call("count", json::object()).body, "2");
    auto missing = call("unregistered", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.body,
              json("state not managed for field `manager` on command `unregistered`. You must call `.manage()` before "
                   "using this command")
                  .dump());
}

TEST_F(CommandTableTest, RecordsReadFromObjectsOrArrays) {
    struct Case {
        std::string payload_text;
        bool ok;
        std::string expected;  // the answer body
    };
    const std::vector<Case> cases = {
        // Answered with the record's members in their declared order, whatever order was sent.
        {R"({"grid":{"rows":3,"cols":4,"extra":[1]}})", true, R"({"rows":3,"cols":4,"label":null})"},
        {R"({"grid":{"label":"x","cols":4,"rows":3}})", true, R"({"rows":3,"cols":4,"label":"x"})"},
        {R"({"grid":[3,4,null]})", true, R"({"rows":3,"cols":4,"label":null})"},
        {R"({"grid":{"rows":3}})", false, json("invalid args `grid` for command `grid`: missing field `cols`").dump()},
        {R"({"grid":{"rows":3,"rows":5,"cols":1}})", false,
         json("invalid args `grid` for command `grid`: duplicate field `rows`").dump()},
        {R"({"grid":[3,4]})", false,
         json("invalid args `grid` for command `grid`: invalid length 2, expected struct Grid with 3 elements").dump()},
        {R"({"grid":"3x4"})", false,
         json("invalid args `grid` for command `grid`: invalid type: string \"3x4\", expected struct Grid").dump()},
        {R"({"grid":{"rows":3,"cols":true}})", false,
         json("invalid args `grid` for command `grid`: invalid type: boolean `true`, expected u16").dump()},
    };
    for (const auto& c : cases) {
        // Keeps duplicate keys detectable so that reading a record can report "duplicate field".
        auto payload = parse_json_tracking_duplicates(c.payload_text);
        ASSERT_TRUE(payload) << c.payload_text;
        auto answer = call("grid", *payload);
        EXPECT_EQ(answer.ok, c.ok) << c.payload_text;
        EXPECT_EQ(answer.body, c.expected) << c.payload_text;
    }
}

TEST_F(CommandTableTest, JsonValueArgumentsPassThroughNullIncludedWithoutDuplicateMarkers) {
    EXPECT_EQ(call("any", json{{"value", nullptr}}).body, "null");
    auto payload = parse_json_tracking_duplicates(R"({"value":{"a":1,"a":2,"b":[{"c":0,"c":1}]}})");
    ASSERT_TRUE(payload);
    // For a plain json argument, duplicates collapse to their last value at every depth, and no
    // duplicate markers show in the answer.
    EXPECT_EQ(call("any", *payload).body, R"({"a":2,"b":[{"c":1}]})");
    // A missing "value" fails even though a json argument accepts null, so absent is not treated
    // as null.
    EXPECT_FALSE(call("any", json::object()).ok);
}

TEST_F(CommandTableTest, ResultsErrorsBytesAndCallingWindow) {
    auto bytes = call("bytes", json::object());
    EXPECT_TRUE(bytes.ok);
    EXPECT_TRUE(bytes.binary);
    // A binary answer carries the raw bytes, not a JSON encoding of them.
    EXPECT_EQ(bytes.body, std::string("\x00\x01\xff", 3));
    auto failed = call("fails", json::object());
    EXPECT_FALSE(failed.ok);
    // The message given to fail() is answered as a JSON string exactly as written.
    EXPECT_EQ(failed.body, json("读取 Git 状态: boom").dump());
    EXPECT_EQ(call("who", json::object()).body, "\"main\"");

    AnswerProbe probe;
    // An invocation with no calling window makes calling_window fail after dispatch has matched
    // the name.
    auto inv = make_invocation(app.get(), "who", json::object(), probe, nullptr);
    ASSERT_TRUE(table.dispatch(inv, runtime));
    auto answer = probe.wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, json("the calling web view does not belong to a web-view window").dump());
}

TEST_F(CommandTableTest, AsyncCommandsReturnAtOnceAndAnswerEachCallOnce) {
    // Each probe is checked right after dispatch to be still unanswered. Each one is later
    // answered exactly once with its own text, so concurrent tasks do not mix their answers.
    constexpr int kCalls = 16;
    std::vector<std::unique_ptr<AnswerProbe>> probes;
    for (int i = 0; i < kCalls; ++i) {
        probes.push_back(std::make_unique<AnswerProbe>());
        auto inv = make_invocation(app.get(), "slow_echo", json{{"text", std::to_string(i)}}, *probes.back());
        ASSERT_TRUE(table.dispatch(inv, runtime));
        EXPECT_FALSE(probes.back()->current().count) << "answered before the task ran";
    }
    for (int i = 0; i < kCalls; ++i) {
        auto answer = probes[i]->wait();
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.body, json(std::to_string(i)).dump());
        EXPECT_EQ(answer.count, 1);
    }
    // A missing argument of an async command: matched, then rejected by the task.
    AnswerProbe probe;
    auto inv = make_invocation(app.get(), "slow_echo", json::object(), probe);
    ASSERT_TRUE(table.dispatch(inv, runtime));
    // An async command with a missing argument still matches, and the error arrives from the task.
    EXPECT_EQ(probe.wait().body,
              json("invalid args `text` for command `slow_echo`: command slow_echo missing required key text").dump());
}

// The first answer wins and later resolve, reject or resolve_bytes calls are ignored. A responder
// destroyed without answering sends one failed answer, so the call does not hang.
TEST(Responder, AnswersExactlyOnceAndNeverLeavesACallHanging) {
    AnswerProbe probe;
    {
        auto responder = probe.responder("x");
        responder->resolve_json("1");
        responder->reject(json("late"));
        responder->resolve_bytes("late");
    }
    auto answer = probe.current();
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.body, "1");

    AnswerProbe dropped;
    { auto responder = dropped.responder("forgotten"); }
    EXPECT_EQ(dropped.current().count, 1);
    EXPECT_FALSE(dropped.current().ok);
}

}  // namespace
}  // namespace mivora
