/*
 * Sends one recorded clip to the speech model and turns the answer into text. transcribe_audio
 * checks the key, the audio and the model in that order, builds a JSON body carrying the audio as
 * a base64 data URL, resolves the proxy, and posts with the header and endpoint chosen by the auth
 * mode. A status outside 200-299 becomes a status-specific failure text. A JSON answer is searched
 * for text by transcript_from_answer, any other body is taken as plain text, and either one is
 * cleaned of surrounding space and trailing slashes.
 */
#include "features/voice/voice_transcription.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "features/voice/voice_http.hpp"

namespace mivora::voice {
namespace {

constexpr std::string_view kMimoApi = "https://api.xiaomimimo.com/v1/chat/completions";
constexpr std::string_view kMimoTokenPlan = "https://token-plan-cn.xiaomimimo.com/v1/chat/completions";
// The service bounds nothing; a call that never answers would keep the recording's text waiting.
constexpr std::chrono::milliseconds kTranscriptionTimeout{60'000};

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// Returns a string only when it is non-empty after trimming, and returns it trimmed; a blank
// string, a number or any other type gives none.
std::optional<std::string> usable_string(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto text = trimmed(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// Returns null for a non-object or a missing key, so callers can chain lookups without checking
// types first.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> transcript_text_from_value(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return usable_string(*value);
    constexpr std::string_view kNames[] = {"text", "content", "transcript"};
    if (value->is_array()) {
        std::string joined;
        bool any = false;
        // Each array item contributes the first of text, content and transcript that holds a
        // usable string, and pieces are joined by newlines: [{"text":"a"},{"content":"
        // "},{"content":"b"}] gives "a\nb".
        for (const auto& item : *value) {
            for (auto name : kNames) {
                const json* m = member(item, name);
                if (!m) continue;
                if (auto piece = usable_string(*m)) {
                    if (any) joined += "\n";
                    joined += *piece;
                    any = true;
                    break;
                }
            }
        }
        if (!any) return std::nullopt;
        return joined;
    }
    if (value->is_object()) {
        // For an object only the first name that is present counts: {"text":"","content":"x"}
        // yields none, whereas an array item would move on to the next name.
        for (auto name : kNames)
            if (const json* m = member(*value, name)) return usable_string(*m);
    }
    return std::nullopt;
}

std::string clean_transcript(std::string_view text) {
    auto t = trim_unicode_space(text);
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    return trimmed(t);
}

std::string transcription_status_failure(std::uint16_t status, std::string_view body) {
    std::optional<std::string> message;
    // Parsing does not throw, so a malformed body just leaves no message; error.message is
    // preferred, and the top-level message is used when that is absent or not a string.
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
        const json* error = member(parsed, "error");
        const json* m = error ? member(*error, "message") : nullptr;
        if (!m || !m->is_string()) m = member(parsed, "message");
        if (m && m->is_string()) message = trimmed(m->get_ref<const std::string&>());
    }
    // The texts for 401, 403, 429 and 5xx are fixed and ignore the server's message; 404 and other
    // statuses use that message when present, so a 400 without one gives the generic text with its
    // status number.
    if (status == 401) return "API Key 无效或已过期";
    if (status == 403) return "API Key 没有访问权限";
    if (status == 404) return message ? *message : "当前模型不存在，或当前接口不支持该模型";
    if (status == 429) return "调用频率超限，请稍后再试";
    if (status >= 500 && status <= 599) return "服务暂时不可用";
    return message ? *message : fmt::format("请求失败 ({})", status);
}

std::string transcript_from_answer(const json& answer) {
    // A usable top-level text wins. Otherwise each choice is tried in order, its message content
    // before its delta content, and the first usable one is returned; no match yields an empty
    // string, which is not a failure.
    if (const json* text = member(answer, "text"))
        if (auto t = usable_string(*text)) return *t;
    if (const json* choices = member(answer, "choices"); choices && choices->is_array()) {
        for (const auto& choice : *choices) {
            const json* message = member(choice, "message");
            if (auto t = transcript_text_from_value(message ? member(*message, "content") : nullptr)) return *t;
            const json* delta = member(choice, "delta");
            if (auto t = transcript_text_from_value(delta ? member(*delta, "content") : nullptr)) return *t;
        }
    }
    return {};
}

std::string build_transcription_body(const TranscribeRequest& request) {
    auto mime = trimmed(request.mime_type);
    if (mime.empty()) mime = "audio/wav";
    // The base64 is trimmed, so surrounding whitespace never reaches the data URL; a blank MIME
    // type has already defaulted to WAV.
    std::string data = "data:" + mime + ";base64," + trimmed(request.audio_base64);
    json part = json::object();
    part["input_audio"] = json{{"data", std::move(data)}};
    part["type"] = "input_audio";
    json body = json::object();
    body["asr_options"] = json{{"language", "auto"}};
    body["messages"] = json::array({json{{"content", json::array({std::move(part)})}, {"role", "user"}}});
    body["model"] = trimmed(request.model);
    return body.dump();
}

Result<std::string> transcribe_audio(const TranscribeRequest& request, const ProxyResolver& resolve_proxy) {
    auto key = trimmed(request.api_key);
    // These checks run before the proxy is resolved, so a missing key, empty audio or missing
    // model fails without reading the proxy settings.
    if (key.empty()) return fail("请先在设置中配置语音识别 API Key");
    if (trim_unicode_space(request.audio_base64).empty()) return fail("未识别到语音内容");
    if (trim_unicode_space(request.model).empty()) return fail("请先在设置中配置语音识别模型");

    auto body = build_transcription_body(request);
    // Only an auth mode that trims to exactly "api" uses the api-key header and the API endpoint;
    // an absent mode or any other mode sends a bearer token to the token-plan endpoint.
    bool api = request.auth_mode && trim_unicode_space(*request.auth_mode) == "api";
    auto proxy = resolve_proxy();
    if (!proxy) return fail(proxy.error());
    auto client = build_voice_http_client(*proxy, kTranscriptionTimeout, "创建语音转写客户端失败: {}");
    if (!client) return fail(client.error());
    std::vector<http::Header> headers{{"Content-Type", "application/json"}};
    if (api)
        headers.push_back({"api-key", key});
    else
        headers.push_back({"Authorization", "Bearer " + key});
    auto response = client->post(std::string(api ? kMimoApi : kMimoTokenPlan), std::move(headers), std::move(body));
    if (!response) return fail(fmt::format("语音转写请求失败: {}", response.error().message));
    // A non-2xx answer still has a body, and its error message is used in the failure text where
    // the status allows it.
    if (response->status < 200 || response->status > 299)
        return fail(transcription_status_failure(response->status, response->body));

    auto content_type = response->header("Content-Type").value_or("");
    // This is a substring test, so "application/json; charset=utf-8" counts; a body that does not
    // parse becomes a failure text instead of an exception.
    if (content_type.find("application/json") != std::string::npos) {
        try {
            return clean_transcript(transcript_from_answer(json::parse(response->body)));
        } catch (const std::exception& ex) {
            return fail(fmt::format("解析语音转写结果失败: {}", ex.what()));
        }
    }
    // Any other content type, including a missing header, is treated as the transcript itself.
    return clean_transcript(response->body);
}

}  // namespace mivora::voice
