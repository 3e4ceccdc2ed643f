/*
 * Tests the voice-text polish feature in layers: request checks that must fail before the proxy
 * resolver is called, the endpoint, auth header and JSON body chosen per provider, the length
 * guard on a polished answer, and strict parsing of the review verdict. The fixture runs a
 * loopback TLS server under the API host name, and the HTTP client's outside override routes
 * connections to it. Full exchanges can then be checked: a polish call, then a review call, and
 * each way either one can fail. Every test starts from request(), whose key is padded with spaces
 * so trimming is always exercised.
 */
#include "features/voice/voice_polish.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"

namespace mivora::voice {
namespace {

using testing::CannedResponse;
using testing::LoopbackTlsServer;
using testing::SeenRequest;

// Tests whose checks come after the proxy step return this resolved proxy from their resolver, so
// polish_voice_text goes on past it; its first two fields are "disabled" and the rest are empty.
ResolvedNetworkProxy direct() { return ResolvedNetworkProxy{"disabled", "disabled", {}, {}, "", {}}; }

PolishRequest request(std::string text = "嗯，明天三点开会，不对，四点。") {
    // PolishedThenReviewed expects the header "Bearer sk-test", which shows the padded key is
    // trimmed before use; the empty model falls back to the provider's default.
    return PolishRequest{std::move(text), "deepseek", "", " sk-test ", "", "", "continuous", std::nullopt};
}

// The pieces are multi-byte UTF-8 characters, so the limits below are counted in characters:
// repeat("字", 8000) is 24000 bytes yet still passes the 8000 check.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Checks that come before the network: the proxy resolver must not even be asked.
TEST(VoicePolish, RequestChecksInOrder) {
    // Each case makes one change to a fresh valid request and names the error expected; the
    // resolver flags any call, which proves the check runs before the network.
    struct Case {
        const char* name;
        std::function<void(PolishRequest&)> change;
        const char* error;
    } cases[] = {
        {"blank text", [](PolishRequest& r) { r.text = "  \n "; }, "语音文本为空或过长"},
        {"8001 characters", [](PolishRequest& r) { r.text = repeat("字", 8001); }, "语音文本为空或过长"},
        {"blank key", [](PolishRequest& r) { r.api_key = "  "; }, "缺少智能整理服务 API Key"},
        {"provider letter case", [](PolishRequest& r) { r.provider = "DeepSeek"; }, "整理模型不在可选列表中"},
        {"dashscope other model",
         [](PolishRequest& r) {
             // This provider is accepted only with its default model, so naming another model is
             // rejected; the case above shows provider names are matched with letter case.
             r.provider = "dashscope";
             r.polish_model = "qwen-max";
         },
         "整理模型不在可选列表中"},
        {"key checked before model",
         [](PolishRequest& r) {
             // With both the key blank and the provider unknown, the key error is returned, so the
             // key is checked before the provider and model list.
             r.api_key = "";
             r.provider = "nobody";
         },
         "缺少智能整理服务 API Key"},
    };
    for (auto& c : cases) {
        auto r = request();
        c.change(r);
        bool asked = false;
        // The resolver fails on purpose: if a check were skipped, the returned error would be this
        // text, and the error comparison would also catch it.
        auto result = polish_voice_text(r, [&]() -> Result<ResolvedNetworkProxy> {
            asked = true;
            return fail("proxy asked");
        });
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_FALSE(asked) << c.name;
    }
    // 8,000 characters pass the text check (they reach the proxy step).
    auto r = request(repeat("字", 8000));
    // At exactly 8000 characters the first error comes from the resolver, so the text limit is
    // 8000 inclusive.
    auto result = polish_voice_text(r, []() -> Result<ResolvedNetworkProxy> { return fail("proxy reached"); });
    EXPECT_EQ(result.error(), "proxy reached");
}

// The style and instruction checks only report once a resolver has succeeded, so they run after
// the proxy step; "faithful" is not an accepted style, unlike "continuous" and "structured".
TEST(VoicePolish, StyleAndInstructionsAfterTheProxy) {
    auto r = request();
    r.style = "faithful";
    EXPECT_EQ(polish_voice_text(r, [] { return Result<ResolvedNetworkProxy>(direct()); }).error(), "未知的语音整理方式");
    r.style = "structured";
    r.instructions = "  " + repeat("词", 2001) + " ";
    EXPECT_EQ(polish_voice_text(r, [] { return Result<ResolvedNetworkProxy>(direct()); }).error(),
              "自定义整理提示词不能超过 2000 字");
}

// polish_target maps provider, model, auth mode and region to an endpoint and auth header. Region
// is matched with case ("Singapore" keeps the default host, "singapore" switches), and auth mode
// "api" selects an api-key header carrying the bare key. Bodies have sorted keys and a trimmed
// model. The mimo body uses max_completion_tokens, and the dashscope body has no thinking field.
TEST(VoicePolish, ProviderEndpointsAndBodies) {
    struct Case {
        const char* provider;
        const char* model;
        const char* auth_mode;
        const char* region;
        const char* endpoint;
        const char* auth_header;
        const char* auth_value;
        const char* body;
    } cases[] = {
        {"deepseek", " deepseek-v4-pro ", "", "", "https://api.deepseek.com/chat/completions", "Authorization",
         "Bearer k",
         R"({"max_tokens":7,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"deepseek-v4-pro","stream":false,"thinking":{"type":"disabled"}})"},
        {"dashscope", "", "", "Singapore", "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions",
         "Authorization", "Bearer k",
         R"({"max_tokens":7,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"qwen-plus","stream":false})"},
        {"dashscope", "", "", "singapore", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1/chat/completions",
         "Authorization", "Bearer k", nullptr},
        {"dashscope", "", "", "us", "https://dashscope-us.aliyuncs.com/compatible-mode/v1/chat/completions",
         "Authorization", "Bearer k", nullptr},
        {"mimo", "", "api", "", "https://api.xiaomimimo.com/v1/chat/completions", "api-key", "k",
         R"({"max_completion_tokens":7,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"mimo-v2.6-flash","stream":false,"thinking":{"type":"disabled"}})"},
        {"mimo", "mimo-v2.6-pro", "token-plan", "", "https://token-plan-cn.xiaomimimo.com/v1/chat/completions",
         "Authorization", "Bearer k", nullptr},
    };
    for (const auto& c : cases) {
        // The key " k " shows up as "k" in every auth value, so it is trimmed here too.
        PolishRequest r{"文本", c.provider, c.model, " k ", c.auth_mode, c.region, "continuous", std::nullopt};
        auto target = polish_target(r);
        ASSERT_TRUE(target) << c.provider << ": " << target.error();
        EXPECT_EQ(target->endpoint, c.endpoint);
        EXPECT_EQ(target->auth_header, c.auth_header);
        EXPECT_EQ(target->auth_value, c.auth_value);
        if (c.body) {
            EXPECT_EQ(build_chat_completion_body(*target, "S", "U", 7), c.body);
        }
    }
}

// The accepted answer length scales with the source: a 12-character source allows up to 16, and a
// 13-character source allows up to 120. "12a." is not taken as a list marker, so its four
// characters count: 4+12=16 passes and 4+13=17 fails. Answers of bare punctuation or inside a code
// fence are rejected.
TEST(VoicePolish, ResultGuard) {
    const std::string twelve = repeat("字", 12);
    const std::string thirteen = repeat("字", 13);
    struct Case {
        std::string answer;
        std::string source;
        bool ok;
    } cases[] = {
        {repeat("好", 16), twelve, true},
        {repeat("好", 17), twelve, false},
        {repeat("好", 120), thirteen, true},
        {repeat("好", 121), thirteen, false},
        {"。！？……", twelve, false},
        {"```\n好\n```", twelve, false},
        // Markers and white space are not counted: 16 characters in four list lines.
        {"1. 好好好好\n2. 好好好好\n- 好好好好\n* 好好 好好", twelve, true},
        {"12a. " + repeat("好", 12), twelve, true},
        {"12a. " + repeat("好", 13), twelve, false},
    };
    for (const auto& c : cases) EXPECT_EQ(polish_result_acceptable(c.answer, c.source), c.ok) << c.answer;
}

// A verdict passes only as a JSON object whose single member faithful is boolean true, with outer
// spaces allowed; a string "true", extra members, code fences, arrays, bare true and empty text
// all fail.
TEST(VoicePolish, ReviewVerdicts) {
    EXPECT_TRUE(polish_review_passed(R"({"faithful":true})"));
    EXPECT_TRUE(polish_review_passed(R"( { "faithful" : true } )"));
    for (const char* answer : {R"({"faithful":false})", R"({"faithful":"true"})", R"({"faithful":true,"why":"ok"})",
                               "```json\n{\"faithful\":true}\n```", "[true]", "true", ""})
        EXPECT_FALSE(polish_review_passed(answer)) << answer;
}

// A fake chat-completions service under DeepSeek's name, reached through the test override.
class PolishExchangeTest : public ::testing::Test {
protected:
    // Each incoming request is numbered from 1 by the shared counter before the canned answer is
    // chosen. The override must be in place before polish() runs, and TearDown clears it so later
    // tests connect normally.
    void start(std::function<CannedResponse(int exchange, const SeenRequest&)> answer) {
        server = std::make_unique<LoopbackTlsServer>(
            [this, answer = std::move(answer)](const SeenRequest& seen) { return answer(++exchanges, seen); },
            "127.0.0.2", "api.deepseek.com");
        ASSERT_TRUE(server->ok());
        http::OutsideOverride redirection;
        // Connections to the API host on port 443 go to the loopback server's port instead, and
        // its CA file is trusted, so requests keep the real host name.
        redirection.connect_to = {fmt::format("api.deepseek.com:443:127.0.0.2:{}", server->port())};
        redirection.ca_file = server->ca_file();
        http::set_outside_override(redirection);
    }
    void TearDown() override { http::set_outside_override(std::nullopt); }

    Result<std::string> polish(PolishRequest r = request()) {
        return polish_voice_text(r, [] { return Result<ResolvedNetworkProxy>(direct()); });
    }

    // Builds a 200 reply shaped like a chat completion with one choice; finish "length" stands for
    // a cut-off answer.
    static CannedResponse content(const std::string& text, const std::string& finish = "stop") {
        json body = {{"choices", json::array({{{"finish_reason", finish}, {"message", {{"content", text}}}}})}};
        return CannedResponse{200, {{"Content-Type", "application/json"}}, body.dump()};
    }

    // Tests reset this to 0 before each start, so every new server numbers its first exchange as
    // 1.
    std::atomic<int> exchanges{0};
    std::unique_ptr<LoopbackTlsServer> server;
};

TEST_F(PolishExchangeTest, PolishedThenReviewed) {
    start([](int exchange, const SeenRequest&) {
        // Exchange 1 answers the polish call with padded text and exchange 2 answers the review;
        // the final result is the trimmed polish answer.
        return exchange == 1 ? content("  明天四点开会。 ") : content(R"({"faithful":true})");
    });
    auto r = request();
    r.instructions = " 用全角标点 ";
    auto result = polish(r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "明天四点开会。");
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
    auto first = json::parse(seen[0].body);
    // The polish call asks for 2048 tokens and the review for 128, which tells the two requests
    // apart.
    EXPECT_EQ(first["max_tokens"], 2048);
    EXPECT_EQ(first["messages"][1]["content"], "嗯，明天三点开会，不对，四点。");
    auto system = first["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("整理方式要求（不得违反校对和保真规则）：按原有顺序连贯"), std::string::npos);
    // The instructions are trimmed and placed at the very end of the system prompt, after a colon
    // and newline.
    EXPECT_TRUE(system.ends_with("：\n用全角标点"));
    auto second = json::parse(seen[1].body);
    EXPECT_EQ(second["max_tokens"], 128);
    EXPECT_EQ(second["messages"][0]["content"], std::string(polish_review_prompt()));
    // The review message is a JSON object with sorted keys holding the untrimmed preferences, the
    // trimmed result and the original source.
    EXPECT_EQ(second["messages"][1]["content"],
              R"({"preferences":" 用全角标点 ","result":"明天四点开会。","source":"嗯，明天三点开会，不对，四点。"})");
}

// A review that fails with a status is reported as an error rather than passed over. An unknown
// status is reported with a placeholder reason; a "length" finish or blank content reads as
// truncated.
TEST_F(PolishExchangeTest, AnswersThatFail) {
    struct Case {
        const char* name;
        std::function<CannedResponse(int)> answer;
        const char* error;
    } cases[] = {
        {"401", [](int) { return CannedResponse{401, {}, "{}"}; }, "语音整理服务返回 401 Unauthorized"},
        {"unknown status", [](int) { return CannedResponse{470, {}, "{}"}; }, "语音整理服务返回 470 <unknown status code>"},
        {"truncated", [](int) { return content("明天", "length"); }, "语音整理结果为空或被截断"},
        {"empty content", [](int) { return content("   "); }, "语音整理结果为空或被截断"},
        {"too long", [](int) { return content(repeat("长", 200)); }, "语音整理结果无效"},
        {"review false", [](int e) { return e == 1 ? content("明天四点开会。") : content(R"({"faithful":false})"); },
         "整理结果未通过原意核对"},
        {"review fails", [](int e) { return e == 1 ? content("明天四点开会。") : CannedResponse{500, {}, ""}; },
         "语音整理服务返回 500 Internal Server Error"},
    };
    for (auto& c : cases) {
        exchanges = 0;
        // Capturing c by reference is sound because polish() finishes inside this iteration; start
        // replaces both the server and the override.
        start([&](int exchange, const SeenRequest&) { return c.answer(exchange); });
        auto result = polish();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    exchanges = 0;
    start([](int, const SeenRequest&) { return CannedResponse{200, {}, "not json"}; });
    // A 200 body that is not JSON yields the parse-error prefix; the second polish() call only
    // builds the failure message.
    EXPECT_TRUE(polish().error().starts_with("解析语音整理结果失败: ")) << polish().error();
}

// When the polished answer equals the source, the review is skipped, so the server sees only one
// request.
TEST_F(PolishExchangeTest, UnchangedTextSkipsTheReview) {
    start([](int, const SeenRequest&) { return content("明天四点开会。"); });
    auto result = polish(request("明天四点开会。"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(server->requests().size(), 1u);
}

}  // namespace
}  // namespace mivora::voice
