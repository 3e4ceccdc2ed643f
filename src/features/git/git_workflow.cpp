/*
 * Runs one panel workflow for the checked-out branch as a series of named stages, reading the
 * branch's upstream and push settings into a SyncTarget snapshot at the start. Before each git
 * network command, run_guarded_remote_stage checks again that HEAD and the on-disk settings still
 * match that snapshot. Inside run_git_workflow, the body lambda assigns `stage` as it moves on, so
 * a failure result names the step that failed, while a commit id stored earlier stays in the
 * result. Sync fetches, counts ahead/behind against the remote-tracking branch, pulls when behind
 * and pushes only when ahead.
 */
#include "features/git/git_workflow.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "features/git/git_commit.hpp"
#include "features/git/git_remote.hpp"
#include "features/git/git_remote_config.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {
namespace {

using Remote = std::unique_ptr<git_remote, GitFree<git_remote, git_remote_free>>;
using Config = std::unique_ptr<git_config, GitFree<git_config, git_config_free>>;

// Owns a git_buf and disposes it when the scope ends; str copies exactly `size` bytes and gives an
// empty text when no buffer was ever filled.
struct Buf {
    git_buf buf = GIT_BUF_INIT;
    ~Buf() { git_buf_dispose(&buf); }
    std::string str() const { return std::string(buf.ptr ? buf.ptr : "", buf.size); }
};

// The configuration value, or nullopt when it cannot be read (absent, or not a text).
std::optional<std::string> config_text(git_config* config, const std::string& key) {
    Buf value;
    if (git_config_get_string_buf(&value.buf, config, key.c_str()) != 0) return std::nullopt;
    return value.str();
}

// These names are passed to git as plain arguments: a leading '-' would be parsed as an option,
// and "." names the local repository in branch configuration rather than a remote.
bool unusable_remote_name(std::string_view name) { return name.starts_with('-') || name == "."; }

// Resolves HEAD, peels it to its commit and returns that commit's full hex id; the buffer holds
// GIT_OID_HEXSZ digits plus the terminator.
Result<std::string> commit_of_head(git_repository* repo) {
    git_reference* raw = nullptr;
    if (int rc = git_repository_head(&raw, repo); rc != 0) return fail(libgit2_error_text(rc));
    Reference head(raw);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) != 0) return fail("无法读取变基后的提交");
    Object commit(peeled);
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, git_object_id(commit.get()));
    return std::string(hex);
}

// ahead counts commits reachable from the local branch but not from its upstream; behind counts
// the reverse.
struct AheadBehind {
    std::size_t ahead = 0;
    std::size_t behind = 0;
};

// Compares the local branch with the remote-tracking ref that its upstream setting names, so the
// counts reflect the last fetch and not the server. For example, two local-only commits and three
// upstream-only commits give ahead 2, behind 3.
Result<AheadBehind> count_against_upstream(git_repository* repo, const std::string& branch) {
    git_reference* raw_local = nullptr;
    if (int rc = git_branch_lookup(&raw_local, repo, branch.c_str(), GIT_BRANCH_LOCAL); rc != 0)
        return fail(libgit2_error_text(rc));
    Reference local(raw_local);
    git_reference* raw_upstream = nullptr;
    if (git_branch_upstream(&raw_upstream, local.get()) != 0) return fail("远程上游分支不存在，请重新发布或设置上游");
    Reference upstream(raw_upstream);
    git_object* local_commit = nullptr;
    if (git_reference_peel(&local_commit, local.get(), GIT_OBJECT_COMMIT) != 0) return fail("本地提交不存在");
    Object local_owned(local_commit);
    git_object* upstream_commit = nullptr;
    if (git_reference_peel(&upstream_commit, upstream.get(), GIT_OBJECT_COMMIT) != 0) return fail("上游提交不存在");
    Object upstream_owned(upstream_commit);
    AheadBehind counts;
    if (int rc = git_graph_ahead_behind(&counts.ahead, &counts.behind, repo, git_object_id(local_commit),
                                        git_object_id(upstream_commit));
        rc != 0)
        return fail(libgit2_error_text(rc));
    return counts;
}

// Fixes the success and failure texts for every workflow git child; callers look only at success
// and message.
Result<GitRemoteResult> run_workflow_remote_command(std::string_view project_path, const std::vector<std::string>& args,
                                                    const ResolvedNetworkProxy& proxy) {
    return run_git_remote_command(project_path, args, "操作成功", "操作失败", proxy);
}

// Re-checks HEAD and the sync configuration against the snapshot of prepare, then runs git.
Unit run_guarded_remote_stage(std::string_view project_path, std::string_view expected_branch, const SyncTarget& snapshot,
                              const ResolvedNetworkProxy& proxy, const std::vector<std::string>& args) {
    // The branch is checked before the configuration, so a branch switch is reported as such and
    // not as a target change.
    if (auto ok = ensure_expected_branch(project_path, expected_branch); !ok) return fail(ok.error());
    auto now = read_sync_target(project_path, expected_branch);
    if (!now) return fail(now.error());
    // All five fields are compared, so even an edited remote URL or push URL stops the stage
    // before git runs.
    if (*now != snapshot) return fail(std::string(kWorkflowTargetChanged));
    auto run = run_workflow_remote_command(project_path, args, proxy);
    if (!run) return fail(run.error());
    // Git ran but reported failure; its message becomes the stage's error.
    if (!run->success) return fail(run->message);
    return {};
}

}  // namespace

// These words are also the JSON spellings that JsonCodec::read matches against, so each action
// must keep a distinct text.
std::string_view workflow_action_name(WorkflowAction action) {
    switch (action) {
        case WorkflowAction::Push: return "push";
        case WorkflowAction::Pull: return "pull";
        case WorkflowAction::Sync: return "sync";
        case WorkflowAction::CommitAndPush: return "commit-and-push";
        case WorkflowAction::CommitAndSync: return "commit-and-sync";
    }
    // Reached only for a value outside the listed enumerators.
    return "push";
}

// Opens the repository again on each call so that what earlier git children wrote to disk is seen.
// A detached HEAD has no symbolic target and fails like a switch. Example: expected "main" passes
// only when HEAD points to refs/heads/main.
Unit ensure_expected_branch(std::string_view project_path, std::string_view expected_branch) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    if (auto clean = ensure_git_operation_clean(repo->get()); !clean) return fail(clean.error());
    git_reference* raw = nullptr;
    if (int rc = git_reference_lookup(&raw, repo->get(), "HEAD"); rc != 0) return fail(libgit2_error_text(rc));
    Reference head(raw);
    const char* target = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC ? git_reference_symbolic_target(head.get())
                                                                                  : nullptr;
    if (target == nullptr || std::string_view(target) != "refs/heads/" + std::string(expected_branch))
        return fail(std::string(kWorkflowBranchChanged));
    return {};
}

// Reads branch.<b>.remote and branch.<b>.merge, the remote's URL, then the push remote and its
// URL. A missing remote setting gets a dedicated "no upstream" message, while a failed merge read
// returns the libgit2 error text.
Result<SyncTarget> read_sync_target(std::string_view project_path, std::string_view expected_branch) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    git_config* raw_config = nullptr;
    if (int rc = git_repository_config(&raw_config, repo->get()); rc != 0) return fail(libgit2_error_text(rc));
    Config config(raw_config);
    const std::string branch(expected_branch);
    SyncTarget target;
    auto remote = config_text(config.get(), "branch." + branch + ".remote");
    if (!remote) return fail("当前分支没有上游，请先发布分支");
    target.remote = *remote;
    {
        Buf merge;
        if (int rc = git_config_get_string_buf(&merge.buf, config.get(), ("branch." + branch + ".merge").c_str()); rc != 0)
            return fail(libgit2_error_text(rc));
        target.merge_ref = merge.str();
    }
    // The merge ref must name a branch, so "refs/tags/v1" is refused here.
    if (unusable_remote_name(target.remote) || !target.merge_ref.starts_with("refs/heads/"))
        return fail("当前上游配置不支持远程同步");
    {
        git_remote* raw_remote = nullptr;
        if (int rc = git_remote_lookup(&raw_remote, repo->get(), target.remote.c_str()); rc != 0)
            return fail(libgit2_error_text(rc));
        Remote owned(raw_remote);
        // The URL is copied into target before the block ends and frees the remote handle that
        // owns it.
        const char* url = git_remote_url(raw_remote);
        if (url == nullptr) return fail("远程没有配置地址");
        target.remote_url = url;
    }
    // Precedence: branch.<b>.pushRemote, then remote.pushDefault, then the upstream remote. For
    // example, pushRemote "fork" wins even when pushDefault is set.
    if (auto named = config_text(config.get(), "branch." + branch + ".pushRemote")) target.push_remote = *named;
    else if (auto fallback = config_text(config.get(), "remote.pushDefault")) target.push_remote = *fallback;
    else target.push_remote = target.remote;
    if (unusable_remote_name(target.push_remote)) return fail("推送目标配置无效");
    git_remote* raw_push = nullptr;
    if (int rc = git_remote_lookup(&raw_push, repo->get(), target.push_remote.c_str()); rc != 0)
        return fail(libgit2_error_text(rc));
    Remote push(raw_push);
    const char* push_url = git_remote_pushurl(raw_push);
    // The pushurl is used only when lossy decoding leaves it unchanged, that is, when it is valid
    // UTF-8; otherwise the plain URL is used, and a remote with neither fails.
    if (push_url != nullptr && decode_utf8_lossy(push_url) == push_url) target.push_url = push_url;
    else if (const char* url = git_remote_url(raw_push)) target.push_url = url;
    else return fail("推送目标没有配置地址");
    return target;
}

// The lambda captures `stage`, `result` and `snapshot` by reference. Everything it records before
// failing, such as a commit id, stays in the returned result, because nothing is rolled back.
WorkflowResult run_git_workflow(std::string_view project_path, const std::string& expected_branch, WorkflowAction action,
                                const std::optional<std::string>& message, const std::vector<std::string>& files,
                                const ResolvedNetworkProxy& proxy) {
    WorkflowResult result;
    std::string stage = "prepare";
    // Filled only once prepare has read the target. The post-failure fetch below requires it.
    std::optional<SyncTarget> snapshot;

    auto body = [&]() -> Unit {
        if (auto ok = ensure_expected_branch(project_path, expected_branch); !ok) return fail(ok.error());
        auto target = read_sync_target(project_path, expected_branch);
        if (!target) return fail(target.error());
        snapshot = *target;
        {
            auto repo = open_git_repository(project_path);
            if (!repo) return fail(repo.error());
            // Both the upstream remote and the push remote are checked, which is the same name
            // twice when they match. Any remote that remote_requires_fetch flags stops the run
            // during prepare, before a commit is made.
            for (const std::string& name : {snapshot->remote, snapshot->push_remote}) {
                auto needs = remote_requires_fetch(repo->get(), name);
                if (!needs) return fail(needs.error());
                if (*needs) return fail("远程地址已改变，请先获取更新以验证新仓库");
            }
        }

        if (action == WorkflowAction::CommitAndPush || action == WorkflowAction::CommitAndSync) {
            stage = "commit";
            // A missing message fails in stage "commit" before create_commit runs.
            if (!message) return fail("提交说明不能为空");
            auto made = create_commit(project_path, *message, files);
            if (!made) return fail(made.error());
            result.commit_oid = made->commit_oid;
        }

        // Only Push and CommitAndPush start with push set. Pull returns before the push step, and
        // the Sync paths overwrite the flag from the counts.
        bool push = action == WorkflowAction::Push || action == WorkflowAction::CommitAndPush;
        if (action == WorkflowAction::Pull) {
            stage = "pull";
            return run_guarded_remote_stage(project_path, expected_branch, *snapshot, proxy,
                                            {"pull", "--ff-only", snapshot->remote, snapshot->merge_ref});
        }
        if (action == WorkflowAction::Sync || action == WorkflowAction::CommitAndSync) {
            stage = "fetch";
            // The fetch refreshes the remote-tracking ref that count_against_upstream reads;
            // --prune also drops tracking refs deleted on the remote.
            if (auto fetched = run_guarded_remote_stage(project_path, expected_branch, *snapshot, proxy,
                                                        {"fetch", "--prune", snapshot->remote});
                !fetched)
                return fetched;
            // The fetch child ran in the meantime, so HEAD is checked again. The repository handle
            // lives in the block below and is closed before the next git child starts.
            if (auto ok = ensure_expected_branch(project_path, expected_branch); !ok) return fail(ok.error());
            AheadBehind counts;
            {
                auto repo = open_git_repository(project_path);
                if (!repo) return fail(repo.error());
                auto counted = count_against_upstream(repo->get(), expected_branch);
                if (!counted) return fail(counted.error());
                counts = *counted;
            }
            // A pull runs only when behind. A diverged branch is rebased and an only-behind branch
            // is fast-forwarded; for example, ahead 1 and behind 2 give --rebase, while ahead 0
            // and behind 2 give --ff-only.
            if (counts.behind > 0) {
                stage = "pull";
                if (auto pulled = run_guarded_remote_stage(
                        project_path, expected_branch, *snapshot, proxy,
                        {"pull", counts.ahead > 0 ? "--rebase" : "--ff-only", snapshot->remote, snapshot->merge_ref});
                    !pulled)
                    return pulled;
                if (result.commit_oid) {
                    // A rebase replaced the commit made above; HEAD's commit is the one that stays.
                    if (auto ok = ensure_expected_branch(project_path, expected_branch); !ok) return fail(ok.error());
                    auto repo = open_git_repository(project_path);
                    if (!repo) return fail(repo.error());
                    auto head = commit_of_head(repo->get());
                    if (!head) return fail(head.error());
                    result.commit_oid = *head;
                }
            }
            // Uses the ahead count from before the pull, which a rebase does not reduce. For
            // example, ahead 0 and behind 3 pull without pushing.
            push = counts.ahead > 0;
        }
        if (!push) return {};
        stage = "push";
        // When pushing to the upstream remote, the target is the merge ref, which may name another
        // branch; any other push remote receives a branch of the same name. Example: branch "feat"
        // with merge "refs/heads/main" gives "refs/heads/feat:refs/heads/main", or
        // "refs/heads/feat:refs/heads/feat" for remote "fork".
        const std::string destination =
            snapshot->push_remote == snapshot->remote ? snapshot->merge_ref : "refs/heads/" + expected_branch;
        return run_guarded_remote_stage(project_path, expected_branch, *snapshot, proxy,
                                        {"push", snapshot->push_remote,
                                         fmt::format("refs/heads/{}:{}", expected_branch, destination)});
    };

    // On success, failed_stage and message keep their empty defaults.
    if (auto done = body(); done) {
        result.success = true;
        return result;
    } else {
        result.message = done.error();
    }
    result.success = false;
    // This is the stage assigned last. A branch check that fails just after the fetch is therefore
    // reported as "fetch".
    result.failed_stage = stage;
    if (stage == "push" && snapshot) {
        // The remote-tracking branch learns what the rejecting remote holds; the outcome is not ours.
        if (ensure_expected_branch(project_path, expected_branch)) {
            auto now = read_sync_target(project_path, expected_branch);
            if (now && *now == *snapshot)
                (void)run_workflow_remote_command(project_path, {"fetch", "--prune", snapshot->remote}, proxy);
        }
    }
    return result;
}

}  // namespace mivora::git

namespace mivora {

// Matches by walking every action and comparing it with workflow_action_name, so the spellings
// live in one place. The comparison is case-sensitive, so "Push" is refused.
Result<git::WorkflowAction> JsonCodec<git::WorkflowAction>::read(const json& v) {
    using git::WorkflowAction;
    if (!v.is_string()) return type_mismatch(v, "enum WorkflowAction");
    const auto& word = v.get_ref<const std::string&>();
    for (WorkflowAction action : {WorkflowAction::Push, WorkflowAction::Pull, WorkflowAction::Sync,
                                  WorkflowAction::CommitAndPush, WorkflowAction::CommitAndSync})
        if (word == git::workflow_action_name(action)) return action;
    return fail(fmt::format(
        "unknown variant `{}`, expected one of `push`, `pull`, `sync`, `commit-and-push`, `commit-and-sync`", word));
}

}  // namespace mivora
