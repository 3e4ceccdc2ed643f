/*
 * Shared helpers for the git feature: path normalization (dropping Windows verbatim prefixes,
 * resolving with realpath), one-time libgit2 setup and readable error text, opening repositories,
 * operation-state names, the table of per-repository locks, and building and running git child
 * processes with captured output. get_repository_lock keys its table by the canonical git
 * directory when discovery succeeds, so different paths into one repository share a lock. A
 * command is built with new_git_command or git_command_in, adjusted with set_command_env, then run
 * by run_git, which decodes output lossily.
 */
#include "features/git/git_utils.hpp"

#include <stdlib.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace mivora::git {

namespace fs = std::filesystem;

// The UNC form is tested first because it also starts with the shorter prefix. Examples:
// "\\?\UNC\srv\share\x" becomes "\\srv\share\x", and "\\?\C:\p" becomes "C:\p".
std::string strip_verbatim_prefix(std::string_view text) {
    constexpr std::string_view unc = "\\\\?\\UNC\\";
    constexpr std::string_view verbatim = "\\\\?\\";
    if (text.starts_with(unc)) return "\\\\" + std::string(text.substr(unc.size()));
    if (text.starts_with(verbatim)) return std::string(text.substr(verbatim.size()));
    return std::string(text);
}

std::string simplify_path(const fs::path& path) { return strip_verbatim_prefix(decode_utf8_lossy(path.native())); }

// realpath resolves symlinks, "." and ".." and needs the path to exist. When it fails, or the path
// is empty, the input comes back with only the prefix stripped. The buffer realpath allocates is
// freed after copying.
std::string canonicalize_simplified(std::string_view path) {
    const std::string text(path);
    if (!text.empty()) {
        if (char* resolved = ::realpath(text.c_str(), nullptr)) {
            std::string out = simplify_path(fs::path(resolved));
            ::free(resolved);
            return out;
        }
    }
    return strip_verbatim_prefix(text);
}

// Compares path components, so "/a/b" is within "/a" while "/ab" is not, and equal paths count as
// within. The empty last component left by a trailing separator on outer is skipped. Neither path
// is normalized, so ".." is compared as written.
bool path_within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// call_once runs git_libgit2_init a single time even when many threads call this at once; no
// matching shutdown is made.
void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

// The array index equals the libgit2 error class value; a class outside 0..35 gives "Unknown".
std::string_view libgit2_class_name(int klass) {
    static constexpr std::array<std::string_view, 36> names = {
        "None",    "NoMemory", "Os",         "Invalid",   "Reference", "Zlib",      "Repository", "Config",
        "Regex",   "Odb",      "Index",      "Object",    "Net",       "Tag",       "Tree",       "Indexer",
        "Ssl",     "Submodule", "Thread",    "Stash",     "Checkout",  "FetchHead", "Merge",      "Ssh",
        "Filter",  "Revert",   "Callback",   "CherryPick", "Describe", "Rebase",    "Filesystem", "Patch",
        "Worktree", "Sha",     "Http",       "Internal"};
    if (klass >= 0 && static_cast<std::size_t>(klass) < names.size()) return names[static_cast<std::size_t>(klass)];
    return "Unknown";
}

std::string_view libgit2_code_name(int code) {
    switch (code) {
        case GIT_OK: return "Ok";
        case GIT_ERROR: return "GenericError";
        case GIT_ENOTFOUND: return "NotFound";
        case GIT_EEXISTS: return "Exists";
        case GIT_EAMBIGUOUS: return "Ambiguous";
        case GIT_EBUFS: return "BufSize";
        case GIT_EUSER: return "User";
        case GIT_EBAREREPO: return "BareRepo";
        case GIT_EUNBORNBRANCH: return "UnbornBranch";
        case GIT_EUNMERGED: return "Unmerged";
        case GIT_ENONFASTFORWARD: return "NotFastForward";
        case GIT_EINVALIDSPEC: return "InvalidSpec";
        case GIT_ECONFLICT: return "Conflict";
        case GIT_ELOCKED: return "Locked";
        case GIT_EMODIFIED: return "Modified";
        case GIT_EAUTH: return "Auth";
        case GIT_ECERTIFICATE: return "Certificate";
        case GIT_EAPPLIED: return "Applied";
        case GIT_EPEEL: return "Peel";
        case GIT_EEOF: return "Eof";
        case GIT_EINVALID: return "Invalid";
        case GIT_EUNCOMMITTED: return "Uncommitted";
        case GIT_EDIRECTORY: return "Directory";
        case GIT_EMERGECONFLICT: return "MergeConflict";
        case GIT_PASSTHROUGH: return "PassThrough";
        case GIT_ITEROVER: return "IterOver";
        case GIT_RETRY: return "Retry";
        case GIT_EMISMATCH: return "HashsumMismatch";
        case GIT_EINDEXDIRTY: return "IndexDirty";
        case GIT_EAPPLYFAIL: return "ApplyFail";
        case GIT_EOWNER: return "Owner";
        default: return "Unknown";
    }
}

// Starts from the last libgit2 error message, or a fixed text when there is none. The class is
// appended unless it is none, and the code unless it is the generic error. Example: a not-found
// reference error reads "<message>; class=Reference (4); code=NotFound (-3)".
std::string libgit2_error_text(int code) {
    const git_error* error = git_error_last();
    std::string text = error != nullptr && error->message != nullptr ? error->message : "no libgit2 error message";
    const int klass = error != nullptr ? error->klass : GIT_ERROR_NONE;
    if (klass != GIT_ERROR_NONE) text += fmt::format("; class={} ({})", libgit2_class_name(klass), klass);
    if (code != GIT_ERROR) text += fmt::format("; code={} ({})", libgit2_code_name(code), code);
    return text;
}

Result<Repository> open_git_repository(std::string_view project_path) {
    ensure_libgit2();
    const std::string top = canonicalize_simplified(project_path);
    git_repository* raw = nullptr;
    const int rc = git_repository_open(&raw, top.c_str());
    // The message carries libgit2's error text, so the reason the open failed is kept.
    if (rc != 0) return fail("打开 Git 仓库失败: " + libgit2_error_text(rc));
    return Repository(raw);
}

// Values outside the listed states also read as "clean".
std::string repository_state_name(git_repository* repo) {
    switch (git_repository_state(repo)) {
        case GIT_REPOSITORY_STATE_NONE: return "clean";
        case GIT_REPOSITORY_STATE_MERGE: return "merge";
        case GIT_REPOSITORY_STATE_REVERT: return "revert";
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return "revert-sequence";
        case GIT_REPOSITORY_STATE_CHERRYPICK: return "cherry-pick";
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return "cherry-pick-sequence";
        case GIT_REPOSITORY_STATE_BISECT: return "bisect";
        case GIT_REPOSITORY_STATE_REBASE: return "rebase";
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE: return "rebase-interactive";
        case GIT_REPOSITORY_STATE_REBASE_MERGE: return "rebase-merge";
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX: return "apply-mailbox";
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE: return "apply-mailbox-or-rebase";
        default: return "clean";
    }
}

// Fails first while a merge, rebase or other operation is in progress, then fails if the index
// still holds conflict entries; success needs both checks to pass.
Unit ensure_git_operation_clean(git_repository* repo) {
    const std::string state = repository_state_name(repo);
    if (state != "clean")
        return fail(fmt::format("当前 Git 操作（{}）尚未完成；请先在冲突面板完成、继续或中止该操作", state));
    git_index* raw = nullptr;
    const int rc = git_repository_index(&raw, repo);
    if (rc != 0) return fail("读取 Git 索引失败: " + libgit2_error_text(rc));
    Index index(raw);
    if (git_index_has_conflicts(index.get())) return fail("索引中仍有未解决冲突；请先解决冲突后再提交");
    return {};
}

namespace {

// Unlike canonicalize_simplified, this returns nullopt on failure instead of the input and does
// not strip prefixes.
std::optional<std::string> os_canonical(const std::string& path) {
    if (path.empty()) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    ::free(resolved);
    return out;
}

// The mutex guards only the map. Entries are never removed, so a key maps to the same lock object
// for the life of the process.
struct LockTable {
    std::mutex mutex;
    std::unordered_map<std::string, RepositoryLock> locks;
};

LockTable& lock_table() {
    static LockTable table;
    return table;
}

}  // namespace

// The key starts as the canonical project path. If discovery (allowed to cross filesystems) and
// opening both succeed, it becomes the canonical git directory instead. Example: "/repo" and
// "/repo/src" both find "/repo/.git/", so they get the same lock.
RepositoryLock get_repository_lock(std::string_view project_path) {
    ensure_libgit2();
    const std::string simplified = canonicalize_simplified(project_path);
    std::string key = os_canonical(simplified).value_or(simplified);
    git_buf found = GIT_BUF_INIT;
    if (git_repository_discover(&found, simplified.c_str(), 1, nullptr) == 0) {
        git_repository* raw = nullptr;
        if (git_repository_open(&raw, found.ptr) == 0) {
            Repository repo(raw);
            std::string git_dir = git_repository_path(repo.get());
            key = os_canonical(git_dir).value_or(git_dir);
        }
    }
    git_buf_dispose(&found);
    LockTable& table = lock_table();
    std::lock_guard guard(table.mutex);
    auto& slot = table.locks[key];
    // The lock is created on the first request for a key, and every later caller gets that same
    // shared_ptr.
    if (!slot) slot = std::make_shared<std::shared_mutex>();
    return slot;
}

// The environment is a copy of the current one, and stdin is null so git cannot wait for input.
platform::SpawnOptions new_git_command() {
    platform::SpawnOptions command;
    command.program = "git";
    command.env = platform::current_environment();
    command.stdin_mode = platform::Stdio::Null;
    return command;
}

// Removes every existing entry for the name, then appends the new one, so the variable is defined
// exactly once. Example: setting GIT_OPTIONAL_LOCKS replaces any inherited value.
void set_command_env(platform::SpawnOptions& command, std::string_view name, std::string_view value) {
    if (!command.env) command.env = platform::current_environment();
    const std::string prefix = std::string(name) + "=";
    std::erase_if(*command.env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    command.env->push_back(prefix + std::string(value));
}

platform::SpawnOptions git_command_in(std::string_view project_path, std::vector<std::string> args) {
    platform::SpawnOptions command = new_git_command();
    command.args = std::move(args);
    command.cwd = fs::path(canonicalize_simplified(project_path));
    return command;
}

// Input switches stdin to a pipe. A run of more than 24 hours fails with "timed out". A non-zero
// exit status is not an error here: the status comes back in GitRun for the caller to check.
Result<GitRun> run_git(platform::SpawnOptions command, std::optional<std::string> input) {
    if (input) command.stdin_mode = platform::Stdio::Pipe;
    platform::RunLimits limits;
    limits.timeout = std::chrono::hours(24);
    limits.input = std::move(input);
    auto run = platform::run_captured(command, limits);
    if (!run) {
        if (run.error().kind == platform::RunError::Kind::TimedOut) return fail("timed out");
        return fail(run.error().detail);
    }
    return GitRun{run->status, decode_utf8_lossy(run->stdout_bytes), decode_utf8_lossy(run->stderr_bytes)};
}

// Only ASCII whitespace is trimmed.
std::string trim_copy(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Prefers trimmed stderr, then trimmed stdout, then the fallback text when both are empty.
std::string git_failure_text(const GitRun& run, std::string_view fallback) {
    std::string err = trim_copy(run.err);
    if (!err.empty()) return err;
    std::string out = trim_copy(run.out);
    if (!out.empty()) return out;
    return std::string(fallback);
}

}  // namespace mivora::git
