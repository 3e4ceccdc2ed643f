/*
 * Builds what a diff view shows for one work-tree file: unified patch text, hunks parsed from it,
 * or both sides' full contents classed as text, image or binary, and applies a single hunk to the
 * index. Every entry first passes the caller's relative path through resolve_worktree_path.
 * Patches come from libgit2 for index-to-work-tree or HEAD-to-index, except for empty work-tree
 * files, which use a git diff subprocess. Blob and file reads stop at kPreviewLimitBytes.
 */
#include "features/git/git_diff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <openssl/evp.h>

#include "core/utf8_text.hpp"

namespace mivora::git {

namespace fs = std::filesystem;

namespace {

bool is_drive_prefix(std::string_view component) {
    return component.size() >= 2 && component[1] == ':' && std::isalpha(static_cast<unsigned char>(component[0]));
}

// Sized for padded Base64, four characters per started group of three bytes (5 bytes give 8); the
// returned count trims to the exact length.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// libgit2 gives added, deleted and context lines without their marker, so it is put back to
// rebuild standard patch text; header lines already carry their own text.
int print_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto* out = static_cast<std::string*>(payload);
    if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION ||
        line->origin == GIT_DIFF_LINE_CONTEXT)
        out->push_back(line->origin);
    out->append(line->content, line->content_len);
    return 0;
}

Result<std::string> print_patch_text(git_diff* diff) {
    std::string bytes;
    const int rc = git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, print_line, &bytes);
    if (rc != 0) return fail(libgit2_error_text(rc));
    return decode_utf8_lossy(bytes);
}

bool has_binary_delta(git_diff* diff) {
    const std::size_t n = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if (delta != nullptr && (delta->flags & GIT_DIFF_FLAG_BINARY) != 0) return true;
    }
    return false;
}

// One literal path; a wildcard in it is an ordinary character.
struct SinglePathOptions {
    // pathspec.strings needs a char** that outlives options, so the path is copied into path_ and
    // pointer_ holds its data; a copied object would still point at the original's storage, so
    // each instance is used where it was built.
    explicit SinglePathOptions(std::string_view path) : path_(path) {
        git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
        pointer_ = path_.data();
        options.pathspec.strings = &pointer_;
        options.pathspec.count = 1;
        options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    }
    git_diff_options options;

private:
    std::string path_;
    char* pointer_ = nullptr;
};

// libgit2 1.5 frees a pointer it does not own when its line-end filter (core.autocrlf, a "text"
// or "eol" attribute) meets an empty work-tree file, and the process aborts. Such a file's
// work-tree diff comes from git instead.
bool empty_worktree_file(const fs::path& file) {
    // lstat, so a link to an empty file does not count, and a missing file gives false and keeps
    // the libgit2 path.
    struct stat st{};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// No colour, external diff or textconv and fixed a/ b/ prefixes keep user settings out; without
// --cached it compares the index with the work tree, like index_to_workdir.
Result<std::string> git_worktree_patch(std::string_view project_path, std::string_view file_path) {
    auto run = run_git(git_command_in(project_path, {"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
                                                     "--src-prefix=a/", "--dst-prefix=b/", "--", std::string(file_path)}));
    if (!run) return fail("生成 diff 失败: " + run.error());
    if (!run->status.success()) return fail("生成 diff 失败: " + trim_copy(run->err));
    return run->out;
}

Result<Diff> index_to_workdir(git_repository* repo, std::string_view path) {
    SinglePathOptions opts(path);
    git_diff* raw = nullptr;
    const int rc = git_diff_index_to_workdir(&raw, repo, nullptr, &opts.options);
    if (rc != 0) return fail("生成 diff 失败: " + libgit2_error_text(rc));
    return Diff(raw);
}

// HEAD's tree against the index; without a readable HEAD every indexed file counts as added.
Result<Diff> head_to_index(git_repository* repo, std::string_view path) {
    SinglePathOptions opts(path);
    Tree tree;
    git_object* raw_tree = nullptr;
    // Errors from revparse are not reported: any failure here, not only a missing HEAD, leaves
    // tree null.
    if (git_revparse_single(&raw_tree, repo, "HEAD^{tree}") == 0) tree.reset(reinterpret_cast<git_tree*>(raw_tree));
    git_diff* raw = nullptr;
    const int rc = git_diff_tree_to_index(&raw, repo, tree.get(), nullptr, &opts.options);
    if (rc != 0) return fail("生成 staged diff 失败: " + libgit2_error_text(rc));
    return Diff(raw);
}


using Side = std::optional<std::string>;

// Looks up stage 0 only, so a conflicted path, held in stages 1 to 3, reads as absent. An empty
// Side means no entry; an error means the index or blob could not be read or is over the limit.
Result<Side> read_index_blob(git_repository* repo, std::string_view path) {
    git_index* raw = nullptr;
    if (const int rc = git_repository_index(&raw, repo); rc != 0) return fail("读取索引失败: " + libgit2_error_text(rc));
    Index index(raw);
    const git_index_entry* entry = git_index_get_bypath(index.get(), std::string(path).c_str(), 0);
    if (entry == nullptr) return Side{};
    auto bytes = read_blob_limited(repo, &entry->id);
    if (!bytes) return fail(bytes.error());
    return Side(std::move(*bytes));
}

// No readable HEAD or no entry at the path both give an empty Side, while a HEAD that cannot be
// peeled or whose tree cannot be read is an error.
Result<Side> read_head_blob(git_repository* repo, std::string_view path) {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) != 0) return Side{};
    Reference head(raw_head);
    git_object* raw_commit = nullptr;
    if (const int rc = git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT); rc != 0)
        return fail("获取 HEAD 提交失败: " + libgit2_error_text(rc));
    Commit commit(reinterpret_cast<git_commit*>(raw_commit));
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc != 0)
        return fail("读取 HEAD 树失败: " + libgit2_error_text(rc));
    Tree tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), std::string(path).c_str()) != 0) return Side{};
    std::unique_ptr<git_tree_entry, GitFree<git_tree_entry, git_tree_entry_free>> entry(raw_entry);
    auto bytes = read_blob_limited(repo, git_tree_entry_id(entry.get()));
    if (!bytes) return fail(bytes.error());
    return Side(std::move(*bytes));
}

// lstat separates a missing file (ENOENT, or ENOTDIR when a parent is a file), reported as absent,
// from other errors. open follows links, so a link yields its target's bytes; the size is checked
// by fstat and again while reading, since the file may grow in between.
Result<Side> read_worktree_file(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Side{};
        return fail(platform::os_error_text(errno));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(platform::os_error_text(errno));
    platform::UniqueFd owned(fd);
    if (::fstat(fd, &st) != 0) return fail(platform::os_error_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimitBytes) return fail(std::string(kPreviewTooLarge));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(platform::os_error_text(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kPreviewLimitBytes) return fail(std::string(kPreviewTooLarge));
    }
    return Side(std::move(bytes));
}

// Parses one hunk-header range: "-12,5" gives (12, 5), "+7" gives (7, 1), a missing count meaning
// one line. A start that is not a plain number becomes 0, a bad count 1.
std::pair<std::uint32_t, std::uint32_t> parse_range(std::string_view field) {
    while (field.starts_with('-')) field.remove_prefix(1);
    while (field.starts_with('+')) field.remove_prefix(1);
    const auto comma = field.find(',');
    const std::string_view start_text = field.substr(0, comma);
    std::uint32_t start = 0, count = 1;
    auto parse = [](std::string_view text, std::uint32_t& value) {
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole text must be digits, so "12x" or an empty field is rejected rather than partly
        // read; values beyond uint32 fail too.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
            value = v;
            return true;
        }
        return false;
    };
    if (!parse(start_text, start)) start = 0;
    if (comma != std::string_view::npos && !parse(field.substr(comma + 1), count)) count = 1;
    return {start, count};
}

// Splits on \n only, leaving any \r to callers; a trailing newline adds no empty line but blank
// lines inside are kept, so "a\n\nb\n" gives "a", "", "b". The views point into text, which must
// outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Reads the object header first so an oversized blob is refused before its contents are loaded;
// only then is the blob looked up and copied.
Result<std::string> read_blob_limited(git_repository* repo, const git_oid* id) {
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, repo); rc != 0) return fail(libgit2_error_text(rc));
    std::unique_ptr<git_odb, GitFree<git_odb, git_odb_free>> odb(raw_odb);
    std::size_t size = 0;
    git_object_t type{};
    if (const int rc = git_odb_read_header(&size, &type, odb.get(), id); rc != 0) return fail(libgit2_error_text(rc));
    if (size > kPreviewLimitBytes) return fail(std::string(kPreviewTooLarge));
    git_blob* raw_blob = nullptr;
    if (const int rc = git_blob_lookup(&raw_blob, repo, id); rc != 0) return fail(libgit2_error_text(rc));
    std::unique_ptr<git_blob, GitFree<git_blob, git_blob_free>> blob(raw_blob);
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                       static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// Two layers: the text is refused for a leading slash or backslash, a ".." component or a first
// component like "C:", then the joined path is resolved through links and must stay inside the
// canonical work tree. The result is the joined, unresolved candidate, and a path that does not
// exist yet is returned without resolving.
Result<fs::path> resolve_worktree_path(git_repository* repo, std::string_view relative) {
    const std::string refused = "拒绝访问工作树之外的路径: " + std::string(relative);
    if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return fail(refused);
    std::size_t start = 0;
    bool first = true;
    // <= so the part after the last slash is checked as well; "a/" ends with an empty component,
    // which passes.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view component = relative.substr(start, end - start);
        if (component == ".." || (first && is_drive_prefix(component))) return fail(refused);
        first = false;
        start = end + 1;
    }
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return fail("当前 Git 仓库没有可访问的工作树");
    std::error_code ec;
    const fs::path root = fs::canonical(workdir, ec);
    if (ec) return fail("解析 Git 工作树失败: " + ec.message());
    const fs::path candidate = root / fs::path(std::string(relative));
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) {
        // A dangling link inside the work tree: its target is not there to leave to.
        if (fs::is_symlink(fs::symlink_status(candidate))) {
            const fs::path target = fs::read_symlink(candidate, ec);
            // The target is taken relative to the link's directory; if even weakly_canonical
            // fails, the link is accepted as it stands.
            const fs::path resolved = fs::weakly_canonical(candidate.parent_path() / target, ec);
            if (!ec && !path_within(root, resolved)) return fail(refused);
            return candidate;
        }
        return fail(fmt::format("解析工作树路径 {} 失败: {}", relative, ec.message()));
    }
    // Example: "docs/link" pointing at /etc resolves outside root and is refused; pointing at
    // "../README" inside the tree it passes.
    if (!path_within(root, real)) return fail(refused);
    return candidate;
}

// The MIME type comes from the extension alone, case-insensitively ("Logo.PNG" counts as PNG); the
// bytes are not inspected. No or unknown extension, empty data or more than 10 MiB give nullopt,
// and the caller falls back to text or binary.
std::optional<std::string> read_image_data_url(std::string_view path, std::string_view bytes) {
    const std::string name(path);
    std::string ext = fs::path(name).extension().string();
    if (ext.size() < 2) return std::nullopt;
    ext = ext.substr(1);
    if (find_utf8_error(ext)) return std::nullopt;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view mime;
    if (ext == "png") mime = "image/png";
    else if (ext == "jpg" || ext == "jpeg") mime = "image/jpeg";
    else if (ext == "gif") mime = "image/gif";
    else if (ext == "webp") mime = "image/webp";
    else if (ext == "bmp") mime = "image/bmp";
    else if (ext == "svg") mime = "image/svg+xml";
    else if (ext == "avif") mime = "image/avif";
    else if (ext == "ico") mime = "image/x-icon";
    else return std::nullopt;
    if (bytes.empty() || bytes.size() > 10 * 1024 * 1024) return std::nullopt;
    return fmt::format("data:{};base64,{}", mime, base64(bytes));
}

// Each "@@" line opens a hunk, and everything before the first one (diff, index, ---, +++ and any
// "Binary files" line) is skipped. "@@ -3,4 +3,6 @@ f()" splits into fields whose second and third
// give old 3/4 and new 3/6; with fewer than three fields the ranges are not set here. A content
// line without a known marker becomes context with its full text.
std::vector<GitDiffHunk> parse_hunks(std::string_view patch) {
    std::vector<GitDiffHunk> hunks;
    std::optional<GitDiffHunk> current;
    for (std::string_view line : split_lines(patch)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("@@")) {
            if (current) hunks.push_back(std::move(*current));
            current.emplace();
            current->header = std::string(line);
            std::vector<std::string_view> fields;
            std::size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                std::size_t j = i;
                while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
                if (j > i) fields.push_back(line.substr(i, j - i));
                i = j;
            }
            if (fields.size() >= 3) {
                std::tie(current->old_start, current->old_lines) = parse_range(fields[1]);
                std::tie(current->new_start, current->new_lines) = parse_range(fields[2]);
            }
            continue;
        }
        if (!current) continue;
        GitDiffLine out;
        if (!line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ')) {
            out.origin = std::string(1, line[0]);
            out.content = std::string(line.substr(1));
        } else if (line.starts_with('\\')) {
            out.origin = "\\";
            out.content = std::string(line);
        } else {
            out.origin = " ";
            out.content = std::string(line);
        }
        current->lines.push_back(std::move(out));
    }
    if (current) hunks.push_back(std::move(*current));
    return hunks;
}

// Shows the work-tree patch if there is one, otherwise the staged patch, so a file whose changes
// are all staged still shows them; the two are never combined, and is_binary is ORed over every
// diff consulted.
Result<GitDiffResult> read_git_diff(std::string_view project_path, std::string_view file_path) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    auto file = resolve_worktree_path(repo->get(), file_path);
    if (!file) return fail(file.error());
    GitDiffResult result{std::string(file_path), {}, false};
    Result<std::string> text;
    if (empty_worktree_file(*file)) {
        text = git_worktree_patch(project_path, file_path);
        if (!text) return fail(text.error());
        // The search needs a preceding newline because git prints "Binary files ... differ" after
        // its header lines.
        result.is_binary = text->find("\nBinary files ") != std::string::npos;
    } else {
        auto work = index_to_workdir(repo->get(), file_path);
        if (!work) return fail(work.error());
        text = print_patch_text(work->get());
        if (!text) return fail("打印 diff 失败: " + text.error());
        // The binary flag is known once the contents were looked at, which printing does.
        result.is_binary = has_binary_delta(work->get());
    }
    // An empty work-tree patch, as for a file matching the index or one libgit2 lists nothing for,
    // falls through to the staged diff.
    if (!text->empty()) {
        result.diff_text = std::move(*text);
        return result;
    }
    auto staged = head_to_index(repo->get(), file_path);
    if (!staged) return fail(staged.error());
    auto staged_text = print_patch_text(staged->get());
    if (!staged_text) return fail("打印 staged diff 失败: " + staged_text.error());
    result.is_binary = result.is_binary || has_binary_delta(staged->get());
    result.diff_text = std::move(*staged_text);
    return result;
}

// Image first: when either side has an image type and usable bytes, both go out only as data URLs
// with no text. Otherwise both sides must be valid UTF-8 to be sent as text, an absent side
// counting as empty; one invalid side makes the whole result binary with no contents.
GitDiffContentResult build_diff_content_result(std::string file_path, std::string_view original_path,
                                               const Side& original, std::string_view modified_path,
                                               const Side& modified, std::string original_label,
                                               std::string modified_label) {
    GitDiffContentResult result;
    result.file_path = std::move(file_path);
    result.original_label = std::move(original_label);
    result.modified_label = std::move(modified_label);
    if (original) result.original_image = read_image_data_url(original_path, *original);
    if (modified) result.modified_image = read_image_data_url(modified_path, *modified);
    if (result.original_image || result.modified_image) {
        result.content_kind = "image";
        result.is_binary = true;
        return result;
    }
    const std::string_view a = original ? std::string_view(*original) : std::string_view();
    const std::string_view b = modified ? std::string_view(*modified) : std::string_view();
    if (!find_utf8_error(a) && !find_utf8_error(b)) {
        result.content_kind = "text";
        result.original_content = std::string(a);
        result.modified_content = std::string(b);
        return result;
    }
    result.content_kind = "binary";
    result.is_binary = true;
    return result;
}

// Staged compares HEAD with the index; unstaged compares the index, or HEAD when the index has no
// entry, with the work tree. A rename's old path is used only for the original side, for the
// lookup and for the image type.
Result<GitDiffContentResult> read_git_diff_content(std::string_view project_path, std::string_view file_path,
                                                   const std::optional<std::string>& old_file_path, bool staged) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    auto modified_file = resolve_worktree_path(repo->get(), file_path);
    if (!modified_file) return fail(modified_file.error());
    if (old_file_path) {
        // The old path is only validated; its resolved value is dropped since the original side is
        // read from git, never from disk.
        if (auto guard = resolve_worktree_path(repo->get(), *old_file_path); !guard) return fail(guard.error());
    }
    const std::string original_path = old_file_path ? *old_file_path : std::string(file_path);
    Side original, modified;
    std::string original_label, modified_label;
    if (staged) {
        auto a = read_head_blob(repo->get(), original_path);
        if (!a) return fail(a.error());
        auto b = read_index_blob(repo->get(), file_path);
        if (!b) return fail(b.error());
        original = std::move(*a), modified = std::move(*b);
        original_label = "HEAD", modified_label = "索引";
    } else {
        auto a = read_index_blob(repo->get(), original_path);
        if (!a) return fail(a.error());
        original_label = "索引";
        // No stage-0 entry, as after git rm --cached or during a conflict, falls back to HEAD and
        // relabels the side.
        if (!*a) {
            a = read_head_blob(repo->get(), original_path);
            if (!a) return fail(a.error());
            original_label = "HEAD";
        }
        auto b = read_worktree_file(*modified_file);
        if (!b) return fail(b.error());
        original = std::move(*a), modified = std::move(*b);
        modified_label = "工作树";
    }
    return build_diff_content_result(std::string(file_path), original_path, original, file_path, modified,
                                     std::move(original_label), std::move(modified_label));
}

// Unlike read_git_diff, staged picks exactly one diff and never falls back to the other; an empty
// patch gives an empty hunk list.
Result<GitDiffHunkResult> read_git_diff_hunks(std::string_view project_path, std::string_view file_path, bool staged) {
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    auto file = resolve_worktree_path(repo->get(), file_path);
    if (!file) return fail(file.error());
    if (!staged && empty_worktree_file(*file)) {
        auto text = git_worktree_patch(project_path, file_path);
        if (!text) return fail(text.error());
        return GitDiffHunkResult{std::string(file_path), parse_hunks(*text)};
    }
    auto diff = staged ? head_to_index(repo->get(), file_path) : index_to_workdir(repo->get(), file_path);
    if (!diff) return fail(diff.error());
    auto text = print_patch_text(diff->get());
    if (!text) return fail("打印 diff 失败: " + text.error());
    return GitDiffHunkResult{std::string(file_path), parse_hunks(*text)};
}

// reverse picks both source and direction: false takes the hunk from the unstaged diff and applies
// it to the index (staging it), true takes it from git diff --cached and applies it reversed
// (unstaging it). The work tree is never touched, since git apply runs with --cached.
Unit apply_hunk(std::string_view project_path, std::string_view file_path, std::string_view hunk_header, bool reverse) {
    {
        auto repo = open_git_repository(project_path);
        if (!repo) return fail(repo.error());
        if (auto guard = resolve_worktree_path(repo->get(), file_path); !guard) return fail(guard.error());
        if (auto clean = ensure_git_operation_clean(repo->get()); !clean) return fail(clean.error());
    }
    // The user's diff configuration (colour, prefixes, external tools, text conversion) must not
    // shape the patch that is applied back.
    std::vector<std::string> args = {"--literal-pathspecs", "diff",          "--no-color",    "--no-ext-diff",
                                     "--no-textconv",       "--src-prefix=a/", "--dst-prefix=b/", "--unified=3"};
    // Staged hunks were listed from HEAD-to-index, so unstaging looks for them in the cached diff.
    if (reverse) args.push_back("--cached");
    args.push_back("--");
    args.emplace_back(file_path);
    auto diff = run_git(git_command_in(project_path, std::move(args)));
    if (!diff) return fail("执行 git diff 失败: " + diff.error());
    if (!diff->status.success()) {
        std::string err = trim_copy(diff->err);
        return fail(err.empty() ? "生成 diff 失败" : err);
    }
    // Matching uses the whole trimmed header, function context included, so a hunk is found only
    // if the diff has not shifted since it was listed; the first match wins.
    const std::string target = trim_copy(hunk_header);
    std::vector<std::string_view> header_lines, hunk_lines;
    bool seen_hunk = false, collecting = false, collected = false;
    // Lines before the first @@ are the file header git apply needs; other hunks are dropped, and
    // collection stops at the next @@ after the match.
    for (std::string_view line : split_lines(diff->out)) {
        if (line.starts_with("@@")) {
            seen_hunk = true;
            if (collected) break;
            collecting = trim_copy(line) == target;
            if (collecting) {
                collected = true;
                hunk_lines.push_back(line);
            }
            continue;
        }
        if (!seen_hunk) header_lines.push_back(line);
        else if (collecting) hunk_lines.push_back(line);
    }
    if (!collected) return fail("未找到匹配的 hunk");
    // split_lines removed the newlines, so each line gets one back, the last included.
    std::string patch;
    for (std::string_view line : header_lines) patch.append(line).push_back('\n');
    for (std::string_view line : hunk_lines) patch.append(line).push_back('\n');

    std::vector<std::string> apply_args = {"apply", "--cached", "--whitespace=nowarn"};
    if (reverse) apply_args.emplace_back("--reverse");
    // run_git waits for git apply and ends what is left of its group before it returns, so the
    // index is settled before the caller releases the lock.
    auto applied = run_git(git_command_in(project_path, std::move(apply_args)), std::move(patch));
    if (!applied) return fail("启动 git apply 失败: " + applied.error());
    if (!applied->status.success()) {
        std::string err = trim_copy(applied->err);
        return fail(err.empty() ? "应用 hunk 失败" : err);
    }
    return {};
}

}  // namespace mivora::git
