#pragma once
// One prompt through one agent's own command-line program, unattended and without tools, and its
// plain-text answer: the command line per agent, the prompt fed on standard input (or, for the
// agents that take it so, as one element of the argument vector; never through a shell), both
// output streams captured on threads and capped at 4 MiB each, one 90 s budget for up to three
// attempts, codex's JSON event stream, failures classified into a few kinds the interface can
// explain, retries only for the kinds worth retrying, and the answer cleaned of quotes and fences.
//
// Agents without a documented switch that turns their tools off (Antigravity and OpenCode) are
// refused before anything starts: an answer written by an agent that may edit the project is not
// what a commit-message button promises.
//
// Every abandoned attempt ends the tool's whole process tree; an attempt whose tool exited also
// ends what the tool left running, so no process of a run outlives it.
//
// Threads: `run_agent_text` blocks its caller (a blocking-pool worker) for up to the budget; per
// attempt it starts two reader threads and at most one writer thread. The clock and the sleep are
// injectable so that the back-off can be tested without waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "network/network_proxy.hpp"

namespace mivora {

struct AgentTextRunError {
    std::string code;
    std::optional<std::string> detail;
    std::optional<std::int64_t> exit_code;
    std::uint32_t attempts = 1;
    friend bool operator==(const AgentTextRunError&, const AgentTextRunError&) = default;
};

// The kinds, as the `code` texts.
namespace agent_text_kind {
inline constexpr std::string_view kCapacity = "capacity";
inline constexpr std::string_view kRateLimited = "rateLimited";
inline constexpr std::string_view kAuthentication = "authentication";
inline constexpr std::string_view kQuota = "quota";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kOutputLimit = "outputLimit";
inline constexpr std::string_view kEmptyOutput = "emptyOutput";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kInvalidInput = "invalidInput";
inline constexpr std::string_view kProcessFailed = "processFailed";
}  // namespace agent_text_kind

template <class T>
using AgentTextResult = std::expected<T, AgentTextRunError>;

// detail = summarize_cli_output(text) (none without a text or an empty summary), no exit code,
// one attempt.
AgentTextRunError new_agent_text_error(std::string_view kind, std::optional<std::string_view> text);
AgentTextRunError invalid_input_error(std::string_view text);

// How an agent is started for a text run.
struct AgentTextCommand {
    std::vector<std::string> args;
    bool prompt_on_stdin = true;
};

// The arguments for `agent_id` and `prompt`; invalidInput "不支持的智能体: {id}" for an id without
// a row, and for an agent whose tools cannot be switched off.
AgentTextResult<AgentTextCommand> agent_text_command(std::string_view agent_id, const std::string& prompt);

// The answer of a codex event stream: completed, the final message and the error message.
struct CodexEvents {
    bool completed = false;
    std::optional<std::string> final_message;
    std::optional<std::string> error_message;
};
CodexEvents parse_codex_events(std::string_view output);

// Classification of a finished attempt that gave no usable answer.
AgentTextRunError classify_agent_failure(std::string_view agent_id, std::uint32_t exit_code, std::string_view out,
                                         std::string_view err, const std::optional<std::string>& codex_error);

// CRLF to LF, quotes and backticks off both ends of the answer and of every line, runs of blank
// lines to one, no blank lines at either end; emptyOutput when nothing is left.
AgentTextResult<std::string> clean_agent_text(std::string_view text);

struct AgentTextRunHooks {
    // The tool's full path; resolve_agent_cli when unset.
    std::function<Result<std::string>(std::string_view)> resolve;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds budget = std::chrono::seconds(90);
};

AgentTextResult<std::string> run_agent_text(std::string_view agent_id, const std::string& prompt,
                                            std::string_view project_path, const ResolvedNetworkProxy& proxy,
                                            const AgentTextRunHooks& hooks = {});

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::AgentTextRunError> {
    using T = mivora::AgentTextRunError;
    static constexpr std::string_view name = "AgentTextRunError";
    static constexpr auto fields =
        std::make_tuple(mivora::field("code", &T::code), mivora::field("detail", &T::detail),
                        mivora::field("exitCode", &T::exit_code), mivora::field("attempts", &T::attempts));
};
