/*
 * Reads and resolves one conflicted path. The reader takes its index stages (1 base, 2 ours, 3
 * theirs) from an index reloaded from disk, together with the work-tree bytes and a SHA-256
 * fingerprint of both. resolve_conflict recomputes that fingerprint and compares it with the
 * caller's value before any git child changes the file. Resolution runs git checkout, rm or add
 * with literal pathspecs. The marker scan is used both to refuse edited text and to check the file
 * left on disk.
 */
#include "features/git_conflicts/git_conflict.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/sha256.hpp"
#include "core/utf8_text.hpp"
#include "features/git/git_diff.hpp"
#include "features/git/git_utils.hpp"
#include "platform/process.hpp"

namespace mivora::git {
namespace fs = std::filesystem;

namespace {

using Blob = std::unique_ptr<git_blob, GitFree<git_blob, git_blob_free>>;
using ConflictIterator =
    std::unique_ptr<git_index_conflict_iterator, GitFree<git_index_conflict_iterator, git_index_conflict_iterator_free>>;

// The libgit2 states in their numeric order.
constexpr std::array<std::string_view, 12> kStateNames = {
    "Clean",      "Merge",  "Revert",           "RevertSequence", "CherryPick",   "CherryPickSequence",
    "Bisect",     "Rebase", "RebaseInteractive", "RebaseMerge",   "ApplyMailbox", "ApplyMailboxOrRebase"};

// The buffer holds GIT_OID_HEXSZ digits plus the terminator that git_oid_tostr writes.
std::string oid_hex(const git_oid* id) {
    char buffer[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(buffer, sizeof buffer, id);
    return buffer;
}

// The repository's index, re-read from disk so that what git children wrote is seen.
Result<Index> fresh_index(git_repository* repo) {
    git_index* raw = nullptr;
    int rc = git_repository_index(&raw, repo);
    if (rc != 0) return fail(libgit2_error_text(rc));
    Index index(raw);
    // Force is 1, so the file is reloaded from disk even when libgit2 considers the cached copy
    // current.
    rc = git_index_read(index.get(), 1);
    if (rc != 0) return fail(libgit2_error_text(rc));
    return index;
}

// Only stages 1 to 3 mark a conflict. A path present just at stage 0, which is resolved, returns
// false.
bool has_any_stage(git_index* index, std::string_view path) {
    const std::string key(path);
    for (int stage = 1; stage <= 3; ++stage)
        if (git_index_get_bypath(index, key.c_str(), stage) != nullptr) return true;
    return false;
}

// A missing stage yields an empty optional, for example the base of a file added on both sides.
// Invalid UTF-8 in a blob is decoded lossily instead of failing.
Result<std::optional<std::string>> read_conflict_stage_text(git_repository* repo, git_index* index,
                                                            std::string_view path, int stage) {
    const git_index_entry* entry = git_index_get_bypath(index, std::string(path).c_str(), stage);
    if (entry == nullptr) return std::optional<std::string>();
    git_blob* raw = nullptr;
    const int rc = git_blob_lookup(&raw, repo, &entry->id);
    if (rc != 0) return fail("读取 Blob 失败: " + libgit2_error_text(rc));
    Blob blob(raw);
    const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                 static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    return std::optional<std::string>(decode_utf8_lossy(bytes));
}

// The length of the UTF-8 character at the start of `text` (1 for a stray byte).
std::size_t char_length(std::string_view text) {
    // Requires a non-empty text. A lead byte of 0xE4 gives 3, and a continuation byte in 0x80–0xBF
    // gives 1. The min clips a truncated sequence at the end, so 0xE4 alone gives 1.
    const auto lead = static_cast<unsigned char>(text.front());
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::min(n, text.size());
}

bool is_marker_line(std::string_view line) {
    // Trailing white space only: trim both ends, then put the leading part back.
    const std::string_view trimmed = trim_unicode_space(line);
    // Empty and white-space-only lines are never markers.
    if (trimmed.empty()) return false;
    // The offset of the trimmed start keeps leading white space, so an indented "  <<<<<<<" starts
    // with a space and is refused below.
    const std::size_t leading = static_cast<std::size_t>(trimmed.data() - line.data());
    line = line.substr(0, leading + trimmed.size());
    const char c = line.front();
    if (c != '<' && c != '=' && c != '>' && c != '|') return false;
    std::size_t run = 0;
    while (run < line.size() && line[run] == c) ++run;
    // Six characters such as "<<<<<<" are too short.
    if (run < 7) return false;
    if (run == line.size()) return true;
    // Tests the whole next UTF-8 character, so a multi-byte space counts. "<<<<<<< HEAD" matches,
    // while "=======x" does not.
    const std::string_view next = line.substr(run, char_length(line.substr(run)));
    return trim_unicode_space(next).empty();
}

Unit run_resolution_git(std::string_view project_path, std::vector<std::string> args, std::string_view start_failure,
                        std::string_view empty_failure, bool rm) {
    // Put before the subcommand so that "*.txt" or ":(glob)x" names a file literally.
    args.insert(args.begin(), "--literal-pathspecs");
    auto run = run_git(git_command_in(project_path, std::move(args)));
    if (!run) {
        // For rm, a start failure is returned without a prefix, and an empty stderr below stays an
        // empty error text.
        if (rm) return fail(run.error());
        return fail(fmt::format("{}{}", start_failure, run.error()));
    }
    if (run->status.success()) return {};
    std::string err = trim_copy(run->err);
    if (err.empty() && !rm) err = std::string(empty_failure);
    return fail(err);
}

}  // namespace

bool has_conflict_markers(std::string_view text) {
    // Checks each '\n'-separated line, including a last one without a newline. An empty text is
    // one empty line and gives false.
    while (true) {
        const auto end = text.find('\n');
        if (is_marker_line(text.substr(0, end))) return true;
        if (end == std::string_view::npos) return false;
        text.remove_prefix(end + 1);
    }
}

Result<std::optional<std::string>> read_conflict_file(const std::string& absolute_path) {
    std::error_code ec;
    // symlink_status looks at a link itself, not its target. A missing file, or a parent that is
    // missing or not a directory, counts as absent; other status errors fail.
    const auto status = fs::symlink_status(absolute_path, ec);
    if (ec || !fs::exists(status)) {
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return std::optional<std::string>();
        return fail("读取冲突文件失败: " + platform::os_error_text(ec.value()));
    }
    // Cleared so that a leftover errno is not reported. EIO is used when the open failure set
    // none.
    errno = 0;
    std::ifstream in(absolute_path, std::ios::binary);
    if (!in) return fail("读取冲突文件失败: " + platform::os_error_text(errno != 0 ? errno : EIO));
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Only bad() is treated as a read error. Reaching the end of the file sets eof and fail, which
    // is normal here.
    if (in.bad()) return fail("读取冲突文件失败: " + platform::os_error_text(EIO));
    return std::optional<std::string>(std::move(bytes));
}

std::string conflict_revision(git_repository* repo, git_index* index, std::string_view path,
                              const std::optional<std::string>& worktree_bytes) {
    const int state = git_repository_state(repo);
    // Unknown state numbers fall back to "Clean".
    const std::string_view state_name =
        state >= 0 && state < static_cast<int>(kStateNames.size()) ? kStateNames[static_cast<std::size_t>(state)] : "Clean";
    // Kept when HEAD cannot be resolved, for example on an unborn branch.
    std::string head = "head-unresolved";
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) == 0) {
        Reference ref(raw);
        if (git_reference_type(ref.get()) == GIT_REFERENCE_DIRECT && git_reference_target(ref.get()) != nullptr)
            head = "head(" + oid_hex(git_reference_target(ref.get())) + ")";
    }
    std::string fed = fmt::format("{}:{}", state_name, head);
    const std::string key(path);
    // Each of the three stages writes its "stage:oid:mode:path" fields, or nothing when absent,
    // followed by a NUL. An absent stage therefore cannot be confused with a neighbouring one.
    for (int stage = 1; stage <= 3; ++stage) {
        if (const git_index_entry* entry = git_index_get_bypath(index, key.c_str(), stage)) {
            fed += fmt::format("{}:{}:{}:", stage, oid_hex(&entry->id), static_cast<unsigned>(entry->mode));
            fed += entry->path;
        }
        fed.push_back('\0');
    }
    // The \x01 and \0 prefixes keep an empty file ("\x01") distinct from a missing one ("\0").
    if (worktree_bytes) {
        fed.push_back('\x01');
        fed += *worktree_bytes;
    } else {
        fed.push_back('\0');
    }
    return sha256_hex_of({fed});
}

Result<GitConflictDetail> read_conflict_detail(std::string_view project_path, std::string_view file_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    auto index = fresh_index(repo->get());
    if (!index) return fail("读取索引失败: " + index.error());

    GitConflictDetail detail;
    detail.file_path = std::string(file_path);
    git_index_conflict_iterator* raw_it = nullptr;
    int rc = git_index_conflict_iterator_new(&raw_it, index->get());
    if (rc != 0) return fail("遍历冲突失败: " + libgit2_error_text(rc));
    ConflictIterator it(raw_it);
    bool found = false;
    // The scan stops after entrycount+1 calls even when the iterator keeps returning errors.
    // Errors other than GIT_ITEROVER are skipped.
    for (std::size_t step = 0, limit = git_index_entrycount(index->get()) + 1; step < limit && !found; ++step) {
        const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
        rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) continue;
        // The path is taken from our entry, else theirs, else the base. A non-UTF-8 path becomes
        // "" and never matches.
        const git_index_entry* named = ours ? ours : theirs ? theirs : ancestor;
        if (named == nullptr) continue;
        std::string_view path = named->path;
        if (find_utf8_error(path)) path = "";
        found = path == file_path;
    }
    // For a path without a conflict, only file_path is filled, with has_conflict false and an
    // empty revision.
    if (!found) return detail;

    auto absolute = resolve_worktree_path(repo->get(), file_path);
    if (!absolute) return fail(absolute.error());
    auto bytes = read_conflict_file(absolute->string());
    if (!bytes) return fail(bytes.error());
    // Fingerprints the raw bytes before any UTF-8 check, so a binary work-tree file still gets a
    // revision but no merged_content.
    detail.revision = conflict_revision(repo->get(), index->get(), file_path, *bytes);
    if (*bytes && !find_utf8_error(**bytes)) detail.merged_content = **bytes;
    for (auto [stage, slot] : {std::pair{2, &detail.ours_content}, std::pair{3, &detail.theirs_content},
                               std::pair{1, &detail.base_content}}) {
        auto text = read_conflict_stage_text(repo->get(), index->get(), file_path, stage);
        if (!text) return fail("读取索引失败: " + text.error());
        *slot = std::move(*text);
    }
    detail.has_conflict = true;
    return detail;
}

Unit resolve_conflict(std::string_view project_path, std::string_view file_path, std::string_view resolution,
                      const std::optional<std::string>& content, const std::optional<std::string>& expected_revision) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    auto absolute = resolve_worktree_path(repo->get(), file_path);
    if (!absolute) return fail(absolute.error());
    std::error_code ec;
    // An index.lock held by another git process gives the busy answer before the index is read.
    if (fs::exists(fs::path(git_repository_path(repo->get())) / "index.lock", ec)) return fail(std::string(kConflictBusy));
    {
        auto index = fresh_index(repo->get());
        if (!index) return fail(index.error());
        if (!has_any_stage(index->get(), file_path)) return fail(std::string(kConflictStale));
        // Text to write requires a revision, so an edit cannot overwrite a file state the caller
        // never fingerprinted.
        if (content && !expected_revision) return fail(std::string(kConflictStale));
        if (expected_revision) {
            auto bytes = read_conflict_file(absolute->string());
            if (!bytes) return fail(bytes.error());
            if (conflict_revision(repo->get(), index->get(), file_path, *bytes) != *expected_revision)
                return fail(std::string(kConflictStale));
        }
    }
    const std::string path(file_path);
    if (resolution == "ours" || resolution == "theirs") {
        const bool ours = resolution == "ours";
        // The index is read again after the check block released its copy, and the conflict is
        // confirmed once more.
        auto index = fresh_index(repo->get());
        if (!index) return fail(index.error());
        if (!has_any_stage(index->get(), file_path)) return fail("文件已不处于冲突状态，请刷新后重试");
        const bool side_present = git_index_get_bypath(index->get(), path.c_str(), ours ? 2 : 3) != nullptr;
        // Releases the index handle before the git child rewrites the index.
        index.value().reset();
        // When the chosen side has no entry, for example theirs deleted the file, "rm -f" removes
        // the file and its stages and returns without the add below.
        if (!side_present) return run_resolution_git(project_path, {"rm", "-f", "--", path}, "", "", true);
        // Writes the chosen side into the work tree; the add at the end then stages it.
        auto checkout = run_resolution_git(project_path, {"checkout", ours ? "--ours" : "--theirs", "--", path},
                                           ours ? "执行 git checkout --ours 失败: " : "执行 git checkout --theirs 失败: ",
                                           ours ? "接受当前分支版本失败" : "接受传入分支版本失败", false);
        if (!checkout) return checkout;
    } else if (resolution == "edited") {
        // Without content, the file already on disk is taken as the result. With content, markers
        // are checked before writing, so a refused text writes nothing.
        if (content) {
            if (has_conflict_markers(*content)) return fail(std::string(kMarkersRemain));
            errno = 0;
            std::ofstream out(*absolute, std::ios::binary | std::ios::trunc);
            if (out) out.write(content->data(), static_cast<std::streamsize>(content->size()));
            out.close();
            // Checked after close, so a failed open, write or flush all end up here.
            if (!out) return fail("写入合并结果失败: " + platform::os_error_text(errno != 0 ? errno : EIO));
        }
        auto bytes = read_conflict_file(absolute->string());
        // Checks markers only when the file exists, was read and is valid UTF-8. A read error or
        // binary bytes skip the check and go on to the add.
        if (bytes && *bytes && !find_utf8_error(**bytes) && has_conflict_markers(**bytes))
            return fail(std::string(kMarkersRemain));
    } else {
        // Any other word is refused before any git child runs.
        return fail(fmt::format("未知的解决模式: {}", resolution));
    }
    // Staging the file replaces its stages 1 to 3 with a stage-0 entry, which ends the conflict
    // for that path.
    return run_resolution_git(project_path, {"add", "--", path}, "执行 git add 失败: ", "暂存解决后的文件失败", false);
}

}  // namespace mivora::git
