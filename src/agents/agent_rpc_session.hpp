#pragma once
// An agent program run as a long-lived child that speaks one JSON message per line on its standard
// input and output, for one quota query (the Qoder and Codex readers).
//
// - The child runs in its own process group and session, in a fixed working folder (the caller's
//   choice; the readers use the home folder, never the application's current one).
// - Two unnamed, detached threads serve it: one reads the output into a channel of lines (split at
//   "\n", a trailing "\r" removed; it ends at the end of the stream, on a read error or on a line
//   that is not valid UTF-8), one keeps the last 100,000 bytes of the error output, read in
//   4,096-byte chunks and decoded with U+FFFD for invalid sequences (a character split between two
//   chunks is kept whole), the front cut on a character boundary. Each thread ends by itself once its pipe closes, which teardown brings about.
// - `next_session_line` never blocks longer than 100 ms at a time, so both the deadline and the end
//   of the child are noticed within 100 ms.
// - Teardown (releasing the session) closes the child's input, then ends the child with its whole
//   tree unless it has already ended, and reaps it. It never fails.
//
// Threads: a session is used from one thread; only the error tail is shared (behind its lock).
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::size_t kAgentErrorTailBytes = 100'000;

class AgentRpcSession;

// Releasing a session tears it down (see above).
struct AgentRpcSessionRelease {
    void operator()(AgentRpcSession* session) const;
};
using AgentRpcSessionPtr = std::unique_ptr<AgentRpcSession, AgentRpcSessionRelease>;

struct AgentRpcStartFailure {
    enum class Kind {
        Start,   // the process did not start (detail: the system's text), or a thread could not
        Stdin,   // its input pipe is missing
        Stdout,  // its output pipe is missing
    };
    Kind kind = Kind::Start;
    std::string detail;
};

struct AgentRpcOptions {
    // The working folder of the child; none: the home folder (or "/" when that is unknown).
    std::optional<std::filesystem::path> cwd;
};

// Starts `program` (a full path) with `args`, all three standard streams piped.
std::expected<AgentRpcSessionPtr, AgentRpcStartFailure> start_agent_rpc_session(
    const std::string& program, const std::vector<std::string>& args, const AgentRpcOptions& options = {});

// Writes `text` and "\n" to the child's standard input (unbuffered); the error is the system's text.
Unit write_session_line(AgentRpcSession& session, std::string_view text);

struct SessionDeadlinePassed {};
struct SessionChildEnded {};
using SessionLine = std::variant<std::string, SessionDeadlinePassed, SessionChildEnded>;

// The next output line, or deadline-passed once `deadline` is reached, or child-ended when the
// output has ended (every line taken) or the child is seen to have ended during an empty slice.
SessionLine next_session_line(AgentRpcSession& session, std::chrono::steady_clock::time_point deadline);

// A copy of the error tail now (empty when nothing arrived).
std::string session_error_tail(const AgentRpcSession& session);

// The child's process id (tests).
int session_child_pid(const AgentRpcSession& session);

// `text` with every bearer-like token masked: what follows "Bearer " and the values of
// "access_token", "id_token", "refresh_token", "api_key" and "token" assignments, and anything that
// looks like an OpenAI-style key ("sk-…"), become "***". Applied to every error output that is shown
// or cached.
std::string mask_bearer_tokens(std::string_view text);

// The last line of a trimmed error tail, white space runs made one space, cut to 500 characters
// with "…" appended when longer, tokens masked. Empty when the tail is blank.
std::string summarize_error_tail(std::string_view tail);

// True when `line` (any case) contains "<!doctype html", "<html" or "<body".
bool looks_like_html(std::string_view line);

}  // namespace mivora
