#pragma once
// Git commands that talk to a remote: one runner for fetch, pull, push and the safe pull's stash
// steps, and the safe pull itself.
//
// The runner refuses while another git operation is unfinished, never lets git ask for
// credentials (GIT_TERMINAL_PROMPT=0, no terminal, standard input /dev/null), never lets it wait
// for an editor (GIT_EDITOR=true), gives git the resolved proxy and nothing inherited, drains both
// output streams while git runs, and ends git's whole process tree (its ssh and https helpers
// too, through the child's pidfd) when the time limit runs out.
//
// Threads: every function blocks; call them on the blocking pool under the repository's write lock
// (the runner takes no lock itself). Each run uses two reader threads that end with the pipes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "network/network_proxy.hpp"
#include "platform/process.hpp"

namespace mivora::git {

struct GitRemoteResult {
    bool success = false;
    std::string message;
};

struct GitPullWithStashResult {
    bool success = false;
    std::string message;
    std::string restore_status;  // "notNeeded", "restored", "failed" or "conflicts"
    std::optional<std::string> stash_oid;
};

inline constexpr std::string_view kGitRemoteTimeoutText = "Git 远程操作超时，请检查网络或认证状态";
inline constexpr std::string_view kSafePullStashMessage = "Mivora safe pull";

// The time limit of one remote run: 300 s. Tests shorten it.
std::chrono::milliseconds git_remote_time_limit();
void set_git_remote_time_limit(std::chrono::milliseconds limit);

// new_git_command with the proxy's variables only (inherited proxy variables removed).
platform::SpawnOptions new_git_command_with_proxy(const ResolvedNetworkProxy& proxy);

// Every "scheme://user:password@" in `text` becomes "scheme://***@".
std::string mask_url_credentials(std::string_view text);

// One remote git run in the project folder. `success` false is a result (git's output, else the
// failure text); errors are for a busy repository, git not started, the time limit and the
// needs-fetch bookkeeping after a successful fetch.
Result<GitRemoteResult> run_git_remote_command(std::string_view project_path, const std::vector<std::string>& args,
                                               std::string_view success_text, std::string_view failure_text,
                                               const ResolvedNetworkProxy& proxy);

// The safe pull's steps.
Result<bool> has_unresolved_conflicts(std::string_view project_path);
Result<std::optional<std::string>> read_stash_ref(std::string_view project_path);
Result<bool> drop_stash_by_oid(std::string_view project_path, std::string_view oid, const ResolvedNetworkProxy& proxy);
Result<GitPullWithStashResult> pull_with_stash(std::string_view project_path, const ResolvedNetworkProxy& proxy);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::GitRemoteResult> {
    using T = mivora::git::GitRemoteResult;
    static constexpr std::string_view name = "GitRemoteResult";
    static constexpr auto fields = std::make_tuple(field("success", &T::success), field("message", &T::message));
};

template <>
struct mivora::JsonRecord<mivora::git::GitPullWithStashResult> {
    using T = mivora::git::GitPullWithStashResult;
    static constexpr std::string_view name = "GitPullWithStashResult";
    static constexpr auto fields = std::make_tuple(field("success", &T::success), field("message", &T::message),
                                                   field("restoreStatus", &T::restore_status),
                                                   field("stashOid", &T::stash_oid));
};
