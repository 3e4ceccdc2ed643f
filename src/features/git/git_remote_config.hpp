#pragma once
// Remote configuration and publishing: the remote state the panel shows, adding a remote or
// changing its URL (which marks it as needing a fetch and drops its remote-tracking references),
// choosing a branch's upstream, connecting a new remote with a first push, and publishing the
// current branch. The validators of typed remote names, URLs and branch names live here.
//
// Threads: blocking; the state under the read lock, the rest under the write lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "features/git/git_remote.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {

struct RemoteEntry {
    std::string name;
    std::string url;
};

struct RemoteState {
    std::vector<RemoteEntry> remotes;
    std::optional<std::string> upstream;
    bool has_commit = false;
    std::vector<std::string> branches;
    std::optional<std::string> branch_name;
    bool requires_fetch = false;
};

Result<std::string> validate_remote_name(std::string_view text);
Result<std::string> validate_remote_url(std::string_view text);
Result<std::string> validate_push_branch(std::string_view text);

// True when a remote (the named one, or any) carries "remote.{name}.mivoraNeedsFetch" = true.
Result<bool> remote_requires_fetch(git_repository* repo, const std::optional<std::string>& only = std::nullopt);

Result<RemoteState> read_remote_state(std::string_view project_path);
Unit save_remote(std::string_view project_path, const std::string& name, const std::string& url, bool update);
Unit set_upstream(std::string_view project_path, const std::string& branch, const std::string& upstream);
Result<GitRemoteResult> add_remote_and_push(std::string_view project_path, const std::string& name, const std::string& url,
                                            const std::string& branch, const ResolvedNetworkProxy& proxy);
Result<GitRemoteResult> publish_branch(std::string_view project_path, const std::string& remote, const std::string& branch,
                                       const ResolvedNetworkProxy& proxy);

}  // namespace mivora::git

template <>
struct mivora::JsonRecord<mivora::git::RemoteEntry> {
    using T = mivora::git::RemoteEntry;
    static constexpr std::string_view name = "RemoteEntry";
    static constexpr auto fields = std::make_tuple(field("name", &T::name), field("url", &T::url));
};

template <>
struct mivora::JsonRecord<mivora::git::RemoteState> {
    using T = mivora::git::RemoteState;
    static constexpr std::string_view name = "RemoteState";
    static constexpr auto fields = std::make_tuple(
        field("remotes", &T::remotes), field("upstream", &T::upstream), field("hasCommit", &T::has_commit),
        field("branches", &T::branches), field("branchName", &T::branch_name), field("requiresFetch", &T::requires_fetch));
};
