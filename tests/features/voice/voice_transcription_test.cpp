/*
 * Tests audio transcription: request checks made before proxy resolution, the request body with
 * the audio as a data URL, and the mapping of failure statuses to messages. It also covers text
 * extraction from several answer shapes. Full exchanges run against a loopback TLS server under
 * the host that the auth mode selects.
 */
#include "features/voice/voice_transcription.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"

namespace mivora::voice {
namespace {

using testing::CannedResponse;
using testing::LoopbackTlsServer;
using testing::SeenRequest;

ResolvedNetworkProxy direct() { return ResolvedNetworkProxy{"disabled", "disabled", {}, {}, "", {}}; }

// Fields are audio, MIME type, model, key and auth mode. The key is checked first (a blank key
// wins even when the audio is empty), then the audio, then the model, all before the resolver.
TEST(VoiceTranscription, ChecksBeforeTheNetwork) {
    struct Case {
        TranscribeRequest request;
        const char* error;
    } cases[] = {
        {{"", "", "", "   ", std::nullopt}, "请先在设置中配置语音识别 API Key"},
        {{"  ", "audio/wav", "m", "k", std::nullopt}, "未识别到语音内容"},
        {{"UklGRg==", "audio/wav", " ", "k", std::nullopt}, "请先在设置中配置语音识别模型"},
    };
    for (const auto& c : cases) {
        auto result = transcribe_audio(c.request, []() -> Result<ResolvedNetworkProxy> { return fail("proxy asked"); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(VoiceTranscription, BodyIsADataUrl) {
    // An empty MIME type becomes audio/wav, audio and model are trimmed, and language is always
    // "auto".
    EXPECT_EQ(build_transcription_body({" UklGRg== ", "  ", " mimo-v2.5-asr ", "k", std::nullopt}),
              R"({"asr_options":{"language":"auto"},"messages":[{"content":[{"input_audio":{"data":"data:audio/wav;base64,UklGRg=="},"type":"input_audio"}],"role":"user"}],"model":"mimo-v2.5-asr"})");
}

// 401, 403, 429 and 503 map to fixed messages whatever the body says. A 404 prefers a trimmed
// error.message. Other statuses use error.message, fall back to a top-level message when that is
// not a string, and otherwise give the code in parentheses.
TEST(VoiceTranscription, StatusFailures) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* error;
    } cases[] = {
        {401, R"({"error":{"message":"bad"}})", "API Key 无效或已过期"},
        {403, "", "API Key 没有访问权限"},
        {404, R"({"error":{"message":"  no such model  "}})", "no such model"},
        {404, "<html>Not Found</html>", "当前模型不存在，或当前接口不支持该模型"},
        {429, "", "调用频率超限，请稍后再试"},
        {503, R"({"message":"x"})", "服务暂时不可用"},
        {418, "", "请求失败 (418)"},
        {400, R"({"message":" top level "})", "top level"},
        {400, R"({"error":{"message":3},"message":"fallback"})", "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(transcription_status_failure(c.status, c.body), c.error) << c.status;
}

// Non-blank "text" wins. Otherwise the text and transcript parts of choice contents are trimmed
// and joined by newlines, and delta content is used when message content is null. A choice without
// string text is skipped for the next one, and non-array choices yield empty text.
TEST(VoiceTranscription, TextFromAnswers) {
    struct Case {
        const char* answer;
        const char* text;
    } cases[] = {
        {R"({"text":" 你好 "})", "你好"},
        {R"({"text":"   ","choices":[{"message":{"content":[{"text":"第一"},{"transcript":" 第二 "},{"other":1}]}}]})",
         "第一\n第二"},
        {R"({"choices":[{"message":{"content":null},"delta":{"content":" 增量 "}}]})", "增量"},
        {R"({"choices":[{"message":{"content":{"text":5,"content":"ignored"}}},{"message":{"content":"second"}}]})",
         "second"},
        {R"({"choices":"nope"})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(transcript_from_answer(json::parse(c.answer)), c.text) << c.answer;
    // Trailing slashes, backslashes and spaces are stripped.
    EXPECT_EQ(clean_transcript(" word/\\ "), "word");
    EXPECT_EQ(clean_transcript(" a / "), "a");
}

class TranscriptionExchangeTest : public ::testing::Test {
protected:
    // Every request to this server gets the same canned answer.
    void start(const std::string& host, CannedResponse answer) {
        server = std::make_unique<LoopbackTlsServer>([answer](const SeenRequest&) { return answer; }, "127.0.0.2", host);
        ASSERT_TRUE(server->ok());
        http::OutsideOverride redirection;
        redirection.connect_to = {fmt::format("{}:443:127.0.0.2:{}", host, server->port())};
        redirection.ca_file = server->ca_file();
        http::set_outside_override(redirection);
    }
    void TearDown() override { http::set_outside_override(std::nullopt); }
    static Result<std::string> run(std::optional<std::string> auth_mode) {
        return transcribe_audio({"UklGRg==", "", "mimo-v2.5-asr", " key ", std::move(auth_mode)},
                                [] { return Result<ResolvedNetworkProxy>(direct()); });
    }
    std::unique_ptr<LoopbackTlsServer> server;
};

TEST_F(TranscriptionExchangeTest, ApiKeyModeUsesTheApiHostAndHeader) {
    start("api.xiaomimimo.com", {200, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"text":"你好/"})"});
    // " api " is trimmed and selects the api host with an api-key header and no Authorization.
    auto result = run(" api ");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "你好");
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("api-key"), "key");
    EXPECT_FALSE(seen[0].header("Authorization"));
}

TEST_F(TranscriptionExchangeTest, TokenPlanModeAndPlainTextAnswers) {
    start("token-plan-cn.xiaomimimo.com", {200, {{"Content-Type", "text/plain"}}, " 文字/\\ "});
    // Upper-case "API" does not select api mode: the request goes to the token-plan host with a
    // Bearer header. A plain-text answer is used after cleaning.
    auto result = run("API");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "文字");
    EXPECT_EQ(server->requests().at(0).header("Authorization"), "Bearer key");
}

TEST_F(TranscriptionExchangeTest, BrokenJsonAnswer) {
    // A JSON content type with a malformed body yields the parse-error prefix; an absent auth mode
    // also uses the token-plan host.
    start("token-plan-cn.xiaomimimo.com", {200, {{"Content-Type", "application/json"}}, "{oops"});
    auto result = run(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("解析语音转写结果失败: ")) << result.error();
}

}  // namespace
}  // namespace mivora::voice
