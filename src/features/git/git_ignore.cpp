/*
 * Builds an anchored, escaped ignore line for a work-tree-relative path and appends it to the
 * repository's top .gitignore, unless an identical line is already there. add_gitignore_entry
 * first validates the path through gitignore_entry, then asks the index whether the file is
 * tracked, reads the existing file, and scans it line by line. The new text is written by
 * write_replacing through a temporary file and a rename. Both the "already present" and the
 * "appended" paths return the tracked flag.
 */
#include "features/git/git_ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/utf8_text.hpp"
#include "features/git/git_utils.hpp"

namespace mivora::git {

namespace fs = std::filesystem;

namespace {

Unit write_replacing(const fs::path& target, const std::string& text) {
    fs::path destination = target;
    std::error_code ec;
    // For a link, weakly_canonical resolves where it points, so the rename replaces that file and
    // the link itself stays. When the target does not exist, symlink_status reports no link and
    // the error code is not consulted.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        destination = fs::weakly_canonical(target, ec);
        if (ec) return fail(ec.message());
    }
    // A new .gitignore gets 0644; an existing one keeps its permission bits, special bits
    // included.
    mode_t mode = 0644;
    struct stat st{};
    if (::stat(destination.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // The temporary file sits in the destination's folder so the rename stays on one filesystem.
    // mkstemp rewrites the six X's in place, which is why it gets temp.data().
    std::string temp = (destination.parent_path() / ".gitignore.mivora-XXXXXX").string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(platform::os_error_text(errno));
    platform::UniqueFd owned(fd);
    // Every failure after mkstemp removes the temporary file; errno is captured as an argument
    // before unlink can change it.
    auto abandon = [&](int err) {
        ::unlink(temp.c_str());
        return fail(platform::os_error_text(err));
    };
    std::size_t written = 0;
    // write may write fewer bytes than asked, so the loop resumes at the offset reached; EINTR
    // retries without advancing.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file as 0600, so the intended mode is set before the rename makes the
    // file visible; fsync puts the bytes on disk first.
    if (::fchmod(fd, mode) != 0) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    owned.reset();
    if (::rename(temp.c_str(), destination.c_str()) != 0) return abandon(errno);
    return {};
}

}  // namespace

Result<std::string> gitignore_entry(std::string_view file_path) {
    std::string path(file_path);
    for (char& c : path)
        if (c == '\\') c = '/';
    const auto invalid = [] { return fail("无效的 Git 文件路径"); };
    if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos || has_control_characters(path))
        return invalid();
    std::size_t start = 0;
    // The bound is `<=` so a trailing slash or a doubled slash yields an empty component and is
    // rejected; for example "a/" fails on its empty second component.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view component(path.data() + start, end - start);
        if (component.empty() || component == "." || component == ".." || component == ".git") return invalid();
        start = end + 1;
    }
    // The leading "/" anchors the pattern to the work tree root, so same-named files in subfolders
    // stay unaffected.
    std::string entry = "/";
    for (char c : path) {
        if (c == ' ' || c == '*' || c == '?' || c == '[' || c == ']') entry.push_back('\\');
        entry.push_back(c);
    }
    return entry;
}

Result<bool> add_gitignore_entry(std::string_view project_path, std::string_view file_path) {
    auto entry = gitignore_entry(file_path);
    if (!entry) return fail(entry.error());
    // The index is looked up with forward slashes at stage 0, matching the normalized form used
    // for the entry.
    std::string relative(file_path);
    for (char& c : relative)
        if (c == '\\') c = '/';
    auto repo = open_git_repository(project_path);
    if (!repo) return fail(repo.error());
    const char* workdir = git_repository_workdir(repo->get());
    if (workdir == nullptr) return fail("裸仓库没有 .gitignore 工作目录");
    git_index* raw = nullptr;
    if (const int rc = git_repository_index(&raw, repo->get()); rc != 0)
        return fail("读取 Git 索引失败: " + libgit2_error_text(rc));
    Index index(raw);
    const bool tracked = git_index_get_bypath(index.get(), relative.c_str(), 0) != nullptr;

    const fs::path file = fs::path(workdir) / ".gitignore";
    std::string text;
    {
        std::error_code ec;
        // A missing .gitignore leaves text empty, so the new file holds the entry line alone.
        if (fs::exists(file, ec)) {
            std::ifstream in(file, std::ios::binary);
            if (!in) return fail("读取 .gitignore 失败: " + platform::os_error_text(errno));
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (in.bad()) return fail("读取 .gitignore 失败: " + platform::os_error_text(errno));
        }
    }
    // Trailing carriage returns are stripped before comparing so CRLF files match; an exact
    // existing line returns without writing anything.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (line == *entry) return tracked;
        start = end + 1;
    }
    // Any CRLF in the file makes the appended line use CRLF. A missing final newline is added
    // first so the entry does not join the last line.
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string updated = text;
    if (!updated.empty() && updated.back() != '\n') updated += eol;
    updated += *entry + eol;
    if (auto written = write_replacing(file, updated); !written) return fail("写入 .gitignore 失败: " + written.error());
    return tracked;
}

}  // namespace mivora::git
