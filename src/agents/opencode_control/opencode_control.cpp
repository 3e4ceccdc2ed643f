/*
 * Hands a new OpenCode session its prompt over OpenCode's local HTTP server on 127.0.0.1.
 * OpenCodeServer stamps every request with the base URL, the form-encoded project directory and
 * Basic authorization. control_opencode_session calls wait_for_health, create_session,
 * submit_prompt, wait_for_confirmation and select_in_interface in that order, and both waits share
 * one deadline. A session whose prompt fails to submit or to be confirmed is deleted. The file
 * also makes the per-start password and its Authorization value.
 */
#include "agents/opencode_control/opencode_control.hpp"

#include <openssl/evp.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace mivora {

namespace {

using Clock = std::chrono::steady_clock;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+".
std::string form_encode(std::string_view text) {
    // Encodes byte by byte, so "a b/c" becomes "a+b%2Fc" and a UTF-8 "é" (C3 A9) becomes "%C3%A9".
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The id is pasted into later URL paths, so only letters, digits, "_" and "-" pass, which rules
// out "/" and "?". An empty id fails the prefix test, and a bare "ses" passes.
bool is_valid_opencode_session_id(std::string_view id) {
    if (!id.starts_with("ses")) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// True when some user message of the listing holds a text part that is exactly `prompt`.
bool listing_holds_prompt(const json& messages, const std::string& prompt) {
    // The expected shape is an array of {info: {role}, parts: [{type, text}]}. Malformed entries
    // are skipped, and a body that failed to parse is not an array, so it gives false.
    if (!messages.is_array()) return false;
    for (const auto& message : messages) {
        if (!message.is_object()) continue;
        const auto info = message.find("info");
        // value() yields null for a missing role, and null never equals "user".
        if (info == message.end() || !info->is_object() || info->value("role", json()) != "user") continue;
        const auto parts = message.find("parts");
        if (parts == message.end() || !parts->is_array()) continue;
        for (const auto& part : *parts)
            if (part.is_object() && part.value("type", json()) == "text" && part.value("text", json()) == prompt)
                return true;
    }
    return false;
}

class OpenCodeServer {
public:
    // The directory is encoded once here and reused in every request.
    OpenCodeServer(http::HttpClient client, const OpenCodeControlRequest& request)
        : client_(std::move(client)),
          base_(fmt::format("http://127.0.0.1:{}", request.port)),
          directory_(form_encode(request.project_path)),
          authorization_(opencode_authorization(request.password)) {}

    http::HttpOutcome send(std::string method, std::string_view path, std::optional<json> body = std::nullopt,
                           std::string_view extra_query = {}) const {
        http::HttpRequest request;
        request.method = std::move(method);
        // extra_query is appended after the directory parameter, so it must begin with "&", e.g.
        // /session/ses1/message?directory=%2Fp&limit=20.
        request.url = fmt::format("{}{}?directory={}{}", base_, path, directory_, extra_query);
        request.headers.push_back({"Authorization", authorization_});
        if (body) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = body->dump();
        }
        return client_.send(request);
    }

private:
    http::HttpClient client_;
    std::string base_;
    std::string directory_;
    std::string authorization_;
};

// A 2xx reply returns at once. A 401 fails at once because retrying cannot help. Transport errors
// and other statuses are retried every poll_interval until the deadline, which then reports the
// last HTTP status if there was one, or else a timeout.
Unit wait_for_health(const OpenCodeServer& server, Clock::time_point deadline, const OpenCodeControlTiming& timing) {
    for (;;) {
        auto answer = server.send("GET", "/global/health");
        if (answer && is_success(answer->status)) return {};
        if (answer && answer->status == 401) return fail("OpenCode 本地控制认证失败");
        if (Clock::now() >= deadline) {
            if (answer) return fail(fmt::format("OpenCode 本地服务启动失败（HTTP {}）", answer->status));
            return fail("等待 OpenCode 本地服务启动超时");
        }
        std::this_thread::sleep_for(timing.poll_interval);
    }
}

// The session is created with an empty JSON object as its body. The reply must be a JSON object
// whose "id" is a string passing is_valid_opencode_session_id, and parse exceptions become
// failures.
Result<std::string> create_session(const OpenCodeServer& server) {
    auto answer = server.send("POST", "/session", json::object());
    if (!answer) return fail_with("OpenCode 会话创建失败: ", answer.error().message);
    if (answer->status == 401) return fail("OpenCode 会话接口认证失败");
    if (!is_success(answer->status)) return fail(fmt::format("OpenCode 会话创建失败（HTTP {}）", answer->status));
    std::string id;
    try {
        const json created = json::parse(answer->body);
        if (!created.is_object()) return fail_with("OpenCode 会话响应无效: ", "expected a JSON object");
        const auto member = created.find("id");
        if (member == created.end()) return fail_with("OpenCode 会话响应无效: ", "missing field `id`");
        if (!member->is_string()) return fail_with("OpenCode 会话响应无效: ", "field `id` is not a string");
        id = member->get<std::string>();
    } catch (const json::exception& ex) {
        return fail_with("OpenCode 会话响应无效: ", ex.what());
    }
    if (!is_valid_opencode_session_id(id)) return fail("OpenCode 返回了无效的会话 ID");
    return id;
}

Unit submit_prompt(const OpenCodeServer& server, const std::string& id, const std::string& prompt) {
    // A single text part carries the prompt unchanged, which is what wait_for_confirmation later
    // matches exactly.
    const json body = {{"parts", json::array({json{{"type", "text"}, {"text", prompt}}})}};
    auto answer = server.send("POST", "/session/" + id + "/prompt_async", body);
    if (!answer) return fail_with("OpenCode 完整问题提交失败: ", answer.error().message);
    if (answer->status == 401) return fail("OpenCode 问题接口认证失败");
    if (!is_success(answer->status)) return fail(fmt::format("OpenCode 完整问题提交失败（HTTP {}）", answer->status));
    return {};
}

Unit wait_for_confirmation(const OpenCodeServer& server, const std::string& id, const std::string& prompt,
                           Clock::time_point deadline, const OpenCodeControlTiming& timing) {
    for (;;) {
        auto answer = server.send("GET", "/session/" + id + "/message", std::nullopt, "&limit=20");
        if (answer && answer->status == 401) return fail("OpenCode 消息接口认证失败");
        // Parsing without exceptions yields a discarded value on bad JSON, which
        // listing_holds_prompt rejects, so a garbled reply is just polled again.
        if (answer && is_success(answer->status) &&
            listing_holds_prompt(json::parse(answer->body, nullptr, false), prompt))
            return {};
        // This is the deadline shared with wait_for_health, so confirmation only gets whatever
        // time the health wait left.
        if (Clock::now() >= deadline) return fail("等待 OpenCode 确认完整问题超时");
        std::this_thread::sleep_for(timing.poll_interval);
    }
}

// Every attempt is sent, whatever the earlier ones got: the interface may take a while to listen.
bool select_in_interface(const OpenCodeServer& server, const std::string& id, const OpenCodeControlTiming& timing) {
    // The result is true if any attempt gets a 2xx status with a body that is exactly JSON true.
    // The sleep only comes between attempts, so the defaults give 8 requests and 7 pauses of 250
    // ms.
    bool selected = false;
    for (int attempt = 0; attempt < timing.select_attempts; ++attempt) {
        auto answer = server.send("POST", "/tui/select-session", json{{"sessionID", id}});
        if (answer && is_success(answer->status) && json::parse(answer->body, nullptr, false) == json(true))
            selected = true;
        if (attempt + 1 < timing.select_attempts) std::this_thread::sleep_for(timing.select_interval);
    }
    return selected;
}

}  // namespace

std::string make_opencode_password() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string password;
    // Rejected bytes are why this may draw more than one batch of 64 bytes, and bytes left over
    // once 48 characters are collected are discarded.
    while (password.size() < kOpenCodePasswordLength) {
        unsigned char bytes[64];
        secure_random_bytes(bytes, sizeof bytes);
        for (unsigned char b : bytes) {
            // 248 = 4 × 62: bytes above it would favour the first letters.
            if (b >= 248 || password.size() == kOpenCodePasswordLength) continue;
            password.push_back(kAlphabet[b % kAlphabet.size()]);
        }
    }
    return password;
}

std::string opencode_authorization(std::string_view password) {
    const std::string credentials = fmt::format("opencode:{}", password);
    // This is 4·ceil(n/3). With a 48-character password, "opencode:" plus it is 57 bytes, giving
    // 4·19 = 76 characters.
    std::string encoded(4 * ((credentials.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(credentials.data()),
                                        static_cast<int>(credentials.size()));
    // The buffer is trimmed to the length EVP_EncodeBlock reports.
    encoded.resize(static_cast<std::size_t>(written));
    return "Basic " + encoded;
}

Unit control_opencode_session(const OpenCodeControlRequest& request, const OpenCodeControlTiming& timing) {
    // Loopback only: never through a proxy, which would see the password.
    auto client = http::HttpClientBuilder()
                      .timeout(timing.request_timeout)
                      .connect_timeout(timing.request_timeout)
                      .max_redirects(0)
                      .loopback()
                      .build();
    if (!client) return fail_with("无法创建 OpenCode 本地控制客户端: ", client.error());
    const OpenCodeServer server(std::move(*client), request);
    // The deadline is taken once, before any request, and covers both waiting loops.
    const auto deadline = Clock::now() + timing.deadline;

    if (auto healthy = wait_for_health(server, deadline, timing); !healthy) return healthy;
    auto id = create_session(server);
    if (!id) return fail(id.error());

    Unit handed = submit_prompt(server, *id, request.prompt);
    // Confirmation runs only if the submit succeeded, so one check below covers both failures.
    if (handed) handed = wait_for_confirmation(server, *id, request.prompt, deadline, timing);
    if (!handed) {
        (void)server.send("DELETE", "/session/" + *id);
        return handed;
    }
    // A failed switch does not delete the session, since the prompt is already confirmed as
    // stored.
    if (!select_in_interface(server, *id, timing)) return fail("OpenCode 已接收问题，但侧边界面无法切换到新会话");
    return {};
}

}  // namespace mivora
