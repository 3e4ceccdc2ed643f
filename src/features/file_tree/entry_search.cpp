/*
 * Searches the project tree for entries whose lower-cased name or relative path matches a query
 * and returns the best matches. collect walks folders depth first through descriptors and scores
 * each entry with score_entry. It hands matches to offer, which keeps at most kEntrySearchLimit
 * candidates in Walk::list. search_project_entries then sorts that list with compare_matches, so
 * lower scores come first.
 */
#include "features/file_tree/entry_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unistd.h>

#include "core/utf8_text.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

// Folders with these names are still matched and listed, but never walked into.
constexpr std::array<std::string_view, 12> kSkipFolders{"node_modules", "target", ".git",        ".svn",
                                                        "dist",         "build",  ".next",       ".nuxt",
                                                        "coverage",     "__pycache__", ".cache", "vendor"};

struct Candidate {
    FileTreeEntry entry;
    std::string lower_name;  // kept for the tree order, which compares it on every offer
    std::uint64_t score = 0;
    // Depth is the number of '/' in the relative path: 0 for entries directly in the root.
    std::uint64_t depth = 0;
};

// Score, then depth, then the tree order (folders first, lower-cased name, exact name).
int compare_matches(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score < b.score ? -1 : 1;
    if (a.depth != b.depth) return a.depth < b.depth ? -1 : 1;
    bool af = a.entry.kind == FileTreeEntryKind::Directory, bf = b.entry.kind == FileTreeEntryKind::Directory;
    if (af != bf) return af ? -1 : 1;
    if (int c = a.lower_name.compare(b.lower_name); c != 0) return c < 0 ? -1 : 1;
    if (int c = a.entry.name.compare(b.entry.name); c != 0) return c < 0 ? -1 : 1;
    return 0;
}

void offer(std::vector<Candidate>& list, Candidate c) {
    // Every match is kept until the limit is reached. After that, each offer scans the whole list
    // for the worst entry, with ties going to the last one, and replaces it only if the new
    // candidate sorts strictly before it.
    if (list.size() < kEntrySearchLimit) {
        list.push_back(std::move(c));
        return;
    }
    std::size_t worst = 0;
    for (std::size_t i = 1; i < list.size(); ++i)
        if (compare_matches(list[i], list[worst]) >= 0) worst = i;
    if (compare_matches(c, list[worst]) < 0) list[worst] = std::move(c);
}

// Decodes one code point of valid UTF-8.
char32_t next_cp(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, for example 0xE4 starts a 3-byte sequence. The loop stops at
    // the string's end, so a cut-off sequence is not read past it.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

struct Walk {
    fs::path root;
    std::string needle;
    std::vector<Candidate> list;
    std::uint64_t skipped_folders = 0;
};

void collect(Walk& walk, int parent_fd, const fs::path& folder, const std::string& folder_rel) {
    // The root is opened by path. Every folder below it is opened by name through its parent's
    // descriptor with O_NOFOLLOW, so links to folders are not walked.
    int fd = parent_fd < 0 ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(parent_fd, folder.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ++walk.skipped_folders;
        return;
    }
    // fdopendir takes over fd only on success; on failure it is closed here.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
        ::close(fd);
        ++walk.skipped_folders;
        return;
    }
    while (dirent* d = ::readdir(dir.get())) {
        std::string_view raw(d->d_name);
        if (raw == "." || raw == "..") continue;
        bool is_folder = d->d_type == DT_DIR;
        // Some filesystems leave d_type unknown, so fstatat without following decides. A link
        // reports DT_LNK and is therefore listed as a file.
        if (d->d_type == DT_UNKNOWN) {
            struct stat st{};
            is_folder = ::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        // Names are decoded lossily, so next_cp always meets valid UTF-8, while the raw bytes are
        // still used to build the path.
        std::string name = decode_utf8_lossy(raw);
        std::string rel = folder_rel.empty() ? name : folder_rel + "/" + name;
        auto lname = unicode_lower(name);
        auto lrel = unicode_lower(rel);
        if (auto score = score_entry(lname, lrel, walk.needle)) {
            fs::path path = folder / std::string(raw);
            Candidate c;
            c.entry.name = name;
            c.entry.path = display_form(path);
            c.entry.kind = is_folder ? FileTreeEntryKind::Directory : FileTreeEntryKind::File;
            c.entry.has_children = is_folder && directory_has_children(path);
            c.entry.ignored = false;
            c.score = *score;
            c.depth = static_cast<std::uint64_t>(std::count(rel.begin(), rel.end(), '/'));
            c.lower_name = std::move(lname);
            offer(walk.list, std::move(c));
        }
        if (is_folder && std::find(kSkipFolders.begin(), kSkipFolders.end(), raw) == kSkipFolders.end())
            collect(walk, ::dirfd(dir.get()), folder / std::string(raw), rel);
    }
}

}  // namespace

// Counts the code points of haystack skipped before and between a greedy left-to-right match of
// needle. Example: "abcd" with needle "bd": 'b' at 1 adds 1, then 'd' at 3 adds 3 − 2 = 1, giving
// 2. An empty needle or no full match gives nullopt.
std::optional<std::uint64_t> subsequence_gap(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return std::nullopt;
    std::size_t ni = 0;
    std::uint64_t position = 0, previous_end = 0, gap = 0;
    std::size_t hi = 0;
    std::size_t save = 0;
    char32_t want = next_cp(needle, save);
    ni = save;
    while (hi < haystack.size()) {
        char32_t c = next_cp(haystack, hi);
        if (c == want) {
            gap += position - previous_end;
            previous_end = position + 1;
            if (ni >= needle.size()) return gap;
            want = next_cp(needle, ni);
        }
        ++position;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> score_entry(std::string_view name, std::string_view rel, std::string_view needle) {
    // Lower is better, in tiers of 100. An exact name scores 0. A prefix scores 100 plus the extra
    // bytes (name "main.cpp", needle "main" gives 104). A substring scores 200 plus its byte
    // offset, a path substring 300 plus offset, and a subsequence 400 (name) or 600 (path) plus
    // the gap.
    if (name == needle) return 0;
    if (name.starts_with(needle)) return 100 + (name.size() - needle.size());
    if (auto at = name.find(needle); at != std::string_view::npos) return 200 + at;
    if (auto at = rel.find(needle); at != std::string_view::npos) return 300 + at;
    if (auto gap = subsequence_gap(name, needle)) return 400 + *gap;
    if (auto gap = subsequence_gap(rel, needle)) return 600 + *gap;
    return std::nullopt;
}

Result<std::vector<FileTreeEntry>> search_project_entries(std::string_view project_path, std::string_view query) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto needle = unicode_lower(trim_unicode_space(query));
    // Backslashes become slashes so a query like "src\main" matches the relative paths, which use
    // '/'.
    std::replace(needle.begin(), needle.end(), '\\', '/');
    if (needle.empty()) return std::vector<FileTreeEntry>{};
    Walk walk{*root, needle, {}, 0};
    {
        // Opening the root once here turns an unreadable root into an error; inside collect it
        // would only count as a skipped folder.
        int fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail_with("读取目录失败: ", platform::os_error_text(errno));
        ::close(fd);
    }
    collect(walk, -1, *root, "");
    std::stable_sort(walk.list.begin(), walk.list.end(),
                     [](const Candidate& a, const Candidate& b) { return compare_matches(a, b) < 0; });
    std::vector<FileTreeEntry> out;
    out.reserve(walk.list.size());
    for (auto& c : walk.list) out.push_back(std::move(c.entry));
    return out;
}

}  // namespace mivora
