#pragma once
// The panel's push, pull, sync, commit-and-push and commit-and-sync buttons as one run of named
// stages ("prepare", "commit", "fetch", "pull", "push") under the repository's write lock.
//
// Before every network stage, and again after the fetch, HEAD and the branch's sync configuration
// are read again from disk: a branch switch or a changed upstream or push setting made meanwhile
// by another process stops the run instead of pulling or pushing somewhere else. Once started the
// run never answers with a bare error: a WorkflowResult names the stage that failed and carries the
// id of a commit made on the way (nothing is rolled back). A failed push is followed by a quiet
// fetch of the upstream remote when the guards still hold.
//
// Threads: run_git_workflow blocks (libgit2 and git children); call it on the blocking pool under
// the project's write lock (run_git_task does both).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "network/network_proxy.hpp"

namespace mivora::git {

enum class WorkflowAction { Push, Pull, Sync, CommitAndPush, CommitAndSync };

std::string_view workflow_action_name(WorkflowAction action);

struct WorkflowResult {
    std::optional<std::string> commit_oid;
    bool success = false;
    std::optional<std::string> failed_stage;
    std::string message;
};

// The current branch's sync configuration; two snapshots are equal when all five texts are.
struct SyncTarget {
    std::string remote;
    std::string push_remote;
    std::string merge_ref;
    std::string remote_url;
    std::string push_url;
    bool operator==(const SyncTarget&) const = default;
};

inline constexpr std::string_view kWorkflowBranchChanged = "当前分支已改变，操作已停止，请刷新后重试";
inline constexpr std::string_view kWorkflowTargetChanged = "远程或上游配置已改变，操作已停止";

// HEAD is the symbolic reference of refs/heads/{expected} and no operation is unfinished.
Unit ensure_expected_branch(std::string_view project_path, std::string_view expected_branch);
Result<SyncTarget> read_sync_target(std::string_view project_path, std::string_view expected_branch);

WorkflowResult run_git_workflow(std::string_view project_path, const std::string& expected_branch, WorkflowAction action,
                                const std::optional<std::string>& message, const std::vector<std::string>& files,
                                const ResolvedNetworkProxy& proxy);

}  // namespace mivora::git

// JSON: "push", "pull", "sync", "commit-and-push", "commit-and-sync"; any other text is refused.
template <>
struct mivora::JsonCodec<mivora::git::WorkflowAction> {
    static Result<git::WorkflowAction> read(const json& v);
    static json write(git::WorkflowAction v) { return std::string(git::workflow_action_name(v)); }
};

template <>
struct mivora::JsonRecord<mivora::git::WorkflowResult> {
    using T = mivora::git::WorkflowResult;
    static constexpr std::string_view name = "WorkflowResult";
    static constexpr auto fields = std::make_tuple(field("commitOid", &T::commit_oid), field("success", &T::success),
                                                   field("failedStage", &T::failed_stage), field("message", &T::message));
};
