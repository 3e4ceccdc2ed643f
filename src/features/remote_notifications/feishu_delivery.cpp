/*
 * Sends one built card to the webhook over HTTPS and judges Feishu's answer.
 * deliver_feishu_notification rechecks the address, then builds the card and signs it when there
 * is a secret. It configures a client with no redirects, https only and a response cap, and
 * applies the proxy. It posts once more after a pause when the first attempt gets no answer or a
 * 5xx. Every error text that could carry the address, its token or the secret passes through
 * without_feishu_secrets first.
 */
#include "features/remote_notifications/feishu_delivery.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace {

constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty needle would match at every position, so it is ignored.
    if (what.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the needle is not
    // scanned again.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Whether an attempt is worth repeating: no answer at all, or a server error.
bool retryable(const http::HttpOutcome& outcome) {
    // 4xx answers are final; only transport failures and server errors get the second attempt.
    return !outcome || (outcome->status >= 500 && outcome->status <= 599);
}

Unit judge_answer(const http::HttpResponse& answer) {
    // The body is judged even on a non-2xx answer, so Feishu's code and message reach the error; a
    // body that is not JSON fails here whatever the status.
    auto body = parse_json_tracking_duplicates(answer.body, 64);
    if (!body) return fail_with("Invalid Feishu response: ", body.error());
    strip_duplicate_markers(*body);
    std::int64_t code = -1;
    std::string message = "unknown error";
    if (body->is_object()) {
        if (auto it = body->find("code"); it != body->end() && it->is_number_integer()) code = it->get<std::int64_t>();
        if (auto it = body->find("msg"); it != body->end() && it->is_string()) message = it->get<std::string>();
    }
    // Both conditions must hold. HTTP 200 with {"code":0} succeeds, while HTTP 200 with
    // {"code":1,"msg":"x"} gives "Feishu rejected the notification (1): x". A body without an
    // integer code reports -1.
    if (answer.status >= 200 && answer.status <= 299 && code == 0) return {};
    return fail(fmt::format("Feishu rejected the notification ({}): {}", code, message));
}

}  // namespace

std::string without_feishu_secrets(std::string text, const FeishuCredentials& credentials) {
    constexpr std::string_view kHidden = "\u2022\u2022\u2022\u2022\u2022\u2022";
    // The whole address is replaced before its token, so no part of it survives around the
    // bullets.
    replace_all(text, credentials.webhook_url, kHidden);
    std::string_view token = credentials.webhook_url;
    if (auto slash = token.rfind('/'); slash != std::string_view::npos) token.remove_prefix(slash + 1);
    // Tokens and secrets under 4 bytes are left alone, so short strings do not blank ordinary
    // words.
    if (token.size() >= 4) replace_all(text, token, kHidden);
    if (credentials.signing_secret && credentials.signing_secret->size() >= 4)
        replace_all(text, *credentials.signing_secret, kHidden);
    return text;
}

Unit deliver_feishu_notification(const FeishuCredentials& credentials, const FeishuNotificationPayload& payload,
                                 const ResolvedNetworkProxy& proxy, const FeishuDeliveryOptions& options) {
    if (auto valid = validate_feishu_webhook_url(credentials.webhook_url); !valid) return valid;

    json message = build_feishu_card_message(payload);
    if (credentials.signing_secret && !credentials.signing_secret->empty()) {
        // The timestamp is taken once, so the retry posts the same signed body.
        const std::int64_t now = options.unix_seconds ? options.unix_seconds() : now_unix_ms() / 1000;
        add_feishu_signature(message, now, *credentials.signing_secret);
    }

    http::HttpClientBuilder builder;
    builder.timeout(options.request_timeout)
        .connect_timeout(options.request_timeout)
        .max_redirects(0)
        .max_response_bytes(kMaxAnswerBytes)
        .protocols("https")
        .user_agent("Mivora");
    if (!options.ca_file.empty()) builder.ca_file(options.ca_file);
    auto configured = apply_proxy_to_http_client(std::move(builder), proxy);
    if (!configured) return fail(configured.error());
    auto client = configured->build();
    if (!client) return fail_with("Failed to create Feishu HTTP client: ", without_feishu_secrets(client.error(), credentials));

    // Posts to the trimmed address, the same text that validate_feishu_webhook_url accepted.
    const std::string url(trim_unicode_space(credentials.webhook_url));
    const std::string body = to_json_text(message);
    const std::vector<http::Header> headers = {{"Content-Type", "application/json"}};
    auto outcome = client->post(url, headers, body);
    if (retryable(outcome)) {
        std::this_thread::sleep_for(options.retry_pause);
        outcome = client->post(url, headers, body);
    }
    if (!outcome) return fail_with("Failed to reach Feishu: ", without_feishu_secrets(outcome.error().message, credentials));
    auto judged = judge_answer(*outcome);
    if (!judged) return fail(without_feishu_secrets(judged.error(), credentials));
    return {};
}

}  // namespace mivora
