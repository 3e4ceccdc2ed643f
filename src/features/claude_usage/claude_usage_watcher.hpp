#pragma once
// Follows the transcript that Claude writes for one of our terminal sessions and reports how full
// the session's context window is ("session-usage-update").
//
// One detached thread per Claude terminal. Each poll reads only the bytes added since the last
// one; raw bytes wait until their line break has arrived, so a line (or a multibyte character)
// written in two parts is decoded once, whole. A transcript that shrank is read again from its
// start; an I/O error forgets the path and starts over at the next poll. Figures equal to the last
// update are not emitted again. The thread ends at the start of the first poll after the session
// left the registry, or after the registry itself is gone. Nothing is written; no failure reaches
// the user.
//
// The session id must pass is_valid_session_id before it names a transcript or matches telemetry:
// an invalid or empty id is never looked for.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json_codec.hpp"
#include "host/app.hpp"
#include "terminal/pty_manager.hpp"

namespace mivora {

inline constexpr std::chrono::milliseconds kClaudeUsagePollInterval{650};

struct SessionUsageUpdatePayload {
    std::string session_id;
    std::uint64_t used_tokens = 0;
    std::optional<std::uint64_t> context_window;
    std::optional<double> usage_ratio;
    std::optional<std::string> model;
    std::string usage_source = "transcript";
    std::string context_window_source;
    std::int64_t updated_at = 0;
};

struct ClaudeContextWindow {
    std::optional<std::uint64_t> window;
    std::string source;
    std::optional<std::string> model;
};

std::optional<std::uint64_t> estimate_claude_context_window(std::string_view model);
std::string normalize_claude_model(std::string_view model);
ClaudeContextWindow claude_context_window_source(const std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>& telemetry,
                                                 const std::optional<std::string>& model);
// "/home/u/my_app" → "-home-u-my-app": every character but an ASCII letter or digit becomes "-".
std::string claude_project_folder_name(std::string_view project_path);

struct ClaudeUsageWatcherOptions {
    std::function<Result<std::filesystem::path>()> claude_dir;  // empty: agent_config_dir for Claude
    std::chrono::milliseconds interval = kClaudeUsagePollInterval;
    std::function<std::int64_t()> now_ms;                        // empty: the system clock
};

// The watcher's state and one poll, apart from its thread.
class ClaudeUsageWatcher {
public:
    ClaudeUsageWatcher(std::string session_id, std::string project_path, ClaudeUsageWatcherOptions options = {});
    // Reads what was added; the payload to emit when the figures changed.
    std::optional<SessionUsageUpdatePayload> poll();

private:
    struct Last {
        std::uint64_t used;
        std::optional<std::uint64_t> window;
        std::optional<std::string> model;
        std::string context_source;
        bool operator==(const Last&) const = default;
    };
    std::optional<std::filesystem::path> locate() const;
    void look_for_telemetry();
    void forget();

    std::string session_id_;
    std::string project_path_;
    ClaudeUsageWatcherOptions options_;
    bool valid_id_;
    std::optional<std::filesystem::path> transcript_;
    std::uint64_t offset_ = 0;
    std::string pending_;  // raw bytes after the last line break
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> telemetry_;
    std::optional<Last> last_;
};

// The thread's body: polls until `active` says the session is gone, emitting through `emit`.
void run_claude_usage_watcher(ClaudeUsageWatcher watcher, std::function<bool()> active,
                              std::function<void(const SessionUsageUpdatePayload&)> emit,
                              std::chrono::milliseconds interval);

// What the terminal spawn starts for a Claude session (a detached thread; a thread that cannot be
// started leaves the session unwatched).
void start_claude_usage_watcher(host::App& app, const std::string& session_id, const std::string& project_path,
                                std::weak_ptr<PtyManager> manager);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::SessionUsageUpdatePayload> {
    using R = SessionUsageUpdatePayload;
    static constexpr std::string_view name = "SessionUsageUpdatePayload";
    static constexpr auto fields = std::make_tuple(
        field("sessionId", &R::session_id), field("usedTokens", &R::used_tokens),
        field("contextWindow", &R::context_window), field("usageRatio", &R::usage_ratio), field("model", &R::model),
        field("usageSource", &R::usage_source), field("contextWindowSource", &R::context_window_source),
        field("updatedAt", &R::updated_at));
};
