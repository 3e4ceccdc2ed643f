/*
 * Reads and changes a repository's remotes through libgit2, and runs the network steps (remote
 * add, push) as git commands through run_git_remote_command. Each entry point opens the repository
 * from the project path itself, and scoped libgit2 handles release their objects when they go out
 * of scope, including on early failure returns. The config flag "remote.<name>.mivoraNeedsFetch"
 * links the functions: save_remote sets it when a URL changes, remote_requires_fetch reads it,
 * read_remote_state reports it, and publish_branch refuses to push while it is set. The two push
 * paths do their libgit2 checks in an inner block, so the repository handle is freed before the
 * git process starts.
 */
#include "features/git/git_remote_config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8_text.hpp"

namespace mivora::git {
namespace {

using Remote = std::unique_ptr<git_remote, GitFree<git_remote, git_remote_free>>;
using Config = std::unique_ptr<git_config, GitFree<git_config, git_config_free>>;
using BranchIterator = std::unique_ptr<git_branch_iterator, GitFree<git_branch_iterator, git_branch_iterator_free>>;
using RefIterator = std::unique_ptr<git_reference_iterator, GitFree<git_reference_iterator, git_reference_iterator_free>>;

// True only when decode_utf8_lossy hands the text back unchanged; callers use it to skip names and
// URLs that fail this test instead of passing on a decoded copy.
bool valid_utf8(std::string_view s) { return decode_utf8_lossy(s) == s; }

// Owns the array that git_remote_list fills and disposes it on scope exit, so every failure return
// after the listing still releases it.
struct Names {
    git_strarray array{};
    ~Names() { git_strarray_dispose(&array); }
};

// Returns only the repository-local level of the configuration, so any write made through it lands
// in the repository's own config and not in global or system files. The aggregated config `all` is
// freed on return; the level object is returned on its own.
Result<Config> local_config(git_repository* repo) {
    git_config* raw = nullptr;
    int rc = git_repository_config(&raw, repo);
    if (rc != 0) return fail(libgit2_error_text(rc));
    Config all(raw);
    git_config* local = nullptr;
    rc = git_config_open_level(&local, all.get(), GIT_CONFIG_LEVEL_LOCAL);
    if (rc != 0) return fail(libgit2_error_text(rc));
    return Config(local);
}

}  // namespace

// Trims first, then accepts only ASCII letters, digits, '.', '_' and '-', with no leading '-' so
// the name cannot be taken as an option. Example: " origin " gives "origin", while "-x" and "my
// remote" fail.
Result<std::string> validate_remote_name(std::string_view text) {
    std::string name = trim_copy(text);
    if (name.empty()) return fail("远程名称不能为空");
    const bool ok = !name.starts_with('-') && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
    if (!ok) return fail("远程名称只能包含字母、数字、点、下划线和连字符");
    return name;
}

Result<std::string> validate_remote_url(std::string_view text) {
    std::string url = trim_copy(text);
    if (url.empty()) return fail("远程仓库地址不能为空");
    // A line break would end the configuration value early.
    if (url.starts_with('-') || url.find_first_of("\r\n") != std::string::npos) return fail("远程仓库地址无效");
    return url;
}

// Uses the same three rules as the URL; spaces and other characters inside the name are not
// rejected here.
Result<std::string> validate_push_branch(std::string_view text) {
    std::string branch = trim_copy(text);
    if (branch.empty()) return fail("推送分支不能为空");
    if (branch.starts_with('-') || branch.find_first_of("\r\n") != std::string::npos) return fail("推送分支无效");
    return branch;
}

// Reads the full configuration and lists the remotes, then returns true at the first remote whose
// flag reads as true. With `only` set, no other remote is checked. A missing or unparsable key
// counts as false, because any non-zero return from git_config_get_bool is ignored. With no
// remotes the result is false.
Result<bool> remote_requires_fetch(git_repository* repo, const std::optional<std::string>& only) {
    git_config* raw = nullptr;
    int rc = git_repository_config(&raw, repo);
    if (rc != 0) return fail(libgit2_error_text(rc));
    Config config(raw);
    Names names;
    rc = git_remote_list(&names.array, repo);
    if (rc != 0) return fail(libgit2_error_text(rc));
    for (std::size_t i = 0; i < names.array.count; ++i) {
        const std::string name = names.array.strings[i];
        // Names that are not valid UTF-8 are skipped, so their flags are never read.
        if (!valid_utf8(name) || (only && *only != name)) continue;
        int value = 0;
        if (git_config_get_bool(&value, config.get(), ("remote." + name + ".mivoraNeedsFetch").c_str()) == 0 && value != 0)
            return true;
    }
    return false;
}

// Collects the remotes with their URLs, the upstream of the HEAD branch, the remote-tracking
// branch names, the fetch flag, the HEAD shorthand and whether HEAD resolves to a commit. Any
// failing remote lookup, branch iteration or flag read fails the whole call, but a missing HEAD or
// upstream only leaves the matching fields at their defaults.
Result<RemoteState> read_remote_state(std::string_view project_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    RemoteState state;
    Names names;
    int rc = git_remote_list(&names.array, repo->get());
    if (rc != 0) return fail(libgit2_error_text(rc));
    for (std::size_t i = 0; i < names.array.count; ++i) {
        const std::string name = names.array.strings[i];
        if (!valid_utf8(name)) continue;
        git_remote* raw = nullptr;
        rc = git_remote_lookup(&raw, repo->get(), name.c_str());
        if (rc != 0) return fail(libgit2_error_text(rc));
        Remote remote(raw);
        const char* url = git_remote_url(raw);
        // A missing or non-UTF-8 URL is reported as an empty string, so the remote still shows up
        // in the list.
        state.remotes.push_back({name, url && valid_utf8(url) ? url : ""});
    }
    git_reference* raw_head = nullptr;
    Reference head;
    // Failure here, for example on an unborn branch, leaves head empty, so upstream, branch_name
    // and has_commit keep their defaults.
    if (git_repository_head(&raw_head, repo->get()) == 0) head.reset(raw_head);
    if (head && git_reference_is_branch(head.get())) {
        git_buf buf = GIT_BUF_INIT;
        // The upstream name is a full ref such as "refs/remotes/origin/main". It is recorded only
        // if that ref exists, so an upstream whose tracking ref was deleted (as save_remote does
        // after a URL change) reads as none.
        if (git_branch_upstream_name(&buf, repo->get(), git_reference_name(head.get())) == 0) {
            const std::string up(buf.ptr, buf.size);
            git_reference* found = nullptr;
            if (valid_utf8(up) && git_reference_lookup(&found, repo->get(), up.c_str()) == 0) {
                Reference owned(found);
                state.upstream = up;
            }
        }
        git_buf_dispose(&buf);
    }
    git_branch_iterator* raw_it = nullptr;
    rc = git_branch_iterator_new(&raw_it, repo->get(), GIT_BRANCH_REMOTE);
    if (rc != 0) return fail(libgit2_error_text(rc));
    BranchIterator it(raw_it);
    for (;;) {
        git_reference* raw_ref = nullptr;
        git_branch_t type{};
        rc = git_branch_next(&raw_ref, &type, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) return fail(libgit2_error_text(rc));
        Reference ref(raw_ref);
        const char* name = nullptr;
        rc = git_branch_name(&name, raw_ref);
        if (rc != 0) return fail(libgit2_error_text(rc));
        std::string text = name && valid_utf8(name) ? name : "";
        // Symbolic entries such as "origin/HEAD" are not branches of their own and are left out.
        if (text.ends_with("/HEAD")) continue;
        state.branches.push_back(std::move(text));
    }
    auto needs = remote_requires_fetch(repo->get());
    if (!needs) return fail(needs.error());
    state.requires_fetch = *needs;
    if (head) {
        state.branch_name = git_reference_shorthand(head.get());
        git_object* peeled = nullptr;
        // has_commit is set only when HEAD peels to a commit object.
        if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) == 0) {
            Object owned(peeled);
            state.has_commit = true;
        }
    }
    return state;
}

// With update false, this creates the remote through git_remote_create. With update true, an
// unchanged URL returns at once without touching anything. Otherwise it runs three steps in order:
// set the needs-fetch flag in the local config, change the URL, then delete every ref under
// refs/remotes/<name>/. Because the flag is written first, a failure in a later step still leaves
// the remote marked as needing a fetch.
Unit save_remote(std::string_view project_path, const std::string& name, const std::string& url, bool update) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    if (!update) {
        git_remote* raw = nullptr;
        const int rc = git_remote_create(&raw, repo->get(), name.c_str(), url.c_str());
        if (rc != 0) return fail(libgit2_error_text(rc));
        Remote owned(raw);
        return {};
    }
    git_remote* raw = nullptr;
    int rc = git_remote_lookup(&raw, repo->get(), name.c_str());
    if (rc != 0) return fail(libgit2_error_text(rc));
    Remote remote(raw);
    const char* current = git_remote_url(raw);
    if (current != nullptr && url == current) return {};
    auto config = local_config(repo->get());
    if (!config) return fail(config.error());
    rc = git_config_set_bool(config->get(), ("remote." + name + ".mivoraNeedsFetch").c_str(), 1);
    if (rc != 0) return fail(libgit2_error_text(rc));
    rc = git_remote_set_url(repo->get(), name.c_str(), url.c_str());
    if (rc != 0) return fail(libgit2_error_text(rc));
    // The trailing '/' keeps a remote "origin" from matching the refs of a remote "origin2".
    const std::string prefix = "refs/remotes/" + name + "/";
    // Names are gathered in a first pass and deleted in a second, so refs are not removed while
    // the iterator is still walking them.
    std::vector<std::string> doomed;
    const char* ref_name = nullptr;
    git_reference_iterator* names_it = nullptr;
    rc = git_reference_iterator_new(&names_it, repo->get());
    if (rc != 0) return fail(libgit2_error_text(rc));
    RefIterator names(names_it);
    // Any non-zero return ends the walk, whether it is the end of iteration or an error.
    while (git_reference_next_name(&ref_name, names.get()) == 0) {
        const std::string n = ref_name;
        if (valid_utf8(n) && n.starts_with(prefix)) doomed.push_back(n);
    }
    for (const std::string& n : doomed) {
        git_reference* ref = nullptr;
        rc = git_reference_lookup(&ref, repo->get(), n.c_str());
        if (rc != 0) return fail(libgit2_error_text(rc));
        Reference owned(ref);
        rc = git_reference_delete(ref);
        if (rc != 0) return fail(libgit2_error_text(rc));
    }
    return {};
}

// upstream is a remote-tracking branch short name such as "origin/main". Both branches are looked
// up first, so a missing one fails before any configuration changes.
Unit set_upstream(std::string_view project_path, const std::string& branch, const std::string& upstream) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    git_reference* raw_up = nullptr;
    int rc = git_branch_lookup(&raw_up, repo->get(), upstream.c_str(), GIT_BRANCH_REMOTE);
    if (rc != 0) return fail(libgit2_error_text(rc));
    Reference up(raw_up);
    git_reference* raw_local = nullptr;
    rc = git_branch_lookup(&raw_local, repo->get(), branch.c_str(), GIT_BRANCH_LOCAL);
    if (rc != 0) return fail(libgit2_error_text(rc));
    Reference local(raw_local);
    rc = git_branch_set_upstream(local.get(), upstream.c_str());
    if (rc != 0) return fail(libgit2_error_text(rc));
    return {};
}

// An existing remote with the same URL is reused. A remote with a different URL, or with no URL,
// is an error, and the message masks credentials in the URL. A missing remote is added with "git
// remote add --", where "--" keeps the name from being read as options. Then "push --set-upstream"
// runs. A failed push comes back as an unsuccessful result rather than an error, and an added
// remote stays in place.
Result<GitRemoteResult> add_remote_and_push(std::string_view project_path, const std::string& name, const std::string& url,
                                            const std::string& branch, const ResolvedNetworkProxy& proxy) {
    bool add = false;
    {
        auto repo = open_git_repository(project_path);
        if (!repo) return fail(repo.error());
        git_remote* raw = nullptr;
        const int rc = git_remote_lookup(&raw, repo->get(), name.c_str());
        if (rc == GIT_ENOTFOUND) {
            add = true;
        } else if (rc != 0) {
            return fail(fmt::format("读取远程仓库 {} 失败: {}", name, libgit2_error_text(rc)));
        } else {
            Remote remote(raw);
            const char* current = git_remote_url(raw);
            if (current == nullptr) return fail(fmt::format("远程仓库 {} 没有配置地址", name));
            if (url != current) return fail(fmt::format("远程仓库 {} 已存在，地址为 {}", name, mask_url_credentials(current)));
        }
    }
    if (add) {
        auto added = run_git_remote_command(project_path, {"remote", "add", "--", name, url}, "远程仓库已添加", "添加远程仓库失败", proxy);
        if (!added) return fail(added.error());
        // If git could not add the remote, the call stops before the push and returns git's own
        // result unchanged.
        if (!added->success) return *added;
    }
    auto pushed = run_git_remote_command(project_path, {"push", "--set-upstream", name, branch}, "远程仓库已连接并推送成功",
                                         "远程仓库已配置，但首次推送失败", proxy);
    if (!pushed) return fail(pushed.error());
    if (pushed->success) return *pushed;
    // git's failure message is kept, with the configured-but-push-failed prefix in front of it.
    return GitRemoteResult{false, "远程仓库已配置，但首次推送失败：" + pushed->message};
}

// Refuses to push while this remote still carries the needs-fetch flag, or when HEAD is no longer
// the named local branch, for example after a switch since the window opened. It also checks that
// the remote exists. The push then uses an explicit refspec: for "main" that is
// "refs/heads/main:refs/heads/main", so the remote branch gets the same name.
Result<GitRemoteResult> publish_branch(std::string_view project_path, const std::string& remote, const std::string& branch,
                                       const ResolvedNetworkProxy& proxy) {
    {
        auto repo = open_git_repository(project_path);
        if (!repo) return fail(repo.error());
        auto needs = remote_requires_fetch(repo->get(), remote);
        if (!needs) return fail(needs.error());
        if (*needs) return fail("远程地址已改变，请先获取更新验证新仓库");
        git_reference* raw_head = nullptr;
        int rc = git_repository_head(&raw_head, repo->get());
        if (rc != 0) return fail(libgit2_error_text(rc));
        Reference head(raw_head);
        if (!git_reference_is_branch(raw_head) || branch != git_reference_shorthand(raw_head))
            return fail("当前分支已改变，请重新打开发布窗口");
        git_remote* raw = nullptr;
        rc = git_remote_lookup(&raw, repo->get(), remote.c_str());
        if (rc != 0) return fail(libgit2_error_text(rc));
        Remote owned(raw);
    }
    return run_git_remote_command(project_path,
                                  {"push", "--set-upstream", remote, fmt::format("refs/heads/{0}:refs/heads/{0}", branch)},
                                  "发布成功", "发布失败", proxy);
}

}  // namespace mivora::git
