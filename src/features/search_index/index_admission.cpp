/*
 * Decides which files of a project go into the search index and reads their text.
 * walk_index_project walks the tree depth-first in sorted order, skipping ignored entries and
 * internal folders, and hands each item to a visitor that can stop the walk. admit_index_path
 * checks one path: it must be a regular file within the size limit, not inside a skip folder, and
 * not matched by the nearest .rgignore, .ignore or git rules. read_index_text then reads the file
 * and decodes UTF-16 (by byte-order mark) or validated UTF-8, returning a skip reason otherwise.
 */
#include "features/search_index/index_admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "features/content_search/ignore_rules.hpp"
#include "features/content_search/scan_engine.hpp"

namespace mivora {
namespace fs = std::filesystem;
namespace {

// Checks structure, overlong forms, surrogates and the U+10FFFF ceiling. For example, bytes C0 80
// decode to code point 0 with len 2, which is below 0x80, so they are rejected as overlong at
// their starting index.
std::optional<std::string> utf8_error(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // A byte that leads none of the 2-, 3- or 4-byte forms (a stray continuation byte or
        // F8..FF) gets len 0 and is reported as an error.
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (ok)
            ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF));
        if (!ok) return fmt::format("invalid utf-8 sequence from index {}", i);
        i += len;
    }
    return std::nullopt;
}

void walk_folder(const fs::path& root, const fs::path& folder, const std::shared_ptr<const IgnoreChain>& chain,
                 const std::function<bool(const IndexWalkItem&)>& visit, bool& stop) {
    std::error_code ec;
    // If the folder cannot be opened or listed, the folder itself is reported to the visitor,
    // which decides whether the walk continues.
    fs::directory_iterator it(folder, ec);
    if (ec) {
        stop = !visit(IndexWalkItem{folder, true, false});
        return;
    }
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            stop = !visit(IndexWalkItem{folder, true, false});
            break;
        }
        entries.push_back(*it);
    }
    // Sorting makes the visiting order independent of directory order, so repeated walks see files
    // in the same sequence.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        if (stop) return;
        const fs::path p = entry.path();
        struct stat st {};
        // lstat does not follow symlinks. A link to a folder is therefore not descended into, and
        // it is passed on as not a regular file.
        if (::lstat(p.c_str(), &st) != 0) {
            stop = !visit(IndexWalkItem{p, true, false});
            continue;
        }
        bool is_dir = S_ISDIR(st.st_mode);
        if (chain->ignored(p, is_dir)) continue;
        if (is_dir) {
            if (is_index_skip_dir(p.filename().string())) continue;
            // Folders are visited before their contents. A false return stops the walk before
            // descending into the folder.
            stop = !visit(IndexWalkItem{p, false, false});
            if (stop) return;
            // Each subfolder gets its own ignore chain, so ignore files found there apply only
            // below it.
            walk_folder(root, p, descend_ignore_chain(chain, p), visit, stop);
        } else {
            stop = !visit(IndexWalkItem{p, false, S_ISREG(st.st_mode)});
        }
    }
}

}  // namespace

bool is_index_skip_dir(std::string_view name) { return is_content_search_skip_dir(name); }

std::optional<std::string> index_relative_path(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    // Empty components, such as the one a trailing slash on root produces, are skipped. Any
    // component that differs means the path is outside root.
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *r != *p) return std::nullopt;
    }
    std::string out;
    for (; p != path.end(); ++p) {
        // Result example: root /a/b and path /a/b/c/./d give "c/d". A path equal to root gives
        // nothing, because nothing relative remains.
        if (p->empty() || *p == ".") continue;
        if (!out.empty()) out += '/';
        out += p->string();
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_internal_index_path(const fs::path& root, const fs::path& path) {
    auto rel = index_relative_path(root, path);
    if (!rel) return false;
    // Any component named like a skip folder makes the path internal, however deep it sits.
    for (const auto& part : fs::path(*rel))
        if (is_index_skip_dir(part.string())) return true;
    return false;
}

void walk_index_project(const fs::path& root, const std::function<bool(const IndexWalkItem&)>& visit) {
    bool stop = false;
    walk_folder(root, root, ignore_chain_for(root), visit, stop);
}

std::int64_t modified_ns_of(std::int64_t seconds, std::int64_t nanoseconds) {
    // Times before the epoch become 0. Otherwise the overflow check clamps to the int64 maximum.
    // For example, 1 s and 5 ns give 1'000'000'005.
    if (seconds < 0) return 0;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    if (seconds > (max - nanoseconds) / 1'000'000'000) return max;
    return seconds * 1'000'000'000 + nanoseconds;
}

IgnoreDecision match_ignore_file_upwards(const fs::path& root, const fs::path& path, std::string_view name) {
    fs::path folder = path.parent_path();
    if (folder.empty()) return IgnoreDecision::none;
    // Walks from the file's folder upward. The nearest ignore file that has a verdict for the path
    // wins, whether that verdict ignores or re-includes it. The walk stops at root or at the top
    // of the filesystem.
    for (;;) {
        if (auto file = read_ignore_file(folder, folder / fs::path(std::string(name)))) {
            if (auto verdict = ignore_verdict(*file, path, false))
                return *verdict ? IgnoreDecision::ignored : IgnoreDecision::reincluded;
        }
        if (folder == root) return IgnoreDecision::none;
        fs::path parent = folder.parent_path();
        if (parent == folder || parent.empty()) return IgnoreDecision::none;
        folder = parent;
    }
}

std::optional<IndexCandidate> admit_index_path(const fs::path& root, const fs::path& path) {
    auto rel = index_relative_path(root, path);
    if (!rel) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Symlinks, folders and special files are refused, as are files larger than
    // kIndexFileSizeLimit at the time of the check.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kIndexFileSizeLimit) return std::nullopt;
    if (is_internal_index_path(root, path)) return std::nullopt;
    // Precedence: .rgignore, then .ignore. Inside a git work tree only, .gitignore follows, then
    // .git/info/exclude at the work-tree top. Each later source is consulted only while nothing
    // earlier decided.
    auto decision = match_ignore_file_upwards(root, path, ".rgignore");
    if (decision == IgnoreDecision::none) decision = match_ignore_file_upwards(root, path, ".ignore");
    if (decision == IgnoreDecision::none && git_work_tree_of(root)) {
        decision = match_ignore_file_upwards(root, path, ".gitignore");
        if (decision == IgnoreDecision::none) {
            auto top = git_work_tree_of(root);
            if (auto file = read_ignore_file(*top, *top / ".git" / "info" / "exclude"))
                if (auto v = ignore_verdict(*file, path, false))
                    decision = *v ? IgnoreDecision::ignored : IgnoreDecision::reincluded;
        }
        if (decision == IgnoreDecision::none) {
            auto global = global_excludes_path();
            auto top = git_work_tree_of(root);
            if (!global.empty())
                if (auto file = read_ignore_file(*top, global))
                    if (auto v = ignore_verdict(*file, path, false); v && *v) decision = IgnoreDecision::ignored;
        }
    }
    if (decision == IgnoreDecision::ignored) return std::nullopt;
    return IndexCandidate{path, *rel, static_cast<std::uint64_t>(st.st_size),
                          modified_ns_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

std::variant<std::string, IndexSkip> decode_utf16_text(std::string_view bytes, ByteOrder order) {
    // UTF-16 needs whole 16-bit units, so an odd byte count is refused before decoding.
    if (bytes.size() % 2 != 0) return IndexSkip{"invalid UTF-16 byte length"};
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](size_t i) -> char32_t {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return order == ByteOrder::little ? static_cast<char32_t>(b << 8 | a) : static_cast<char32_t>(a << 8 | b);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a following low one. For example, D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            if (i + 3 < bytes.size()) {
                char32_t v = unit(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            return IndexSkip{fmt::format("unpaired surrogate found: {:x}", static_cast<unsigned>(u))};
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return IndexSkip{fmt::format("unpaired surrogate found: {:x}", static_cast<unsigned>(u))};
        append_utf8(out, u);
    }
    return out;
}

std::variant<IndexText, IndexSkip> read_index_text(const fs::path& path) {
    // O_NOFOLLOW refuses a path that has become a symlink since admission.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return IndexSkip{std::strerror(errno)};
    std::string data;
    char buffer[65536];
    // Reading one byte past the limit shows whether the file grew after it was admitted, without
    // reading the rest of it.
    constexpr size_t limit = kIndexFileSizeLimit + 1;
    while (data.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return IndexSkip{std::strerror(err)};
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (data.size() >= limit) return IndexSkip{"file grew beyond the index size limit"};
    std::string_view view(data);
    // The UTF-16 byte-order marks are checked before the NUL test because UTF-16 text normally
    // contains zero bytes.
    if (view.starts_with("\xFF\xFE") || view.starts_with("\xFE\xFF")) {
        bool le = view.starts_with("\xFF\xFE");
        auto decoded = decode_utf16_text(view.substr(2), le ? ByteOrder::little : ByteOrder::big);
        if (auto* skip = std::get_if<IndexSkip>(&decoded)) return *skip;
        return IndexText{std::move(std::get<std::string>(decoded)), le ? "utf-16-le" : "utf-16-be"};
    }
    // Any NUL in non-UTF-16 data marks the file as binary, even when the rest is valid UTF-8.
    if (view.find('\0') != std::string_view::npos) return IndexSkip{"binary file"};
    if (view.starts_with("\xEF\xBB\xBF")) {
        // The UTF-8 byte-order mark is stripped from the stored text, and the encoding label
        // records that it was there.
        if (auto err = utf8_error(view.substr(3))) return IndexSkip{*err};
        return IndexText{std::string(view.substr(3)), "utf-8-bom"};
    }
    if (auto err = utf8_error(view)) return IndexSkip{*err};
    return IndexText{std::move(data), "utf-8"};
}

}  // namespace mivora
