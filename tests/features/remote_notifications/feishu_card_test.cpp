/*
 * Checks the Feishu helpers through tables of cases: the provider name parser, the webhook address
 * check, the masked endpoint hint, payload limits, markdown escaping, the card JSON built for each
 * event, and the request signature. Each row is checked with its own name or input in the failure
 * message, so one bad row does not hide the others. The signature test compares against the
 * openssl and base64 command-line tools, so it needs both on the path.
 */
#include "features/remote_notifications/feishu_card.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "expect_outcome.hpp"

namespace mivora {
namespace {

// A well-formed official address, used as the accepted baseline of the webhook table.
constexpr const char* kOfficial = "https://open.feishu.cn/open-apis/bot/v2/hook/0a1b2c3d-token";

TEST(FeishuProviderTest, OnlyFeishuIsSupported) {
    // Only the exact lowercase name is accepted. Names of providers planned for later get a 'not
    // supported yet' error, while any other text is unknown, including a different case or an
    // empty string.
    EXPECT_TRUE(parse_remote_notification_provider("feishu"));
    for (const char* later : {"dingtalk", "wechat", "qq", "telegram"})
        EXPECT_EQ(parse_remote_notification_provider(later).error(),
                  std::string("Remote notification provider '") + later + "' is not supported yet");
    EXPECT_EQ(parse_remote_notification_provider("Feishu").error(), "Unknown remote notification provider 'Feishu'");
    EXPECT_EQ(parse_remote_notification_provider("").error(), "Unknown remote notification provider ''");
}

// Input that cannot be parsed gets the invalid-URL error. A parseable address gets the refusal
// unless it has the https scheme, the official host, the default port and the v2 hook path with a
// non-empty last segment, and has no user info, query or fragment. Surrounding whitespace, host
// case and an explicit :443 do not matter, while even a bare trailing '?' is refused.
TEST(FeishuWebhookTest, AcceptsOnlyOfficialV2Addresses) {
    constexpr const char* kRefused = "Only official Feishu v2 webhook URLs are supported";
    constexpr const char* kInvalid = "Invalid Feishu webhook URL";
    struct Case {
        std::string url;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {kOfficial, nullptr},
        {std::string("  ") + kOfficial + "\t\n", nullptr},
        {"https://OPEN.FEISHU.CN/open-apis/bot/v2/hook/abc", nullptr},        // the parser lowers the host
        {"https://open.feishu.cn:443/open-apis/bot/v2/hook/abc", nullptr},    // the default port, spelt out
        {"http://open.feishu.cn/open-apis/bot/v2/hook/abc", kRefused},
        {"https://open.feishu.cn.evil.example/open-apis/bot/v2/hook/abc", kRefused},
        {"https://evil.example/open-apis/bot/v2/hook/abc", kRefused},
        {"https://open.larksuite.com/open-apis/bot/v2/hook/abc", kRefused},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/abc?x=1", kRefused},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/abc?", kRefused},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/abc#frag", kRefused},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/", kRefused},
        {"https://open.feishu.cn/open-apis/bot/v2/hook", kRefused},
        {"https://open.feishu.cn/open-apis/bot/v1/hook/abc", kRefused},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/../../x/abc", kRefused},
        {"https://open.feishu.cn:8443/open-apis/bot/v2/hook/abc", kRefused},
        {"https://user@open.feishu.cn/open-apis/bot/v2/hook/abc", kRefused},
        {"https://user:pw@open.feishu.cn/open-apis/bot/v2/hook/abc", kRefused},
        {"https://:pw@open.feishu.cn/open-apis/bot/v2/hook/abc", kRefused},
        {"open.feishu.cn/open-apis/bot/v2/hook/abc", kInvalid},
        {"https://open.feishu.cn:99999/open-apis/bot/v2/hook/abc", kInvalid},
        {"", kInvalid},
    };
    for (const auto& c : cases) testing::expect_outcome(validate_feishu_webhook_url(c.url), c.error, c.url);
}

TEST(FeishuWebhookTest, EndpointHintShowsTheEndOfTheLastSegment) {
    const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022";
    struct Case {
        const char* url;
        std::string hint;
    };
    // The hint is the bullets plus the last six Unicode scalar values of the last path segment.
    // 'abcdefgh' gives 'cdefgh', while 'abc' and 'abcdef' are shown whole. The mixed row drops
    // only the leading 'x' from seven characters of one to four bytes each. An empty segment
    // leaves only the bullets.
    const Case cases[] = {
        {"https://open.feishu.cn/open-apis/bot/v2/hook/abcdefgh", bullets + "cdefgh"},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/abc", bullets + "abc"},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/abcdef", bullets + "abcdef"},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/x\u00e9\u6f22\U0001F514yz9", bullets + "\u00e9\u6f22\U0001F514yz9"},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/", bullets},
    };
    for (const auto& c : cases) EXPECT_EQ(feishu_endpoint_hint(c.url), c.hint) << c.url;
}

// Builds a payload with the given event and title plus `fields` numbered fields labelled 'label
// 0', 'label 1' and so on, each with the value 'value'.
FeishuNotificationPayload payload_of(std::string event, std::string title, std::size_t fields = 0) {
    FeishuNotificationPayload p{std::move(event), std::move(title), {}};
    for (std::size_t i = 0; i < fields; ++i) p.fields.push_back({"label " + std::to_string(i), "value"});
    return p;
}

// Concatenates `times` copies of `piece`. This reaches length limits exactly, and multibyte pieces
// show that limits count characters rather than bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(FeishuPayloadTest, LimitsCountUnicodeScalarValues) {
    constexpr const char* kTitle = "Feishu notification title must contain 1 to 80 characters";
    constexpr const char* kField = "Feishu notification field is invalid";
    // Adds one field to an otherwise valid payload, so that a row can fail only through that
    // field.
    auto with_field = [](std::string label, std::string value) {
        auto p = payload_of("completed", "t");
        p.fields.push_back({std::move(label), std::move(value)});
        return p;
    };
    struct Case {
        const char* name;
        FeishuNotificationPayload payload;
        const char* error;
    };
    // The title must have 1 to 80 characters, counted before trimming, and must not be blank after
    // trimming. A payload may have at most eight fields, labels of 1 to 24 non-blank characters
    // and values of 0 to 240 characters. 80 four-byte characters are 320 bytes and still pass,
    // while 79 letters between two spaces count as 81 and fail.
    const Case cases[] = {
        {"every event", payload_of("permission", "t"), nullptr},
        {"unknown event", payload_of("finished", "t"), "Unsupported Feishu notification event"},
        {"event is case-sensitive", payload_of("Test", "t"), "Unsupported Feishu notification event"},
        {"80 four-byte characters", payload_of("test", repeat("\U0001F514", 80)), nullptr},
        {"81 characters", payload_of("test", repeat("a", 81)), kTitle},
        {"80 counted untrimmed", payload_of("test", " " + repeat("a", 79) + " "), kTitle},
        {"blank title", payload_of("test", " \t\u3000"), kTitle},
        {"empty title", payload_of("test", ""), kTitle},
        {"no fields", payload_of("test", "t", 0), nullptr},
        {"eight fields", payload_of("test", "t", 8), nullptr},
        {"nine fields", payload_of("test", "t", 9), "Feishu notification contains too many fields"},
        {"title checked before fields", payload_of("test", "", 9), kTitle},
        {"empty value", with_field("label", ""), nullptr},
        {"24-character label", with_field(repeat("\u6f22", 24), "v"), nullptr},
        {"25-character label", with_field(repeat("a", 25), "v"), kField},
        {"blank label", with_field("  ", "v"), kField},
        {"240-character value", with_field("l", repeat("\u00e9", 240)), nullptr},
        {"241-character value", with_field("l", repeat("a", 241)), kField},
    };
    for (const auto& c : cases) testing::expect_outcome(validate_feishu_payload(c.payload), c.error, c.name);
}

// Asterisks and backticks get a backslash and backslashes are doubled. Each CR or LF becomes one
// space, so CRLF turns into two. Underscore, tilde and brackets pass through untouched.
TEST(FeishuCardTest, EscapesMarkdownInOrder) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a*b", "a\\*b"},
        {"line\r\nbreak", "line  break"},
        {"back\\slash", "back\\\\slash"},
        {"`code`", "\\`code\\`"},
        {"\\*", "\\\\\\*"},  // the backslash is doubled before the asterisk gets its own
        {"_~[link](x)", "_~[link](x)"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_feishu_markdown(c.in), c.out) << c.in;
}

TEST(FeishuCardTest, BuildsTheCardOfEachEvent) {
    struct Case {
        const char* event;
        const char* header;
        const char* emoji;
    };
    // Waiting and permission share the orange header and the same emoji, while every other event
    // has its own colour.
    const Case cases[] = {{"completed", "green", "\u2705"},
                          {"error", "red", "\u274C"},
                          {"waiting", "orange", "\u23F3"},
                          {"permission", "orange", "\u23F3"},
                          {"test", "blue", "\U0001F514"}};
    for (const auto& c : cases) {
        // The padded title shows that the header title is trimmed and prefixed with the event
        // emoji and a space. It is not markdown-escaped, because it is a plain_text element.
        auto p = payload_of(c.event, "  Build *done*  ");
        p.fields = {{"Pro*ject", "mivora"}, {"Note", "two\nlines"}, {"Empty", ""}};
        json card = build_feishu_card_message(p);
        // Each field becomes one markdown line '**label**：value' with a full-width colon, and the
        // lines are joined by newlines. The label's asterisk is escaped, and the JSON encoding
        // doubles that backslash again. The value's newline becomes a space, and an empty value
        // leaves nothing after the colon.
        const std::string expected =
            std::string(R"({"msg_type":"interactive","card":{"schema":"2.0","config":{"update_multi":true},)") +
            R"("header":{"template":")" + c.header + R"(","title":{"tag":"plain_text","content":")" + c.emoji +
            R"( Build *done*"}},"body":{"direction":"vertical","padding":"12px 12px 12px 12px","elements":[)" +
            R"({"tag":"markdown","content":"**Pro\\*ject**：mivora\n**Note**：two lines\n**Empty**："}]}}})";
        EXPECT_EQ(to_json_text(card), expected) << c.event;
    }
    // With no fields, the single markdown element is still present but its content is empty.
    EXPECT_EQ(build_feishu_card_message(payload_of("test", "t"))["card"]["body"]["elements"][0]["content"], "");
}

// The real openssl, keyed with "<timestamp>\n<secret>" over an empty message.
std::string openssl_signature(const std::string& timestamp, const std::string& secret) {
    // printf builds the key from the timestamp, a newline and the secret, each single-quoted for
    // the shell, so a secret with spaces reaches openssl as one argument. The binary digest is
    // then base64-encoded.
    const std::string command = "openssl dgst -sha256 -hmac \"$(printf '%s\\n%s' '" + timestamp + "' '" + secret +
                                "')\" -binary </dev/null | base64";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result here makes the size assertion in the caller fail with its message.
    if (!pipe) return out;
    char chunk[256];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(FeishuCardTest, SignatureMatchesOpenssl) {
    for (const std::string secret : {"SEC0123456789abcdef", "x", "with spaces and \u00e9"}) {
        const std::string expected = openssl_signature("1700000000", secret);
        // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters (eleven groups of
        // four, the last one padded). Any other size means openssl did not run.
        ASSERT_EQ(expected.size(), 44u) << "openssl gave no signature";
        EXPECT_EQ(sign_feishu_message("1700000000", secret), expected) << secret;
    }
    json message = build_feishu_card_message(payload_of("test", "t"));
    // The timestamp goes in as a number but must come out as a string. The timestamp and sign keys
    // are expected to follow the keys already present, in that order, which the key order check
    // below relies on the message object keeping.
    add_feishu_signature(message, 1700000000, "SEC0123456789abcdef");
    std::vector<std::string> keys;
    for (const auto& [key, _] : message.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"msg_type", "card", "timestamp", "sign"}));
    EXPECT_EQ(message["timestamp"], "1700000000");
    EXPECT_EQ(message["sign"], openssl_signature("1700000000", "SEC0123456789abcdef"));
}

}  // namespace
}  // namespace mivora
