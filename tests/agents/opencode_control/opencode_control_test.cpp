#include "agents/opencode_control/opencode_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/json.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::SeenRequest;

// OpenCode's local server as the control step sees it, with its answers scripted per test. Every
// request must carry the Basic credentials of `password`, else it is answered 401.
struct FakeOpenCode {
    std::string password = "s3cret";
    int health_status = 200;
    int create_status = 200;
    std::string create_body = R"({"id":"ses_Ab-9","title":"x"})";
    int prompt_status = 200;
    int message_status = 200;
    bool stores_prompt = true;
    std::string stored_text;  // what the listing shows; the submitted text when empty
    int select_succeeds_on = 1;  // the attempt (from 1) that gets `true`; 0: none

    // Back to the answers of a server that works (the caller holds `mutex`).
    void reset() {
        health_status = 200;
        create_status = 200;
        create_body = R"({"id":"ses_Ab-9","title":"x"})";
        prompt_status = 200;
        message_status = 200;
        stores_prompt = true;
        stored_text.clear();
        select_succeeds_on = 1;
        submitted.reset();
        select_attempts = 0;
    }

    CannedResponse answer(const SeenRequest& r) {
        std::lock_guard lock(mutex);
        if (r.header("authorization") != opencode_authorization(password)) return {401, {}, "unauthorized"};
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/global/health") return {health_status, {}, R"({"healthy":true})"};
        if (r.method == "POST" && path == "/session") return {create_status, {}, create_body};
        if (path.ends_with("/prompt_async")) {
            submitted = json::parse(r.body)["parts"][0]["text"].get<std::string>();
            return {prompt_status, {}, ""};
        }
        if (path.ends_with("/message")) {
            json listing = json::array({json{{"info", {{"role", "assistant"}}}, {"parts", json::array()}}});
            if (stores_prompt && submitted)
                listing.push_back(json{{"info", {{"role", "user"}}},
                                       {"parts", json::array({json{{"type", "text"},
                                                                   {"text", stored_text.empty() ? *submitted : stored_text}}})}});
            return {message_status, {}, listing.dump()};
        }
        if (path == "/tui/select-session") {
            ++select_attempts;
            return {200, {}, select_attempts == select_succeeds_on ? "true" : "false"};
        }
        if (r.method == "DELETE") return {200, {}, "true"};
        return {404, {}, ""};
    }

    std::mutex mutex;
    std::optional<std::string> submitted;
    int select_attempts = 0;
};

class OpenCodeControl : public ::testing::Test {
protected:
    OpenCodeControlRequest request(std::string prompt = "  修复登录 \n第二行 ") const {
        return {fake_.password, server_.port(), std::move(prompt), "/tmp/my project/ä"};
    }
    Unit run(const OpenCodeControlRequest& r) { return control_opencode_session(r, timing_); }
    Unit run() { return run(request()); }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
        return out;
    }
    std::size_t count(const std::string& line) const {
        const auto all = paths();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    FakeOpenCode fake_;
    testing::LoopbackHttpServer server_{[this](const SeenRequest& r) { return fake_.answer(r); }};
    OpenCodeControlTiming timing_{.deadline = 1500ms, .poll_interval = 20ms, .request_timeout = 1s,
                                  .select_attempts = 8, .select_interval = 5ms};
};

TEST_F(OpenCodeControl, HandsOverTheWholePromptAndSwitchesTheInterface) {
    // Proxy variables of our own environment are never used for the loopback calls.
    testing::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
    testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    auto handed = run();
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(fake_.submitted, "  修复登录 \n第二行 ");

    const auto requests = server_.requests();
    ASSERT_GE(requests.size(), 5u);
    for (const auto& r : requests) {
        EXPECT_NE(r.target.find("?directory=%2Ftmp%2Fmy+project%2F%C3%A4"), std::string::npos) << r.target;
        EXPECT_EQ(r.header("authorization"), "Basic " + std::string("b3BlbmNvZGU6czNjcmV0"));  // opencode:s3cret
    }
    EXPECT_EQ(paths()[0], "GET /global/health");
    EXPECT_EQ(paths()[1], "POST /session");
    EXPECT_EQ(requests[1].body, "{}");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(paths()[2], "POST /session/ses_Ab-9/prompt_async");
    EXPECT_EQ(json::parse(requests[2].body),
              json::parse(R"({"parts":[{"type":"text","text":"  修复登录 \n第二行 "}]})"));
    EXPECT_EQ(paths()[3], "GET /session/ses_Ab-9/message");
    EXPECT_TRUE(requests[3].target.ends_with("&limit=20")) << requests[3].target;
    // The first switch succeeded; the other seven are still sent.
    EXPECT_EQ(count("POST /tui/select-session"), 8u);
    EXPECT_EQ(json::parse(requests.back().body), json::parse(R"({"sessionID":"ses_Ab-9"})"));
    EXPECT_EQ(count("DELETE /session/ses_Ab-9"), 0u);
}

TEST_F(OpenCodeControl, WaitsForTheServerWithinOneDeadline) {
    // Wrong credentials: at once, without waiting for the deadline.
    fake_.password = "other";
    const auto started = std::chrono::steady_clock::now();
    auto refused = control_opencode_session({"s3cret", server_.port(), "p", "/p"}, timing_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OpenCode 本地控制认证失败");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(server_.requests().size(), 1u);

    fake_.password = "s3cret";
    fake_.health_status = 503;
    const auto restarted = std::chrono::steady_clock::now();
    auto unavailable = run();
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "OpenCode 本地服务启动失败（HTTP 503）");
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, timing_.deadline);
}

TEST_F(OpenCodeControl, AServerThatNeverComesUpTimesOut) {
    std::uint16_t port = 0;
    {
        testing::LoopbackHttpServer gone([](const SeenRequest&) { return CannedResponse{}; });
        port = gone.port();
    }
    timing_.deadline = 300ms;
    auto refused = control_opencode_session({"s3cret", port, "p", "/p"}, timing_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "等待 OpenCode 本地服务启动超时");
}

TEST_F(OpenCodeControl, RefusesBadSessionAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // a prefix
    };
    const std::vector<Case> cases = {
        {401, "", "OpenCode 会话接口认证失败"},
        {500, "", "OpenCode 会话创建失败（HTTP 500）"},
        {200, "{}", "OpenCode 会话响应无效: "},
        {200, "not json", "OpenCode 会话响应无效: "},
        {200, R"({"id":42})", "OpenCode 会话响应无效: "},
        {200, R"(["ses_1"])", "OpenCode 会话响应无效: "},
        {200, R"({"id":"abc"})", "OpenCode 返回了无效的会话 ID"},
        {200, R"({"id":"ses/../x"})", "OpenCode 返回了无效的会话 ID"},
        {200, R"({"id":"ses x"})", "OpenCode 返回了无效的会话 ID"},
        {200, R"({"id":""})", "OpenCode 返回了无效的会话 ID"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(fake_.mutex);
            fake_.create_status = c.status;
            fake_.create_body = c.body;
        }
        auto refused = run();
        ASSERT_FALSE(refused) << c.body;
        EXPECT_TRUE(refused.error().starts_with(c.error)) << c.body << ": " << refused.error();
        if (c.error.ends_with(": ")) {
            EXPECT_GT(refused.error().size(), c.error.size()) << c.body;
        }
    }
    EXPECT_EQ(count("POST /session"), cases.size());
    EXPECT_EQ(fake_.submitted, std::nullopt);
}

TEST_F(OpenCodeControl, DiscardsASessionWhosePromptWasNotStored) {
    struct Case {
        std::function<void(FakeOpenCode&)> script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](FakeOpenCode& f) { f.prompt_status = 401; }, "OpenCode 问题接口认证失败"},
        {[](FakeOpenCode& f) { f.prompt_status = 500; }, "OpenCode 完整问题提交失败（HTTP 500）"},
        {[](FakeOpenCode& f) { f.message_status = 401; }, "OpenCode 消息接口认证失败"},
        {[](FakeOpenCode& f) { f.stores_prompt = false; }, "等待 OpenCode 确认完整问题超时"},
        // Matched exactly: a trimmed copy of the prompt is not the prompt.
        {[](FakeOpenCode& f) { f.stored_text = "修复登录 \n第二行"; }, "等待 OpenCode 确认完整问题超时"},
        {[](FakeOpenCode& f) { f.message_status = 500; }, "等待 OpenCode 确认完整问题超时"},
    };
    std::size_t deletes = 0;
    for (const auto& c : cases) {
        {
            std::lock_guard lock(fake_.mutex);
            fake_.reset();
            c.script(fake_);
        }
        auto refused = run();
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(count("DELETE /session/ses_Ab-9"), ++deletes) << c.error;
        EXPECT_EQ(count("POST /tui/select-session"), 0u);
    }
}

TEST_F(OpenCodeControl, TheInterfaceSwitchNeedsOneOfEightAttempts) {
    fake_.select_succeeds_on = 8;
    EXPECT_TRUE(run());
    EXPECT_EQ(count("POST /tui/select-session"), 8u);

    {
        std::lock_guard lock(fake_.mutex);
        fake_.select_attempts = 0;
        fake_.select_succeeds_on = 0;
    }
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OpenCode 已接收问题，但侧边界面无法切换到新会话");
    EXPECT_EQ(count("POST /tui/select-session"), 16u);
    EXPECT_EQ(count("DELETE /session/ses_Ab-9"), 0u) << "the session is kept";
}

TEST(OpenCodePassword, IsFortyEightLettersAndDigitsNewEachTime) {
    const std::string a = make_opencode_password();
    const std::string b = make_opencode_password();
    EXPECT_EQ(a.size(), kOpenCodePasswordLength);
    EXPECT_NE(a, b);
    for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace mivora
