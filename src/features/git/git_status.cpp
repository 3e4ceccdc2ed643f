/*
 * Builds the working-tree status list and the branch and repository info. collect_git_status
 * starts three git processes at once (staged numstat, work-tree numstat and porcelain status) and
 * meanwhile reads the index through libgit2 to find paths that differ only by case. It then parses
 * the status records, drops unstaged deletions hidden by such collisions, and attaches line
 * counts. Untracked files are counted by reading the file; other entries are looked up by path in
 * the staged or work-tree numstat map. read_branch_info reports the name, detached state,
 * operation state and ahead/behind, and read_repo_info tells "not a repository" apart from a
 * failure.
 */
#include "features/git/git_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <cstring>

#include <unicode/unistr.h>

#include "core/utf8_text.hpp"

namespace mivora::git {

namespace fs = std::filesystem;

namespace {

// Turns backslashes into '/', so index paths and status paths compare under one separator.
std::string slashed(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// Pure ASCII text takes a fast path that maps only A–Z. Anything else goes through ICU full
// lowercasing, which may change the byte length. Example: "Docs/A.md" becomes "docs/a.md".
std::string unicode_lower(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string ascii(text);
        for (char& c : ascii)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return ascii;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

// Allows one leading '+', then requires the rest to be all decimal digits. Examples: "12" gives
// 12, while "-" (numstat's mark for binary files), "", "3x" and values too large for 64 bits give
// nullopt.
std::optional<std::uint64_t> parse_count(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// Empty pieces are dropped, so "a\0\0b\0" gives {"a","b"}. The loop runs while start <= size, so a
// final piece with no closing NUL is still kept.
std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

Result<GitRun> run_status_git(std::string_view project_path, std::vector<std::string> args) {
    auto command = git_command_in(project_path, std::move(args));
    set_command_env(command, "GIT_OPTIONAL_LOCKS", "0");
    return run_git(std::move(command));
}

}  // namespace

Result<std::vector<GitFileStatus>> parse_porcelain_status(std::string_view output) {
    std::vector<GitFileStatus> records;
    const auto pieces = split_nul(output);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view record = pieces[i];
        // Four bytes is the shortest valid record: two codes, a space and at least one path byte.
        if (record.size() < 4 || record[2] != ' ') return fail("Invalid git status record");
        const char x = record[0];
        const char y = record[1];
        const std::string path = decode_utf8_lossy(record.substr(3));
        std::optional<std::string> source;
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
            if (i + 1 >= pieces.size()) return fail("Missing source path in git status rename");
            source = decode_utf8_lossy(pieces[++i]);
        }
        const std::string xy{x, y};
        if (xy == "AA" || xy == "AU" || xy == "DD" || xy == "DU" || xy == "UA" || xy == "UD" || xy == "UU") {
            records.push_back({path, std::nullopt, "conflicted", false, std::nullopt, std::nullopt});
            continue;
        }
        if (xy == "??") {
            records.push_back({path, std::nullopt, "untracked", false, std::nullopt, std::nullopt});
            continue;
        }
        // ' ' means no change on that side and '!' marks an ignored file; both produce no record.
        // Here `continue` moves on to the next side of the for loop, not out of the switch.
        for (const auto& [code, staged] : {std::pair{x, true}, std::pair{y, false}}) {
            std::string type;
            std::optional<std::string> old;
            switch (code) {
                case ' ':
                case '!': continue;
                case 'A': type = "added"; break;
                // Copies are reported as additions, with the copy source as the old path.
                case 'C': type = "added", old = source; break;
                case 'D': type = "deleted"; break;
                case 'M': type = "modified"; break;
                case 'R': type = "renamed", old = source; break;
                case 'T': type = "typechange"; break;
                default: return fail(fmt::format("Unsupported git status code: {}", code));
            }
            records.push_back({path, old, type, staged, std::nullopt, std::nullopt});
        }
    }
    return records;
}

// Splits each NUL-separated piece into at most three tab fields: added, removed and path. The
// whole output is lossy-decoded first, so the keys match the decoded status paths. Pieces with no
// path are skipped, and a repeated path overwrites the earlier one. Example: "5\t2\tsrc/a.cpp"
// maps to {5,2}, and "-\t-\timg.png" to two absent counts.
LineCounts parse_numstat(std::string_view output) {
    LineCounts counts;
    const std::string text = decode_utf8_lossy(output);
    for (std::string_view piece : split_nul(text)) {
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (fields.size() < 3) {
            std::size_t tab = piece.find('\t', start);
            if (tab == std::string_view::npos) {
                fields.push_back(piece.substr(start));
                break;
            }
            fields.push_back(piece.substr(start, tab - start));
            start = tab + 1;
        }
        if (fields.size() < 3 || fields[2].empty()) continue;
        counts[std::string(fields[2])] = {parse_count(fields[0]), parse_count(fields[1])};
    }
    return counts;
}

// Counts '\n' bytes and adds one when the last byte is not a newline. Examples: "a\nb" gives 2,
// "a\n" gives 1, and an empty file gives 0 because `any` stays false. Reads interrupted by EINTR
// are retried; any other read error yields nullopt.
std::optional<std::uint64_t> count_untracked_lines(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::UniqueFd owned(fd);
    char buffer[16384];
    std::uint64_t lines = 0;
    bool any = false;
    char last = '\n';
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        // A NUL byte anywhere marks the file as binary, so it gets no count at all.
        if (chunk.find('\0') != std::string_view::npos) return std::nullopt;
        for (char c : chunk)
            if (c == '\n') ++lines;
        any = true;
        last = chunk.back();
    }
    if (any && last != '\n') ++lines;
    return lines;
}

// The staged run compares the index with HEAD, and the other compares the work tree with the
// index. --no-renames lists each path on its own, so a renamed file's counts are found under its
// new path, which is the path status reports.
Result<LineCounts> read_numstat_counts(std::string_view project_path, bool staged) {
    std::vector<std::string> args = staged ? std::vector<std::string>{"diff", "--cached", "--root", "--numstat", "-z",
                                                                      "--no-renames"}
                                           : std::vector<std::string>{"diff", "--numstat", "-z", "--no-renames"};
    auto run = run_status_git(project_path, std::move(args));
    if (!run) return fail("Failed to execute git diff --numstat: " + run.error());
    if (!run->status.success()) return fail("git diff --numstat failed: " + trim_copy(run->err));
    return parse_numstat(run->out);
}

// Only unstaged deletions can be dropped. One is dropped when its slashed, lowercased path is a
// collision key and something still exists at that path in the work tree. Example: the index holds
// "Docs/A.md" and "docs/a.md", git reports "docs/a.md" deleted, and on a case-insensitive volume
// that path exists, so the entry is dropped. If the exists check fails, the entry is kept.
bool keep_status_entry(const std::set<std::string>& collisions, const fs::path& workdir, const GitFileStatus& record) {
    if (record.staged || record.status_type != "deleted") return true;
    if (!collisions.contains(unicode_lower(slashed(record.path)))) return true;
    std::error_code ec;
    return !fs::exists(workdir / record.path, ec);
}

Result<std::vector<GitFileStatus>> collect_git_status(std::string_view project_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    // The canonical work directory is the base for the existence checks and for reading untracked
    // files.
    const fs::path workdir = canonicalize_simplified(project_path);
    // The three git runs only read, so they run side by side; their failures are reported in the
    // order the runs are listed (staged counts, work-tree counts, then the status itself).
    const std::string project(project_path);
    // Each task captures its own copy of the project path.
    auto staged_future = std::async(std::launch::async, [project] { return read_numstat_counts(project, true); });
    auto work_future = std::async(std::launch::async, [project] { return read_numstat_counts(project, false); });
    auto status_future = std::async(std::launch::async, [project] {
        return run_status_git(project, {"status", "--porcelain=v1", "-z", "-uall", "--renames"});
    });
    auto staged_counts = staged_future.get();
    auto work_counts = work_future.get();
    auto run = status_future.get();
    if (!staged_counts) return fail(staged_counts.error());
    if (!work_counts) return fail(work_counts.error());

    std::set<std::string> collisions;
    {
        git_index* raw = nullptr;
        const int rc = git_repository_index(&raw, repo->get());
        if (rc != 0) return fail("读取 Git 索引失败: " + libgit2_error_text(rc));
        Index index(raw);
        // Maps each lowercased path to the first spelling seen. A later entry with the same key
        // but a different spelling marks a collision. An identical path seen again, such as the
        // stages of one conflicted file, does not count.
        std::map<std::string, std::string> first_seen;
        const std::size_t count = git_index_entrycount(index.get());
        for (std::size_t i = 0; i < count; ++i) {
            const git_index_entry* entry = git_index_get_byindex(index.get(), i);
            if (entry == nullptr || entry->path == nullptr) continue;
            const std::string path = slashed(decode_utf8_lossy(entry->path));
            const std::string lower = unicode_lower(path);
            auto [it, inserted] = first_seen.emplace(lower, path);
            if (!inserted && it->second != path) collisions.insert(lower);
        }
    }

    if (!run) return fail("Failed to execute git status: " + run.error());
    if (!run->status.success()) return fail("git status failed: " + trim_copy(run->err));
    auto records = parse_porcelain_status(run->out);
    if (!records) return fail(records.error());

    std::vector<GitFileStatus> kept;
    kept.reserve(records->size());
    for (GitFileStatus& record : *records) {
        if (!keep_status_entry(collisions, workdir, record)) continue;
        if (record.status_type == "untracked") {
            // An untracked file counts all its lines as insertions and zero deletions. If the file
            // cannot be read or is binary, both counts stay absent.
            if (auto lines = count_untracked_lines(workdir / record.path)) {
                record.insertions = *lines;
                record.deletions = 0;
            }
        } else {
            // Staged entries take their counts from the index-versus-HEAD map and unstaged ones
            // from the work-tree map; a path missing from the map leaves both counts absent.
            const LineCounts& counts = record.staged ? *staged_counts : *work_counts;
            if (auto it = counts.find(record.path); it != counts.end()) {
                record.insertions = it->second.first;
                record.deletions = it->second.second;
            }
        }
        kept.push_back(std::move(record));
    }
    return kept;
}

// An unborn HEAD gives the name "HEAD", zero counts and detached false. A shorthand that is not
// valid UTF-8 is also reported as "HEAD". Ahead and behind are filled in only when a local branch
// and its upstream are both found.
Result<GitBranchInfo> read_branch_info(git_repository* repo) {
    GitBranchInfo info;
    info.operation_state = repository_state_name(repo);
    git_reference* raw_head = nullptr;
    const int rc = git_repository_head(&raw_head, repo);
    if (rc == GIT_EUNBORNBRANCH) {
        info.branch_name = "HEAD";
        return info;
    }
    if (rc != 0) return fail("获取 HEAD 失败: " + libgit2_error_text(rc));
    Reference head(raw_head);
    info.is_detached = !git_reference_is_branch(head.get());
    const char* shorthand = git_reference_shorthand(head.get());
    const bool valid = shorthand != nullptr && !find_utf8_error(shorthand).has_value();
    info.branch_name = valid ? shorthand : "HEAD";
    git_reference* raw_branch = nullptr;
    // Without a local branch of that name, or without an upstream, the info is returned here with
    // ahead and behind still at zero.
    if (git_branch_lookup(&raw_branch, repo, valid ? shorthand : "main", GIT_BRANCH_LOCAL) != 0) return info;
    Reference branch(raw_branch);
    git_reference* raw_upstream = nullptr;
    if (git_branch_upstream(&raw_upstream, branch.get()) != 0) return info;
    Reference upstream(raw_upstream);
    const git_oid* local = git_reference_target(head.get());
    if (local == nullptr) return fail("获取本地 OID 失败");
    const git_oid* remote = git_reference_target(upstream.get());
    if (remote == nullptr) return fail("获取远端 OID 失败");
    std::size_t ahead = 0, behind = 0;
    // ahead counts commits reachable from the local tip but not from the upstream, and behind
    // counts the reverse. Example: two local and one upstream commit past a shared base give ahead
    // 2 and behind 1.
    if (const int arc = git_graph_ahead_behind(&ahead, &behind, repo, local, remote); arc != 0)
        return fail("计算 ahead/behind 失败: " + libgit2_error_text(arc));
    info.ahead = static_cast<std::int64_t>(ahead);
    info.behind = static_cast<std::int64_t>(behind);
    return info;
}

Result<GitBranchInfo> read_git_branch_info(std::string_view project_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    return read_branch_info(repo->get());
}

// Returns "not a repository" only when libgit2 reports not-found and no ".git" entry exists.
// symlink_status is used so that a dangling link also counts as present. A ".git" that exists but
// cannot be opened, and any other failure, are reported as errors.
Result<GitRepoInfo> read_repo_info(std::string_view project_path) {
    ensure_libgit2();
    const std::string top = canonicalize_simplified(project_path);
    git_repository* raw = nullptr;
    const int rc = git_repository_open(&raw, top.c_str());
    if (rc == 0) {
        Repository repo(raw);
        auto branch = read_branch_info(repo.get());
        if (!branch) return fail(branch.error());
        return GitRepoInfo{true, std::move(*branch)};
    }
    std::error_code ec;
    if (rc == GIT_ENOTFOUND && !fs::exists(fs::symlink_status(fs::path(top) / ".git", ec)))
        return GitRepoInfo{false, std::nullopt};
    return fail("读取 Git 仓库失败: " + libgit2_error_text(rc));
}

Unit init_git_repository(std::string_view project_path) {
    ensure_libgit2();
    std::error_code ec;
    const std::string path(project_path);
    // The project directory must already exist; an empty path or a missing directory fails before
    // libgit2 is called.
    if (path.empty() || !fs::is_directory(path, ec)) return fail("Project directory does not exist");
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    git_repository* raw = nullptr;
    const int rc = git_repository_init_ext(&raw, path.c_str(), &options);
    if (rc != 0) return fail("Failed to initialize Git repository: " + libgit2_error_text(rc));
    // The handle is freed at once, since only the repository created on disk is needed.
    git_repository_free(raw);
    return {};
}

}  // namespace mivora::git
