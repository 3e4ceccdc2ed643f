/*
 * Builds and checks Feishu bot notifications without any I/O: provider names are parsed, webhook
 * addresses and payloads are validated, and a validated payload becomes the interactive card JSON,
 * which add_feishu_signature can then stamp with a timestamp and signature. The event type picks
 * the card's header colour and emoji from one table. Validation and building both read that table,
 * so a type that passes validate_feishu_payload always has its own look. Labels and values go
 * through escape_feishu_markdown before they are joined into the card's single markdown element.
 */
#include "features/remote_notifications/feishu_card.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "core/web_url.hpp"

namespace mivora {
namespace {

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::string_view kOnlyOfficialWebhooks = "Only official Feishu v2 webhook URLs are supported";
constexpr std::string_view kFieldInvalid = "Feishu notification field is invalid";

// Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Counts each byte that is not a UTF-8 continuation byte, that is, each sequence's lead byte,
    // so a two-byte character such as "é" counts once.
    for (unsigned char byte : text)
        if (!is_utf8_continuation(byte)) ++count;
    return count;
}

// Blank means empty after trim_unicode_space, so a title made only of spaces fails the 1-character
// minimum.
bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

struct EventLook {
    std::string_view event;
    std::string_view header_template;
    std::string_view emoji;
};

// Order matters to build_feishu_card_message, which falls back to index 4, the "test" entry;
// "waiting" and "permission" share one look.
constexpr EventLook kEventLooks[] = {
    {"completed", "green", "\u2705"},      {"error", "red", "\u274C"},
    {"waiting", "orange", "\u23F3"},       {"permission", "orange", "\u23F3"},
    {"test", "blue", "\U0001F514"},
};

// Linear, exact, case-sensitive match that returns null for any type not in the table;
// validate_feishu_payload turns that null into an error.
const EventLook* event_look(std::string_view event) {
    for (const auto& look : kEventLooks)
        if (look.event == event) return &look;
    return nullptr;
}

}  // namespace

Result<RemoteNotificationProvider> parse_remote_notification_provider(std::string_view name) {
    // Exact match only, so "Feishu" or " feishu" falls through to the unknown-provider error.
    if (name == "feishu") return RemoteNotificationProvider::Feishu;
    if (name == "dingtalk" || name == "wechat" || name == "qq" || name == "telegram")
        return fail(fmt::format("Remote notification provider '{}' is not supported yet", name));
    return fail(fmt::format("Unknown remote notification provider '{}'", name));
}

Unit validate_feishu_webhook_url(std::string_view webhook_url) {
    auto url = parse_web_url(trim_unicode_space(webhook_url));
    if (!url) return fail("Invalid Feishu webhook URL");
    // The parser leaves the port out when it is the scheme's default, so any port here is another one.
    const bool official = url->scheme == "https" && url->host == kFeishuWebhookHost && !url->port &&
                          url->username.empty() && !url->password && url->path.starts_with(kFeishuWebhookPathPrefix) &&
                          url->path.size() > kFeishuWebhookPathPrefix.size() && !url->query && !url->fragment;
    // The size test demands a token after the prefix, so a path of just "/open-apis/bot/v2/hook/"
    // is refused even on the official host.
    if (!official) return fail(std::string(kOnlyOfficialWebhooks));
    return {};
}

std::string feishu_endpoint_hint(std::string_view webhook_url) {
    std::string_view segment = webhook_url;
    // The segment is whatever follows the last "/", or the whole text when there is none; a
    // trailing "/" leaves an empty segment, and the hint is then bullets alone.
    if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
    std::size_t keep = 0;
    std::size_t start = segment.size();
    // Walks back from the end, counting lead bytes, until six characters are kept. For
    // "abcdef123456", start stops at 6 and the hint ends in "123456"; a three-character segment is
    // kept whole when start reaches 0.
    while (start > 0 && keep < 6) {
        --start;
        if (!is_utf8_continuation(static_cast<unsigned char>(segment[start]))) ++keep;
    }
    return fmt::format("{}{}", kBullets, segment.substr(start));
}

Unit validate_feishu_payload(const FeishuNotificationPayload& payload) {
    if (!event_look(payload.event_type)) return fail("Unsupported Feishu notification event");
    if (blank(payload.title) || char_count(payload.title) > kFeishuTitleMaxChars)
        return fail("Feishu notification title must contain 1 to 80 characters");
    if (payload.fields.size() > kFeishuMaxFields) return fail("Feishu notification contains too many fields");
    // Every field is checked; an empty value is allowed, but a blank label is not.
    for (const auto& f : payload.fields) {
        if (blank(f.label) || char_count(f.label) > kFeishuLabelMaxChars || char_count(f.value) > kFeishuValueMaxChars)
            return fail(std::string(kFieldInvalid));
    }
    return {};
}

std::string escape_feishu_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte and still leaves multibyte characters intact, because the four bytes it
    // changes are ASCII and never occur inside a UTF-8 sequence.
    for (char c : text) {
        switch (c) {
            case '\r':
            case '\n': out += ' '; break;
            case '\\': out += "\\\\"; break;
            case '*': out += "\\*"; break;
            case '`': out += "\\`"; break;
            default: out += c;
        }
    }
    return out;
}

json build_feishu_card_message(const FeishuNotificationPayload& payload) {
    const EventLook* look = event_look(payload.event_type);
    // A type outside the table gets the "test" look.
    if (!look) look = &kEventLooks[4];
    std::string content;
    for (const auto& f : payload.fields) {
        // One line per field, joined by newlines. Escaping turns any CR or LF inside a label or
        // value into a space, so a field cannot span lines. No fields gives an empty markdown
        // element.
        if (!content.empty()) content += '\n';
        content += fmt::format("**{}**\uFF1A{}", escape_feishu_markdown(f.label), escape_feishu_markdown(f.value));
    }
    json title = {{"tag", "plain_text"},
                  {"content", fmt::format("{} {}", look->emoji, trim_unicode_space(payload.title))}};
    json card = {
        {"schema", "2.0"},
        {"config", {{"update_multi", true}}},
        {"header", {{"template", look->header_template}, {"title", std::move(title)}}},
        {"body",
         {{"direction", "vertical"},
          {"padding", "12px 12px 12px 12px"},
          {"elements", json::array({json{{"tag", "markdown"}, {"content", std::move(content)}}})}}},
    };
    return json{{"msg_type", "interactive"}, {"card", std::move(card)}};
}

std::string sign_feishu_message(std::string_view timestamp, std::string_view secret) {
    const std::string key = fmt::format("{}\n{}", timestamp, secret);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char kEmpty[1] = {0};
    // kEmpty supplies a non-null data pointer; with length 0, none of it is hashed.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), kEmpty, 0, digest, &length);
    // Base64 size: every 3 digest bytes become 4 characters, rounded up, so a 32-byte SHA-256
    // digest gives 4 * 11 = 44.
    std::string encoded(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    // Trims to the count EVP_EncodeBlock reports, which excludes its terminating NUL.
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

void add_feishu_signature(json& message, std::int64_t unix_seconds, std::string_view secret) {
    // The same decimal text goes into the message and into the signing key, so the two always
    // agree.
    const std::string timestamp = std::to_string(unix_seconds);
    message["timestamp"] = timestamp;
    message["sign"] = sign_feishu_message(timestamp, secret);
}

}  // namespace mivora
