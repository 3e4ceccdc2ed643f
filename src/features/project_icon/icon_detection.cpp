/*
 * Turns picture bytes into data URLs and searches a project folder for its icon.
 * detect_project_icon resolves the project folder, then tries each base name in kBaseNames with
 * each extension in kExtensions and returns the first file whose leading bytes icon_mime_type
 * recognises. Only when all of those fail does it read the pages in kPages, pull icon hrefs out of
 * them with icon_link_hrefs and try each href against a few folders. Every candidate goes through
 * read_project_icon_file, which refuses paths that resolve outside the canonical root and files
 * over kIconSizeLimit. import_project_icon reads a file the user chose with the same cap, but
 * reports each failure as a message.
 */
#include "features/project_icon/icon_detection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

// Tried base name first, so the order is favicon.png, favicon.webp, favicon.ico, favicon.jpg,
// favicon.jpeg, then public/favicon.png and so on: 75 candidate paths before any page is read.
constexpr std::array<std::string_view, 15> kBaseNames{
    "favicon",      "public/favicon", "app/favicon",    "app/icon",     "src/app/icon",
    "src/favicon",  "assets/favicon", "assets/icon",    "static/favicon", "logo",
    "public/logo",  "public/icon",    "src-tauri/icons/icon", "app-icon", "icon"};
constexpr std::array<std::string_view, 5> kExtensions{"png", "webp", "ico", "jpg", "jpeg"};
// Pages are scanned only after all fixed candidates fail; a page's own folder is the first place a
// relative href is looked up.
constexpr std::array<std::string_view, 3> kPages{"index.html", "public/index.html", "src/index.html"};

// Standard padded Base64. Each full group of three bytes becomes four characters; one leftover
// byte gives two characters plus "==", and two leftover bytes give three characters plus "=".
// Example: "Ma" packs to 0x4D6100, whose 6-bit groups 19, 22 and 4 give "TWE=".
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through unsigned char so that bytes at or above 0x80 are not sign-extended before
    // shifting.
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    // i + 2 < size keeps the whole triple in range; after the loop 0, 1 or 2 bytes remain for the
    // padded tail.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (i + 1 == bytes.size()) {
        unsigned v = at(i) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// These tests are ASCII-only: bytes of multi-byte UTF-8 sequences are never word or space
// characters, and lower leaves them unchanged.
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}
// Compares text lowered in ASCII against word, so word must already be lower case. An out-of-range
// position, including one just past the end, gives false instead of reading beyond text.
bool matches_ci(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

// Bytes of an open file with the icon cap; none when larger or unreadable.
std::expected<std::string, int> read_capped(int fd) {
    std::string out;
    std::array<char, 65536> buffer{};
    // Each request is capped at the bytes still allowed, so the result never exceeds
    // kIconSizeLimit + 1. Callers detect an oversize file by size() > kIconSizeLimit, even when it
    // grew after fstat.
    while (out.size() <= kIconSizeLimit) {
        ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), kIconSizeLimit + 1 - out.size()));
        if (n < 0) {
            // An interrupted read is retried; any other failure returns its errno value.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (out.size() > kIconSizeLimit) break;
    }
    return out;
}

// Compares whole path components, so /a/bc is not inside /a/b, although /a/b/c and /a/b itself
// are. A component of root that is empty is not compared.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto c = p.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty()) continue;
        if (c == p.end() || *c != *r) return false;
    }
    return true;
}

// Attributes rel and href of one tag, later ones replacing earlier ones.
void tag_attributes(std::string_view tag, std::optional<std::string>& rel, std::optional<std::string>& href) {
    std::size_t i = 0;
    while (i < tag.size()) {
        // Names count only at the start of a word, so "xhref" is never taken for href.
        bool boundary = is_word(tag[i]) && (i == 0 || !is_word(tag[i - 1]));
        if (!boundary) {
            ++i;
            continue;
        }
        // name_len 3 stands for rel, 4 for href, and 0 for neither.
        std::size_t name_len = matches_ci(tag, i, "rel") ? 3 : matches_ci(tag, i, "href") ? 4 : 0;
        if (name_len == 0) {
            ++i;
            continue;
        }
        std::size_t j = i + name_len;
        while (j < tag.size() && is_space(tag[j])) ++j;
        // Only quoted values are taken; a name without "=" or with an unquoted value is passed
        // over by moving one character on.
        if (j >= tag.size() || tag[j] != '=') {
            ++i;
            continue;
        }
        ++j;
        while (j < tag.size() && is_space(tag[j])) ++j;
        if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) {
            ++i;
            continue;
        }
        ++j;
        std::size_t value_start = j;
        while (j < tag.size() && tag[j] != '"' && tag[j] != '\'') ++j;
        if (j >= tag.size()) {
            ++i;
            continue;
        }
        std::string value(tag.substr(value_start, j - value_start));
        // rel is lowered so that rel_is_icon can compare tokens exactly; href keeps its case
        // because it names a file.
        if (name_len == 3) rel = lower(value);
        else href = value;
        // Scanning resumes after the closing quote, so text inside a value is never read as an
        // attribute name.
        i = j + 1;
    }
}

// rel is already lower case here. Any space-separated token equal to icon or apple-touch-icon
// matches, so "shortcut icon" counts while "icon-mask" does not.
bool rel_is_icon(std::string_view rel) {
    std::size_t i = 0;
    while (i < rel.size()) {
        while (i < rel.size() && is_space(rel[i])) ++i;
        std::size_t start = i;
        while (i < rel.size() && !is_space(rel[i])) ++i;
        auto part = rel.substr(start, i - start);
        if (part == "icon" || part == "apple-touch-icon") return true;
    }
    return false;
}

}  // namespace

// Formats are judged by their leading bytes only: the PNG signature, a RIFF header with WEBP at
// offset 8 (at least 12 bytes), the JPEG start marker, or the ICO header. Anything else, including
// input that is too short, gives none.
std::optional<std::string_view> icon_mime_type(std::string_view b) {
    if (b.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
    if (b.size() > 11 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    // The explicit length 4 is needed because the literal begins with NUL bytes, at which a plain
    // string_view constructor would stop.
    if (b.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    return std::nullopt;
}

// Unrecognised bytes give none; otherwise "data:<mime>;base64,<payload>". For example, the 8-byte
// PNG signature alone gives "data:image/png;base64,iVBORw0KGgo=".
std::optional<std::string> icon_data_url(std::string_view bytes) {
    auto mime = icon_mime_type(bytes);
    if (!mime) return std::nullopt;
    return "data:" + std::string(*mime) + ";base64," + base64(bytes);
}

std::optional<std::string> read_project_icon_file(const fs::path& root, std::string_view relative) {
    std::error_code ec;
    // canonical resolves symlinks and "..", so a link inside the project that points elsewhere
    // fails inside(). detect_project_icon passes a canonical root, which this component comparison
    // relies on.
    auto canonical = fs::canonical(root / std::string(relative), ec);
    if (ec || !inside(root, canonical)) return std::nullopt;
    // O_NONBLOCK keeps open from waiting on a FIFO; the fstat check below then rejects anything
    // that is not a regular file.
    UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) return std::nullopt;
    // A file whose size is over the cap is refused before any byte is read.
    if (static_cast<std::uint64_t>(st.st_size) > kIconSizeLimit) return std::nullopt;
    auto bytes = read_capped(fd.get());
    if (!bytes || bytes->size() > kIconSizeLimit) return std::nullopt;
    return std::move(*bytes);
}

// Matches "<link" in any case when it is not followed by a word character, so "<linked>" is
// skipped. A tag runs to the next ">", and scanning stops at a "<link" that has no ">" after it.
std::vector<std::string> icon_link_hrefs(std::string_view html) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (!matches_ci(html, i + 1, "link") || (i + 5 < html.size() && is_word(html[i + 5]))) {
            ++i;
            continue;
        }
        auto close = html.find('>', i);
        if (close == std::string_view::npos) break;
        auto tag = html.substr(i, close - i + 1);
        std::optional<std::string> rel, href;
        tag_attributes(tag, rel, href);
        if (rel && href && rel_is_icon(*rel)) out.push_back(*href);
        i = close + 1;
    }
    return out;
}

std::optional<std::string> detect_project_icon(std::string_view project_path) {
    std::error_code ec;
    // The project path is resolved to a canonical folder so that every later read can be checked
    // against it; a path that does not exist or is not a folder gives none.
    auto root = fs::canonical(canonicalize_simplified(fs::path(std::string(project_path))), ec);
    if (ec || !fs::is_directory(root, ec)) return std::nullopt;
    for (auto base : kBaseNames)
        for (auto ext : kExtensions) {
            auto bytes = read_project_icon_file(root, std::string(base) + "." + std::string(ext));
            if (!bytes) continue;
            if (auto url = icon_data_url(*bytes)) return url;
        }
    for (auto page : kPages) {
        auto bytes = read_project_icon_file(root, page);
        if (!bytes) continue;
        // Page bytes are decoded leniently, so a page with invalid UTF-8 is still searched.
        auto html = decode_utf8_lossy(*bytes);
        // Page folder relative to the root: empty for index.html, "public" for public/index.html.
        std::string page_folder = fs::path(std::string(page)).parent_path().string();
        for (auto href : icon_link_hrefs(html)) {
            auto trimmed = std::string(trim_unicode_space(href));
            // Drops any query or fragment, so "icon.png?v=2" becomes "icon.png"; without "?" or
            // "#" the whole href is kept.
            trimmed = trimmed.substr(0, trimmed.find_first_of("?#"));
            // Hrefs with a colon (a scheme such as data: or https:), a backslash, or a leading
            // "//" are not looked up as project files.
            if (trimmed.empty() || trimmed.find(':') != std::string::npos || trimmed.find('\\') != std::string::npos ||
                trimmed.starts_with("//"))
                continue;
            bool climbs = false;
            // Splits on "/" and flags any ".." segment, so "../x.png" and "a/../b.png" are both
            // skipped. s runs up to size() so that the last segment is checked too.
            for (std::size_t s = 0; s <= trimmed.size();) {
                auto e = trimmed.find('/', s);
                if (e == std::string::npos) e = trimmed.size();
                if (trimmed.substr(s, e - s) == "..") climbs = true;
                s = e + 1;
            }
            if (climbs) continue;
            // Leading slashes are removed, so "/img/icon.png" becomes "img/icon.png"; an href made
            // only of slashes leaves an empty name.
            std::string icon = trimmed.substr(trimmed.find_first_not_of('/') == std::string::npos
                                                  ? trimmed.size()
                                                  : trimmed.find_first_not_of('/'));
            std::vector<std::string> candidates;
            // Relative hrefs are tried beside their page first, root-relative ones are not.
            // Example: "img/a.png" in src/index.html tries src/img/a.png, then public/img/a.png,
            // then img/a.png.
            if (!trimmed.starts_with("/")) candidates.push_back(page_folder.empty() ? icon : page_folder + "/" + icon);
            candidates.push_back("public/" + icon);
            candidates.push_back(icon);
            // The first candidate that can be read and has recognised bytes wins; any other falls
            // through to the next candidate, href and page.
            for (const auto& c : candidates) {
                auto data = read_project_icon_file(root, c);
                if (!data) continue;
                if (auto url = icon_data_url(*data)) return url;
            }
        }
    }
    return std::nullopt;
}

Result<std::string> import_project_icon(std::string_view path) {
    // This path is not confined to any folder. Checks run in this order: open, fstat, folder,
    // declared size, read, actual size, recognised format, each failure giving its own message.
    auto target = canonicalize_simplified(fs::path(std::string(path)));
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail_with("读取图标图片失败: ", os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail_with("读取图标图片失败: ", os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail("请选择图片文件");
    if (static_cast<std::uint64_t>(st.st_size) > kIconSizeLimit) return fail("图片超过 256KB，请压缩后再试");
    auto bytes = read_capped(fd.get());
    if (!bytes) return fail_with("读取图标图片失败: ", os_error_text(bytes.error()));
    if (bytes->size() > kIconSizeLimit) return fail("图片超过 256KB，请压缩后再试");
    auto url = icon_data_url(*bytes);
    if (!url) return fail("请选择 PNG、WebP、JPEG 或 ICO 图片");
    return std::move(*url);
}

}  // namespace mivora
