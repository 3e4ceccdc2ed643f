#pragma once
// Polishing dictated text: one chat-completions exchange rewrites the text in a layout style, a
// guard checks the rewrite's size and form, and a second exchange with the same model checks that
// the rewrite kept the speaker's meaning. The rewrite is returned only when every check passed;
// every failure is a text, and the caller keeps the unpolished text.
//
// Threads: `polish_voice_text` blocks (two HTTP exchanges of at most 15 s each); the command runs it
// on the blocking pool. It shares nothing but the settings it reads.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "network/network_proxy.hpp"

namespace mivora::voice {

struct PolishRequest {
    std::string text;
    std::string provider;
    std::string polish_model;
    std::string api_key;
    std::string auth_mode;
    std::string region;
    std::string style;
    std::optional<std::string> instructions;
};

// The provider's endpoint, the chosen model and the request's shape, once the request is checked.
struct PolishTarget {
    std::string endpoint;
    std::string model;
    std::string auth_header;  // "Authorization" or "api-key"
    std::string auth_value;
    std::string token_member;  // "max_tokens" or "max_completion_tokens"
    bool thinking_switch = false;
};

// Checks steps 1-4 of the request (text, key, provider and model) and picks the endpoint.
Result<PolishTarget> polish_target(const PolishRequest& request);

// The style's instruction; none for an unknown style.
std::optional<std::string_view> polish_style_instruction(std::string_view style);

// The system prompt of the polishing exchange for a style instruction and trimmed instructions.
std::string polish_system_prompt(std::string_view style_instruction, std::string_view instructions);
std::string_view polish_review_prompt();

// The compact body of one exchange, keys in ascending order.
std::string build_chat_completion_body(const PolishTarget& target, std::string_view system, std::string_view user,
                                       int token_limit);

// The line without one leading "- ", "* " or "123. " marker.
std::string_view strip_list_marker(std::string_view line);
// The size and form check of an answer against the trimmed source text.
bool polish_result_acceptable(std::string_view answer, std::string_view source);
// Whether a review answer is exactly {"faithful": true}.
bool polish_review_passed(std::string_view answer);

// The stored proxy, read when the call gets to it (after the request's own checks).
using ProxyResolver = std::function<Result<ResolvedNetworkProxy>()>;

// The whole call.
Result<std::string> polish_voice_text(const PolishRequest& request, const ProxyResolver& resolve_proxy);

// Number of Unicode scalar values of UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

}  // namespace mivora::voice
