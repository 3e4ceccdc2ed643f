// The hook endpoint served on a real loopback listener, driven by libcurl, raw sockets and node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "app/startup.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "agents/hook_ingest/hook_client.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/hook_ingest/status_test_support.hpp"
#include "support/connection_flood.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::hook_body;
using testing::HookReply;
using testing::HookRequest;
using testing::RawClient;
using testing::send_hook_request;

// Fixture that runs the real hook endpoint on its own thread against a test app. statuses_,
// notices_ and limits_updates_ record what the app emits under three event names. runtime_, store_
// and control_ are shared with the server, so a test can inspect what it applied and can stop it.
class HookServerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so scheduler_ exists before runtime_ takes its
    // scheduler. The recorders attach to *app_ before any server runs, so no emitted event is
    // missed. Because the runtime gets the manual scheduler, held-back notices only fire when a
    // test drives scheduler_.
    HookServerTest()
        : app_(testing::make_test_app()),
          statuses_(*app_, "agent-status"),
          notices_(*app_, "session-event"),
          limits_updates_(*app_, "claude-rate-limits-update"),
          runtime_(std::make_shared<HookStatusRuntime>(HookStatusRuntimeOptions{scheduler_.scheduler()})),
          store_(std::make_shared<ClaudeRateLimitStore>()),
          control_(std::make_shared<HookIngestServerControl>()) {}

    // Binds a loopback listener on a port the system picks and makes a fresh token for each run.
    // It hands the listener's descriptor, the shared runtime, store and control, and the limits to
    // the server, then runs run_hook_ingest_server on thread_. With the default empty launcher no
    // runtime workers start, and the runtime route then answers 503. If binding fails, the
    // assertion returns from start only and the test is marked failed.
    void start(HookIngestLimits limits = {}, RuntimeWorkerLauncher launcher = {}) {
        auto listener = HookListener::bind_loopback();
        ASSERT_TRUE(listener) << listener.error();
        // The port is read before release() passes the descriptor over to the server state.
        port_ = listener->port();
        config_ = std::make_shared<HookIngestConfig>(HookIngestConfig{port_, make_hook_token()});
        HookIngestServerState state;
        state.app = app_.get();
        // From here the descriptor travels in the server state, not in the listener object.
        state.listener_fd = listener->release();
        state.config = config_;
        state.status_runtime = runtime_;
        state.rate_limits = store_;
        state.start_runtime_workers = std::move(launcher);
        state.limits = limits;
        state.control = control_;
        // The state is moved into the thread. The server loop runs there until control_->stop() is
        // called.
        thread_ = std::thread(run_hook_ingest_server, std::move(state));
    }

    // Stops through the shared control, then joins. The joinable check covers tests that never
    // called start and the stop test, which has already joined thread_.
    void TearDown() override {
        control_->stop();
        if (thread_.joinable()) thread_.join();
    }

    // Needs start() to have run, since config_ is only set there.
    std::string token_header() const { return "X-MIVORA-TOKEN: " + config_->token; }

    // Sends the given headers with a JSON content type appended last. The method stays at
    // HookRequest's default.
    HookReply post(const std::string& target, const std::string& body, std::vector<std::string> headers) {
        HookRequest request;
        request.target = target;
        request.body = body;
        request.headers = std::move(headers);
        request.headers.push_back("Content-Type: application/json");
        return send_hook_request(port_, request);
    }
    // The common case: a JSON event sent to the session events route with the valid token.
    HookReply post_event(const json& body) { return post(std::string(kSessionEventsRoute), body.dump(), {token_header()}); }

    // Builds an HTTP/1.1 POST head by hand for the raw-socket tests. The declared Content-Length
    // need not match the bytes sent afterwards: declaring 100 and then sending only "{" leaves the
    // body 99 bytes short. Each extra header must carry its own CRLF. The final CRLF is the blank
    // line that ends the head.
    std::string raw_head(const std::string& target, std::size_t length, const std::string& extra = "") const {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header() +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
    }

    std::unique_ptr<host::App> app_;
    testing::ManualNoticeScheduler scheduler_;
    testing::EmittedEvents statuses_;
    testing::EmittedEvents notices_;
    testing::EmittedEvents limits_updates_;
    std::shared_ptr<HookStatusRuntime> runtime_;
    std::shared_ptr<ClaudeRateLimitStore> store_;
    std::shared_ptr<HookIngestServerControl> control_;
    // Null until start() builds it. token_header and the tests read the token from it.
    std::shared_ptr<HookIngestConfig> config_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Every case is a fresh libcurl request. It must reach the server at transport level and get the
// expected status and one-word plain-text answer. The cases pin down several rules. The token
// header name is matched without regard to case, and only the first token header counts. The route
// must match exactly, with no query or trailing slash. Any Origin header is refused, even an empty
// one. Repeated JSON keys are bad JSON. The runtime route answers 503 with no workers, whatever
// the method and with no token.
TEST_F(HookServerTest, RoutesMethodsTokensAndAnswers) {
    start();
    const std::string events(kSessionEventsRoute);
    const std::string limits(kClaudeRateLimitsRoute);
    // Every accepted case sends this same body, so they all touch one session.
    const std::string good = hook_body("claude", "running", "working", 1000).dump();
    const std::string token = config_->token;

    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        std::vector<std::string> headers;
        long status;
        std::string answer;
    };
    // "Origin;" is curl's way of sending an Origin header with an empty value. A 64-character
    // token of zeros and a 63-character prefix both fail, which shows the whole token is compared.
    const Case cases[] = {
        {"accepted", "POST", events, good, {"X-MIVORA-TOKEN: " + token}, 200, "ok"},
        {"header name in lower case", "POST", events, good, {"x-mivora-token: " + token}, 200, "ok"},
        {"no token", "POST", events, good, {}, 401, "unauthorized"},
        {"wrong token", "POST", events, good, {"X-MIVORA-TOKEN: " + std::string(64, '0')}, 401, "unauthorized"},
        {"token prefix", "POST", events, good, {"X-MIVORA-TOKEN: " + token.substr(0, 63)}, 401, "unauthorized"},
        {"first token wrong, second right", "POST", events, good,
         {"X-MIVORA-TOKEN: nope", "x-mivora-token: " + token}, 401, "unauthorized"},
        {"first token right, second wrong", "POST", events, good,
         {"X-MIVORA-TOKEN: " + token, "x-mivora-token: nope"}, 200, "ok"},
        {"GET on the route", "GET", events, "", {"X-MIVORA-TOKEN: " + token}, 404, "not_found"},
        {"PUT on the route", "PUT", events, good, {"X-MIVORA-TOKEN: " + token}, 404, "not_found"},
        {"query string", "POST", events + "?x=1", good, {"X-MIVORA-TOKEN: " + token}, 404, "not_found"},
        {"trailing slash", "POST", events + "/", good, {"X-MIVORA-TOKEN: " + token}, 404, "not_found"},
        {"other path", "POST", "/internal/other", good, {"X-MIVORA-TOKEN: " + token}, 404, "not_found"},
        {"other path, no token", "GET", "/", "", {}, 404, "not_found"},
        {"an Origin header", "POST", events, good, {"X-MIVORA-TOKEN: " + token, "Origin: http://127.0.0.1:1"}, 403,
         "origin_not_allowed"},
        {"an empty Origin header", "POST", limits, R"({"sessionId":"abc"})", {"X-MIVORA-TOKEN: " + token, "Origin;"},
         403, "origin_not_allowed"},
        {"syntax error", "POST", events, "{\"session_id\":", {"X-MIVORA-TOKEN: " + token}, 400, "bad_json"},
        {"no project path", "POST", events, R"({"session_id":"s"})", {"X-MIVORA-TOKEN: " + token}, 400, "bad_json"},
        {"repeated key", "POST", events, R"({"session_id":"s","session_id":"t","project_path":"/p"})",
         {"X-MIVORA-TOKEN: " + token}, 400, "bad_json"},
        {"unknown agent", "POST", events, hook_body("gemini", "running", "working", 1, {}, "g").dump(),
         {"X-MIVORA-TOKEN: " + token}, 200, "ok"},
        {"limits accepted", "POST", limits, R"({"sessionId":"abc"})", {"X-MIVORA-TOKEN: " + token}, 200, "ok"},
        {"limits, bad session id", "POST", limits, R"({"sessionId":"a.b"})", {"X-MIVORA-TOKEN: " + token}, 400,
         "bad_json"},
        {"limits, repeated window key", "POST", limits,
         R"({"sessionId":"abc","fiveHour":{"usedPercent":1,"usedPercent":2}})", {"X-MIVORA-TOKEN: " + token}, 400,
         "bad_json"},
        {"limits, no token", "POST", limits, R"({"sessionId":"abc"})", {}, 401, "unauthorized"},
        {"runtime without workers", "POST", std::string(kRuntimeRoute), R"({"method":"status"})", {}, 503,
         std::string(kRuntimeBusyBody)},
        {"runtime, any method", "GET", std::string(kRuntimeRoute), "", {}, 503, std::string(kRuntimeBusyBody)},
    };
    for (const auto& c : cases) {
        HookRequest request;
        request.method = c.method;
        request.target = c.target;
        request.body = c.body;
        request.headers = c.headers;
        const HookReply reply = send_hook_request(port_, request);
        ASSERT_EQ(reply.code, CURLE_OK) << c.name << ": " << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.answer) << c.name;
        EXPECT_EQ(reply.content_type, kPlainTextContentType) << c.name;
    }
    // The ok cases all carried the same good body, so they left one session. The gemini case
    // answered ok but created no entry for its session "g".
    EXPECT_EQ(runtime_->session_count(), 1u) << "only the accepted events reached the status table";
    EXPECT_FALSE(runtime_->entry("g"));
}

// Sends four events with times 1000 to 1003 over one connection. Only three statuses come out. The
// pre_tool_use that arrives during the permission wait is answered 200 but not applied. The
// revisions are running 1, waiting 2 and error 3.
TEST_F(HookServerTest, EventsAreAppliedInArrivalOrder) {
    start();
    // Passing the same handle to each send_hook_request lets libcurl keep the connection open
    // between requests.
    CURL* curl = curl_easy_init();  // one kept-alive connection, as a busy writer would use
    const char* states[][2] = {{"running", "user_prompt_submit"},
                               {"waiting", "permission_request"},
                               {"running", "pre_tool_use"},
                               {"error", "process_error"}};
    std::int64_t t = 1000;
    for (auto& [state, type] : states) {
        HookRequest request;
        request.target = std::string(kSessionEventsRoute);
        request.body = hook_body("claude", state, type, t++).dump();
        request.headers = {token_header()};
        // A refused event still gets 200. Refusal shows only in the status table.
        EXPECT_EQ(send_hook_request(port_, request, curl).status, 200);
    }
    curl_easy_cleanup(curl);
    const auto all = statuses_.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["state"], "running");
    EXPECT_EQ(all[1]["state"], "waiting");
    EXPECT_EQ(all[2]["state"], "error");
    EXPECT_EQ(runtime_->entry("s1")->revision, 3u) << "the tool start during the wait was refused";
}

// Checks the body cap at its exact edge, for both chunked and declared bodies. Afterwards the
// endpoint must still serve.
TEST_F(HookServerTest, BodiesAreCappedDeclaredOrChunked) {
    start();
    const std::size_t cap = HookIngestLimits{}.max_body_bytes;
    std::string padded = hook_body("claude", "running", "working", 1000).dump();
    // Trailing white space keeps the JSON valid, so only the size is under test. cap -
    // padded.size() assumes the serialized event is shorter than the cap.
    padded += std::string(cap - padded.size(), ' ');  // exactly at the cap: white space after the value

    HookRequest request;
    request.target = std::string(kSessionEventsRoute);
    request.headers = {token_header()};
    // Chunked bodies carry no Content-Length, so the server has to count the bytes as they arrive.
    request.chunked = true;
    request.body = padded;
    HookReply reply = send_hook_request(port_, request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");

    // At cap + 1 bytes the answer is bad_request, not bad_json: the size is refused before any
    // parsing.
    request.body = padded + " ";  // one byte over, in chunks
    reply = send_hook_request(port_, request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "bad_request");

    // The same oversized body, now with a declared Content-Length, is refused too.
    request.chunked = false;  // declared over the cap
    reply = send_hook_request(port_, request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "bad_request");

    // The endpoint still serves.
    EXPECT_EQ(post_event(hook_body("claude", "waiting", "permission_request", 2000)).status, 200);
}

// Cuts the request deadline to 1.5 s and leaves two connections stalled, one in its body and one
// in its request line. Twenty events must each be answered in under 1200 ms while those two hang.
// Afterwards the server must have closed both stalled connections.
TEST_F(HookServerTest, SlowClientsHoldOnlyTheirOwnConnection) {
    HookIngestLimits limits;
    limits.request_deadline = 1500ms;
    start(limits);

    RawClient stalled_body(port_);  // sends its head and one byte of a 100-byte body
    stalled_body.send(raw_head(std::string(kSessionEventsRoute), 100) + "{");
    RawClient stalled_head(port_);  // sends half a request line
    stalled_head.send("POST /internal/sess");

    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // The state alternates between waiting (even i) and running (odd i), and the time rises
        // each step, so every event is a real change.
        const HookReply reply = post_event(hook_body("claude", i % 2 ? "running" : "waiting", "working", 1000 + i));
        EXPECT_EQ(reply.status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms) << "the hook scripts give up after 1200 ms";
    }
    // The deadline ends both stalled requests.
    EXPECT_TRUE(stalled_body.closed_by_peer());
    EXPECT_TRUE(stalled_head.closed_by_peer());
}

TEST_F(HookServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
    start();
    const std::string body = hook_body("claude", "running", "working", 1000).dump();

    RawClient raw(port_);
    // The head announces the body and asks for 100-continue. The test reads only up to the end of
    // the interim response before it sends any body bytes.
    raw.send(raw_head(std::string(kSessionEventsRoute), body.size(), "Expect: 100-continue\r\n"));
    EXPECT_NE(raw.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    raw.send(body);
    auto res = raw.read_response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "ok");

    // A refused request gets its final answer at once and no invitation to send the body.
    RawClient refused(port_);
    // This head has no token and promises 10 bytes that are never sent. The 401 must arrive
    // without the server waiting for the body.
    refused.send("POST /internal/session-events HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    auto final_answer = refused.read_response();
    EXPECT_EQ(final_answer.result_int(), 401u);
    EXPECT_EQ(final_answer.body(), "unauthorized");

    // libcurl waits for the 100 as well.
    HookRequest request;
    request.target = std::string(kSessionEventsRoute);
    request.headers = {token_header()};
    request.body = hook_body("claude", "waiting", "permission_request", 2000).dump();
    // With expect_continue set, libcurl sends the Expect header. reply.headers then holds the
    // interim 100 line as well as the final head.
    request.expect_continue = true;
    const HookReply reply = send_hook_request(port_, request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.headers.find("100 Continue"), std::string::npos);
}

// Sends two requests in a single write. Each body is framed only by its own Content-Length. The
// second body has no project path, so the answers must come back in order: ok, then bad_json.
TEST_F(HookServerTest, PipelinedRequestsAreAnsweredInOrder) {
    start();
    const std::string a = hook_body("claude", "running", "working", 1000).dump();
    const std::string b = R"({"session_id":"s1"})";
    RawClient raw(port_);
    raw.send(raw_head(std::string(kSessionEventsRoute), a.size()) + a + raw_head(std::string(kSessionEventsRoute), b.size()) + b);
    auto first = raw.read_response();
    auto second = raw.read_response();
    EXPECT_EQ(first.result_int(), 200u);
    EXPECT_EQ(first.body(), "ok");
    EXPECT_EQ(second.result_int(), 400u);
    EXPECT_EQ(second.body(), "bad_json");

    // A malformed head is answered and the connection closed.
    RawClient garbage(port_);
    garbage.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.read_response().result_int(), 400u);
}

// With room for two connections, both raw clients are proven accepted by serving a request on
// each. A third connection is closed by the server. Once the two are dropped, a new event must be
// served again.
TEST_F(HookServerTest, ConnectionsBeyondTheLimitAreClosed) {
    HookIngestLimits limits;
    limits.max_connections = 2;
    start(limits);
    auto idle1 = std::make_unique<RawClient>(port_);
    auto idle2 = std::make_unique<RawClient>(port_);
    // Both held connections are served (a request on each proves they were accepted).
    const std::string body = hook_body("claude", "running", "working", 1000).dump();
    idle1->send(raw_head(std::string(kSessionEventsRoute), body.size()) + body);
    EXPECT_EQ(idle1->read_response().result_int(), 200u);
    idle2->send(raw_head(std::string(kSessionEventsRoute), body.size()) + body);
    EXPECT_EQ(idle2->read_response().result_int(), 200u);

    RawClient third(port_);
    // The third connection is closed by the server, not queued behind the held two.
    EXPECT_TRUE(third.closed_by_peer());

    // Destroying the clients closes their sockets, which frees both slots on the server.
    idle1.reset();
    idle2.reset();
    bool served = false;
    // Retries for up to 50 × 20 ms, about one second, while the server notices the freed slots.
    for (int i = 0; i < 50 && !served; ++i) {
        served = post_event(hook_body("claude", "waiting", "permission_request", 2000 + i)).status == 200;
        if (!served) std::this_thread::sleep_for(20ms);  // until the server noticed the closed sockets
    }
    EXPECT_TRUE(served);
}

// Holds 600 connections, first silent and then each with half a head. During the flood, ten hook
// events must each be served in under 1200 ms. Files must still open, and the server must stay
// near idle on the CPU. stderr must log the limit episode exactly once per case.
TEST_F(HookServerTest, AnIdleFloodLeavesRoomForHookEventsAndDescriptors) {
    testing::ScopedDescriptorLimit lowered(256);  // the endpoint then holds at most 64 connections
    ASSERT_TRUE(lowered.ok());
    start();
    struct Case {
        const char* name;
        std::string first_bytes;
    };
    const Case cases[] = {
        {"silent connections", ""},
        {"half a request head each", "POST /internal/session-events HTTP/1.1\r\n" + token_header() + "\r\n"},
    };
    // n runs across both cases (0 to 19), so event times keep rising and states keep alternating
    // from one case to the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        {
            testing::ConnectionFlood flood(port_, 600, c.first_bytes);
            // All 600 connections must be opened from the client side, even though the server
            // holds far fewer.
            ASSERT_EQ(flood.go(), 600u);
            for (int i = 0; i < 10; ++i, ++n) {
                const auto t0 = std::chrono::steady_clock::now();
                const HookReply reply = post_event(hook_body("claude", n % 2 ? "running" : "waiting", "working", 1000 + n));
                EXPECT_EQ(reply.status, 200) << "a hook event was lost";
                EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms) << "the hook scripts give up after 1200 ms";
            }
            // While the flood lasts, 32 more files can still be opened in this process.
            EXPECT_EQ(testing::files_that_open(32), 32u) << "no descriptor left for files";
            // Less than 0.3 s of CPU over a second shows the server does not spin on the
            // connections it cannot accept.
            EXPECT_LT(testing::cpu_seconds_over_a_second(), 0.3);
        }
        std::this_thread::sleep_for(500ms);  // the flood's connections end with it, and the episode
        const std::string log = ::testing::internal::GetCapturedStderr();
        // One log line per episode, not one per refused connection.
        EXPECT_EQ(testing::occurrences(log, "hook endpoint: 64 connections open, the most it holds"), 1u) << log;
    }
}

// A first event proves the loop is running. The helper is then pointed at the port to starve the
// listener of descriptors. Events must be served again within about 2 s (20 tries, 100 ms apart).
TEST_F(HookServerTest, OutOfDescriptorsTheEndpointPausesAndRecovers) {
    testing::ScopedDescriptorLimit lowered(256);
    ASSERT_TRUE(lowered.ok());
    start();
    // The server is up (its loop has what it needs) before the descriptors run out.
    ASSERT_EQ(post_event(hook_body("claude", "waiting", "working", 900)).status, 200);
    testing::expect_a_starved_listener_waits(port_, "hook endpoint");
    bool served = false;
    for (int i = 0; i < 20 && !served; ++i) {
        served = post_event(hook_body("claude", "running", "working", 1000 + i)).status == 200;
        if (!served) std::this_thread::sleep_for(100ms);  // until the pause is over
    }
    EXPECT_TRUE(served) << "the endpoint did not come back";
}

// Under the default limits, a silent connection and a half-sent request line must both be closed
// between 1.5 s and 6 s after t0. The connection whose head did arrive stays open past that point.
// Another event is served meanwhile, and the stalled request still gets an answer once its body is
// complete.
TEST_F(HookServerTest, SilentAndHalfSentHeadsAreClosedAfterTheHeadDeadline) {
    start();  // the usual limits: a head within 3 s, a body within 10 s after it
    RawClient silent(port_);
    RawClient half_line(port_);
    half_line.send("POST /internal/sess");
    RawClient stalled_body(port_);
    stalled_body.send(raw_head(std::string(kSessionEventsRoute), 100) + "{");
    const auto t0 = std::chrono::steady_clock::now();
    for (auto* client : {&silent, &half_line}) {
        EXPECT_TRUE(client->closed_by_peer());
        EXPECT_GT(std::chrono::steady_clock::now() - t0, 1500ms) << "closed before the deadline";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    }
    // A request whose head arrived has the body's own deadline, and is answered in between.
    EXPECT_EQ(post_event(hook_body("claude", "running", "working", 1000)).status, 200);
    // "{" plus 99 spaces completes the declared 100 bytes. The answer is 400 because the body is
    // not complete JSON.
    stalled_body.send(std::string(99, ' '));
    EXPECT_EQ(stalled_body.read_response().result_int(), 400u) << "the body no longer counted";
}

// Posts a rate-limit report in the camelCase format. The broadcast update must show the
// usedPercent of 130 clamped to 100.0 and the fiveHour window as 300 minutes. resetsAt goes from
// seconds to milliseconds (×1000), resetDescription is null, and updatedAt is passed through. The
// session must also be kept in the store.
TEST_F(HookServerTest, ClaudeRateLimitReportIsStoredAndBroadcast) {
    start();
    const auto reply = post(std::string(kClaudeRateLimitsRoute),
                            R"({"sessionId":"abc","fiveHour":{"usedPercent":130,"resetsAt":1700000000},"updatedAt":42})",
                            {token_header()});
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(limits_updates_.count(), 1u);
    const json update = limits_updates_.all()[0];
    EXPECT_EQ(update["sessionId"], "abc");
    EXPECT_EQ(update["session"], (json{{"usedPercent", 100.0}, {"windowMinutes", 300}, {"resetsAt", 1700000000000},
                                       {"resetDescription", nullptr}}));
    EXPECT_EQ(update["status"], "ok");
    EXPECT_EQ(update["updatedAt"], 42);
    EXPECT_TRUE(store_->contains("abc"));
}

// A hook writer as the agents' scripts are: node's http client, the token from the environment,
// a 1200 ms time-out, and every outcome printed instead of failing the agent.
constexpr const char* kNodeWriter = R"JS(
const http = require('http');
const fs = require('fs');
const [, , bodyFile, mode] = process.argv;
const body = fs.readFileSync(bodyFile, 'utf8');
const port = process.env.MIVORA_INGEST_PORT, token = process.env.MIVORA_INGEST_TOKEN;
if (!port || !token) process.exit(0);
const headers = { 'Content-Type': 'application/json', 'X-MIVORA-TOKEN': token };
if (mode !== 'chunked') headers['Content-Length'] = Buffer.byteLength(body);
const req = http.request({ host: '127.0.0.1', port: Number(port), path: '/internal/session-events',
                           method: 'POST', headers, timeout: 1200 }, (res) => {
  let text = '';
  res.setEncoding('utf8');
  res.on('data', (c) => { text += c; });
  res.on('end', () => { console.log(`${res.statusCode} ${res.headers['content-type']} ${text}`); });
});
req.on('timeout', () => { console.log('timeout'); req.destroy(); });
req.on('error', (e) => { console.log(`error ${e.message}`); });
if (mode === 'chunked') { req.write(body.slice(0, 7)); setTimeout(() => { req.end(body.slice(7)); }, 20); }
else req.end(body);
)JS";

// Runs the node writer through the shell with port and token in its environment and stderr merged
// into stdout. It returns every printed line, or an empty string if popen fails. The script and
// body paths are wrapped in single quotes. The mode is "plain", which sends a Content-Length, or
// "chunked", which omits it and sends the first 7 bytes and then the rest 20 ms later.
std::string run_node(const std::filesystem::path& script, const std::filesystem::path& body, const std::string& mode,
                     std::uint16_t port, const std::string& token) {
    const std::string command = "MIVORA_INGEST_PORT=" + std::to_string(port) + " MIVORA_INGEST_TOKEN=" + token +
                                " /usr/bin/node '" + script.string() + "' '" + body.string() + "' " + mode + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// Skipped when node is absent. Each run must print status, content type and body on one line. The
// plain run is applied as running. The chunked run, after the body file is overwritten, moves s1
// to permission_request. A token of zeros gets 401.
TEST_F(HookServerTest, NodeHookWriterIsServed) {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
    start();
    testing::TempDir dir;
    const auto script = dir.path() / "hook-writer.cjs";
    std::ofstream(script) << kNodeWriter;
    const auto body = dir.path() / "body.json";
    std::ofstream(body) << hook_body("claude", "running", "user_prompt_submit", 1000).dump();

    EXPECT_EQ(run_node(script, body, "plain", port_, config_->token), "200 text/plain; charset=UTF-8 ok\n");
    ASSERT_EQ(statuses_.count(), 1u);
    EXPECT_EQ(statuses_.all()[0]["state"], "running");

    std::ofstream(body) << hook_body("claude", "waiting", "permission_request", 2000).dump();
    EXPECT_EQ(run_node(script, body, "chunked", port_, config_->token), "200 text/plain; charset=UTF-8 ok\n");
    EXPECT_EQ(runtime_->entry("s1")->event_type, "permission_request");

    // Reuses the last body file. Only the token differs.
    EXPECT_EQ(run_node(script, body, "plain", port_, std::string(64, '0')), "401 text/plain; charset=UTF-8 unauthorized\n");
}

// Two workers each take one request and block until release is set. Four more requests then wait
// in the queue, so a seventh gets 503 in under 500 ms while hook events are still served. After
// release, the replies show that workers echo target and body, and that a queued chunked body over
// the read cap is answered 413.
TEST_F(HookServerTest, RuntimeRequestsGoToTheWorkersOrGet503AtOnce) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> taken{0};
    std::shared_ptr<RuntimeRequestQueue> server_queue;
    // The server calls the launcher with its request queue. The test keeps that queue so it can
    // watch how many requests are waiting.
    RuntimeWorkerLauncher launcher = [&](const std::shared_ptr<RuntimeRequestQueue>& queue) {
        server_queue = queue;
        for (int i = 0; i < 2; ++i) {
            auto receiver = std::make_shared<RuntimeQueueReceiver>(queue);
            std::thread([receiver, released, &taken] {
                // A worker loops until next() yields nothing, counts the request it took, and then
                // blocks on the shared future.
                while (auto request = receiver->next()) {
                    ++taken;
                    released.wait();
                    // 32768 is the read cap, so TooLarge is answered with 413.
                    auto body = request->read_body(32768);
                    if (body.status == PendingRuntimeRequest::BodyStatus::TooLarge)
                        request->respond(413, "application/json; charset=utf-8", "too large");
                    else
                        request->respond(200, "application/json; charset=utf-8",
                                         std::string(request->target()) + " " + body.body);
                }
            }).detach();
        }
    };
    start({}, launcher);

    auto runtime_call = [this](std::string body, bool chunked = false) {
        return std::async(std::launch::async, [this, body = std::move(body), chunked] {
            HookRequest request;
            request.target = std::string(kRuntimeRoute);
            request.body = body;
            request.chunked = chunked;
            return send_hook_request(port_, request);
        });
    };
    std::vector<std::future<HookReply>> calls;
    calls.push_back(runtime_call("busy-1"));
    calls.push_back(runtime_call("busy-2"));
    // Waits up to 2 s until both workers hold a request. Only then do later calls have to queue.
    for (int i = 0; i < 200 && taken.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(taken.load(), 2) << "both workers hold a request";
    // 32769 bytes is one over the workers' read cap. Sent in chunks, its size is only found once a
    // worker reads it.
    calls.push_back(runtime_call(std::string(32769, 'x'), true));  // queued: too large, in chunks
    for (int i = 0; i < 3; ++i) calls.push_back(runtime_call("queued-" + std::to_string(i)));
    // Waits up to 2.5 s for all four extra requests to sit in the queue.
    for (int i = 0; i < 500 && server_queue->queued() < 4; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_queue->queued(), 4u);

    const auto t0 = std::chrono::steady_clock::now();
    HookRequest seventh;
    seventh.target = std::string(kRuntimeRoute);
    seventh.body = R"({"method":"status"})";
    const HookReply busy = send_hook_request(port_, seventh);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, kRuntimeBusyBody);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(post_event(hook_body("claude", "running", "working", 1000)).status, 200) << "hooks are still served";

    release.set_value();
    std::vector<HookReply> replies;
    // The replies keep the order of calls: 0 and 1 are the busy pair, 2 is the oversized one, and
    // 3 to 5 are queued-0 to queued-2.
    for (auto& c : calls) replies.push_back(c.get());
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "/api/v1/runtime busy-1");
    EXPECT_EQ(replies[0].content_type, "application/json; charset=utf-8");
    EXPECT_EQ(replies[2].status, 413);
    EXPECT_EQ(replies[5].body, "/api/v1/runtime queued-2");
}

// One worker loops on next() and reports when that loop ends. After stop and join, the worker must
// finish within 5 s. A request with a 500 ms timeout must then fail at transport level.
TEST_F(HookServerTest, StopEndsTheServerAndItsWorkers) {
    std::promise<void> worker_ended;
    start({}, [&](const std::shared_ptr<RuntimeRequestQueue>& queue) {
        auto receiver = std::make_shared<RuntimeQueueReceiver>(queue);
        std::thread([receiver, &worker_ended] {
            while (receiver->next()) {
            }
            worker_ended.set_value();
        }).detach();
    });
    EXPECT_EQ(post_event(hook_body("claude", "running", "working", 1000)).status, 200);
    control_->stop();
    thread_.join();
    EXPECT_EQ(worker_ended.get_future().wait_for(5s), std::future_status::ready);
    HookRequest request;
    request.target = std::string(kSessionEventsRoute);
    request.timeout_ms = 500;
    EXPECT_NE(send_hook_request(port_, request).code, CURLE_OK) << "the listener is closed";
}

// A pipe's read end, with its write end closed, stands in for the listener. run_hook_ingest_server
// runs on the calling thread and must return. It must emit exactly one session-event notice with
// the system session fields and the fixed dedupe key.
TEST(HookServerStart, UnusableListenerReportsOnceAndEnds) {
    auto app = testing::make_test_app();
    testing::EmittedEvents notices(*app, "session-event");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);

    HookIngestServerState state;
    state.app = app.get();
    state.listener_fd = pipe_fds[0];  // not a socket: its local address cannot be read
    state.config = std::make_shared<HookIngestConfig>(HookIngestConfig{1, "t"});
    run_hook_ingest_server(std::move(state));  // returns at once

    ASSERT_EQ(notices.count(), 1u);
    const json event = notices.all()[0];
    EXPECT_TRUE(event["id"].get<std::string>().starts_with("hook-ingest-fail:"));
    EXPECT_TRUE(event["revision"].is_null());
    EXPECT_EQ(event["sessionId"], "__system__");
    EXPECT_EQ(event["projectPath"], "");
    EXPECT_EQ(event["sessionName"], "Mivora 系统");
    EXPECT_EQ(event["eventType"], "hook_error");
    EXPECT_EQ(event["title"], "Hook 接收服务启动失败");
    EXPECT_TRUE(event["body"].get<std::string>().starts_with("Hook 接收服务启动失败: "));
    EXPECT_EQ(event["severity"], "error");
    EXPECT_EQ(event["source"], "hook_ingest");
    EXPECT_EQ(event["requiresAttention"], true);
    EXPECT_EQ(event["actionable"], false);
    EXPECT_EQ(event["dedupeKey"], "hook-ingest-fail");
    EXPECT_EQ(event["metadata"], (json{{"kind", "ingest_startup_failure"}}));
}

}  // namespace
}  // namespace mivora
