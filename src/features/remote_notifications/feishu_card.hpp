#pragma once
// Feishu notifications: the provider names, the webhook check, the payload limits and the card
// message with its signature. Pure functions; the delivery and the credential store build on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

enum class RemoteNotificationProvider { Feishu };

// "feishu" is supported; the names of providers still to come and any other text are refused.
Result<RemoteNotificationProvider> parse_remote_notification_provider(std::string_view name);

// The official Feishu bot host and the path every v2 webhook address starts with.
inline constexpr std::string_view kFeishuWebhookHost = "open.feishu.cn";
inline constexpr std::string_view kFeishuWebhookPathPrefix = "/open-apis/bot/v2/hook/";

// Checks a webhook address (white space around it allowed): an https address on the official host
// with the default port, no user information, a token after the v2 hook path, no query and no
// fragment. The address is never part of the error.
Unit validate_feishu_webhook_url(std::string_view webhook_url);

// Six bullets and the last six characters of the address's last "/" segment (all of a shorter one).
std::string feishu_endpoint_hint(std::string_view webhook_url);

struct FeishuNotificationField {
    std::string label;
    std::string value;
};

struct FeishuNotificationPayload {
    std::string event_type;  // "completed", "error", "waiting", "permission" or "test"
    std::string title;
    std::vector<FeishuNotificationField> fields;
};

inline constexpr std::size_t kFeishuTitleMaxChars = 80;
inline constexpr std::size_t kFeishuMaxFields = 8;
inline constexpr std::size_t kFeishuLabelMaxChars = 24;
inline constexpr std::size_t kFeishuValueMaxChars = 240;

// Checks the limits in order: event type, title, number of fields, then each field.
Unit validate_feishu_payload(const FeishuNotificationPayload& payload);

// Markdown escaping of a label or value: CR and LF become spaces; backslash, asterisk and backtick
// get a backslash in front.
std::string escape_feishu_markdown(std::string_view text);

// The interactive card message of a validated payload, unsigned.
json build_feishu_card_message(const FeishuNotificationPayload& payload);

// The signature Feishu asks of signed bots: base64 of HMAC-SHA256 keyed with
// "<timestamp>\n<secret>" over an empty message.
std::string sign_feishu_message(std::string_view timestamp, std::string_view secret);

// Adds "timestamp" and "sign" to the top of `message` for the Unix time `unix_seconds`.
void add_feishu_signature(json& message, std::int64_t unix_seconds, std::string_view secret);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::FeishuNotificationField> {
    static constexpr std::string_view name = "FeishuNotificationField";
    static constexpr auto fields = std::make_tuple(field("label", &FeishuNotificationField::label),
                                                   field("value", &FeishuNotificationField::value));
};

template <>
struct mivora::JsonRecord<mivora::FeishuNotificationPayload> {
    static constexpr std::string_view name = "FeishuNotificationPayload";
    static constexpr auto fields = std::make_tuple(field("eventType", &FeishuNotificationPayload::event_type),
                                                   field("title", &FeishuNotificationPayload::title),
                                                   field("fields", &FeishuNotificationPayload::fields));
};
