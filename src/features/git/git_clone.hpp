#pragma once
// Cloning a remote repository into a new project folder, in the background, with progress events
// ("git-clone-task-event") and cancellation.
//
// The target folder is created (exclusively) before git starts; git clones into that empty folder.
// A failed clone deletes only that folder; a cancelled one keeps what git wrote. Cancelling ends
// git's whole process tree through the child's handle (its pidfd), never through a pid number that
// may have been reused. Credentials are never prompted for, and a URL's user information shows as
// "***" in every event.
//
// Threads: the body runs on the blocking pool and blocks; cancel_clone_task may be called from any
// thread and meets the body only through the two mutex-guarded registries.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "network/network_proxy.hpp"

namespace mivora::git {

inline constexpr std::string_view kGitCloneTaskEvent = "git-clone-task-event";
inline constexpr std::string_view kCloneCancelledMarker = "__clone_cancelled__";

struct GitCloneStartResult {
    std::string task_id;
    std::string project_path;
    std::string directory_name;
};

struct CloneProgress {
    std::string stage;
    std::optional<std::uint8_t> progress_percent;
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> total;
    std::optional<std::string> transferred;
    std::optional<std::string> speed;
    std::optional<std::string> detail;
};

struct GitCloneEventPayload {
    std::string task_id;
    std::string status;  // "progress", "completed", "cancelled" or "failed"
    std::string project_path;
    std::string directory_name;
    std::string remote_url;
    std::optional<std::string> stage;
    std::optional<std::uint8_t> progress_percent;
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> total;
    std::optional<std::string> transferred;
    std::optional<std::string> speed;
    std::optional<std::string> detail;
    std::optional<std::string> error;
};

using CloneEventSink = std::function<void(const GitCloneEventPayload&)>;

// One trimmed, non-empty line of git's progress output; none for lines it does not understand.
std::optional<CloneProgress> parse_clone_progress_line(std::string_view line);

Unit validate_clone_directory_name(std::string_view trimmed);

struct CloneRequest {
    std::string remote_url;
    std::string parent_directory;
    std::string directory_name;
    std::optional<std::string> branch;
    bool shallow = false;
};

// Checks the request, creates the target folder and starts the clone in the background; events go
// to `sink` (which must stay callable until the final event).
Result<GitCloneStartResult> start_clone(const CloneRequest& request, const ResolvedNetworkProxy& proxy, CloneEventSink sink);

// Ends a running clone; the sink then receives "cancelled" (twice: at once, with empty texts, and as
// the final event).
Unit cancel_clone_task(std::string_view task_id, const CloneEventSink& sink);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitCloneStartResult> {
    using T = mivora::git::GitCloneStartResult;
    static constexpr std::string_view name = "GitCloneStartResult";
    static constexpr auto fields = std::make_tuple(field("taskId", &T::task_id), field("projectPath", &T::project_path),
                                                   field("directoryName", &T::directory_name));
};

template <>
struct mivora::JsonRecord<mivora::git::GitCloneEventPayload> {
    using T = mivora::git::GitCloneEventPayload;
    static constexpr std::string_view name = "GitCloneEventPayload";
    static constexpr auto fields = std::make_tuple(
        field("taskId", &T::task_id), field("status", &T::status), field("projectPath", &T::project_path),
        field("directoryName", &T::directory_name), field("remoteUrl", &T::remote_url), field("stage", &T::stage),
        field("progressPercent", &T::progress_percent), field("current", &T::current), field("total", &T::total),
        field("transferred", &T::transferred), field("speed", &T::speed), field("detail", &T::detail),
        field("error", &T::error));
};
