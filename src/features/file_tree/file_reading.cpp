/*
 * Answers the file tree's read-only requests for project files. Each command resolves the
 * requested path against the project root and confirms a regular file with stat. The read then
 * branches: classify_project_file picks a kind from the extension or from an 8,192-byte sample,
 * read_preview_bytes loads at most 16 MiB through read_up_to, and detect_text_encoding turns the
 * bytes into UTF-8 text with an encoding label. The editor read and the inspection fill the same
 * size, writability and time fields. The image, PDF and Office commands each check their own
 * extension or content and size limit before reading the whole file.
 */
#include "features/file_tree/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/base64.hpp"
#include "core/project_paths.hpp"
#include "core/text_encodings.hpp"
#include "core/utf8_text.hpp"
#include "features/file_tree/project_paths.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

// Built on the first call and kept for the whole process; the keys view string literals, so they
// never dangle. Keys are lower-case, so callers lower-case the extension before looking it up.
// "csv" is also in kOfficeExtensions, so a .csv file is Text to classify_project_file yet is still
// accepted by the Office preview.
const std::unordered_set<std::string_view>& text_extensions() {
    static const std::unordered_set<std::string_view> set = {
        "txt", "md", "markdown", "rst", "adoc", "json", "jsonc", "json5", "ndjson", "js", "mjs", "cjs", "jsx", "ts",
        "mts", "cts", "tsx", "vue", "svelte", "astro", "rs", "css", "scss", "sass", "less", "styl", "html", "htm",
        "xhtml", "xml", "xsd", "xsl", "xslt", "jsp", "jspf", "tag", "tagx", "tld", "ftl", "vm", "ejs", "erb", "hbs",
        "handlebars", "mustache", "twig", "liquid", "php", "phtml", "asp", "aspx", "cshtml", "razor", "yml", "yaml",
        "toml", "properties", "ini", "conf", "cfg", "env", "sh", "bash", "zsh", "fish", "ps1", "psm1", "psd1", "bat",
        "cmd", "log", "csv", "tsv", "sql", "py", "pyw", "pyi", "java", "kt", "kts", "groovy", "gradle", "scala", "go",
        "c", "cc", "cp", "cpp", "cxx", "h", "hh", "hpp", "hxx", "cs", "fs", "fsx", "vb", "swift", "m", "mm", "rb",
        "rake", "gemspec", "pl", "pm", "lua", "r", "dart", "ex", "exs", "erl", "hrl", "clj", "cljs", "cljc", "edn",
        "hs", "lhs", "jl", "nim", "zig", "sol", "lock"};
    return set;
}

struct ImageType {
    std::string_view extension;
    std::string_view mime;
};
// Extensions are lower-case; jpg and jpeg map to the same MIME type.
constexpr std::array<ImageType, 8> kImageTypes{{{"png", "image/png"},
                                                {"jpg", "image/jpeg"},
                                                {"jpeg", "image/jpeg"},
                                                {"gif", "image/gif"},
                                                {"webp", "image/webp"},
                                                {"svg", "image/svg+xml"},
                                                {"bmp", "image/bmp"},
                                                {"ico", "image/x-icon"}}};

constexpr std::array<std::string_view, 16> kOfficeExtensions{"doc", "docx", "dot", "dotx", "rtf", "odt", "xls", "xlsx",
                                                             "xlsm", "xlsb", "ods", "csv", "ppt", "pptx", "ppsx", "odp"};

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through
// unchanged; the string is taken by value and returned lowered.
std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Case-insensitive: an extension "PNG" lowers to "png" and yields image/png. The returned view
// points into kImageTypes, which lives for the whole program.
std::optional<std::string_view> image_mime(const std::optional<std::string>& ext) {
    if (!ext) return std::nullopt;
    auto lower = ascii_lower(*ext);
    for (const auto& t : kImageTypes)
        if (t.extension == lower) return t.mime;
    return std::nullopt;
}

// A sample is text when it is valid UTF-8, or when it is a full sample whose only fault is a
// character cut off by the sample's end.
bool sample_is_utf8(std::string_view sample) {
    auto error = find_utf8_error(sample);
    if (!error) return true;
    // Example: an 8,192-byte sample ending with the first two bytes of a three-byte character has
    // valid_up_to 8,190, an empty error_length and 2 bytes past it, so it is text. The same cut in
    // a shorter sample means the file itself ends there, and the sample is refused.
    return !error->error_length && sample.size() == kSampleSize && sample.size() - error->valid_up_to <= 3;
}

// Whole-buffer UTF-8 validity with a shift-based automaton: each byte's row packs the next state
// of all nine states (6 bits each), so one step is a table load and a shift; ASCII runs are skipped
// eight bytes at a time. Same verdict as find_utf8_error having nothing to report.
constexpr unsigned kAccept = 0, kReject = 1;
const std::array<std::uint64_t, 256>& utf8_rows() {
    static const std::array<std::uint64_t, 256> rows = [] {
        // The plain byte-by-byte UTF-8 automaton. State 0 is between characters and state 1
        // rejects. States 2 and 3 need one or two more continuation bytes. States 4 to 8 narrow
        // the next continuation byte after E0, ED, F0, F1–F3 and F4, which keeps out overlong
        // forms, surrogates and code points above U+10FFFF.
        auto next = [](unsigned state, unsigned b) -> unsigned {
            auto in = [&](unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
            switch (state) {
                case 0:
                    if (b < 0x80) return 0;
                    if (in(0xC2, 0xDF)) return 2;
                    if (b == 0xE0) return 4;
                    if (in(0xE1, 0xEC) || in(0xEE, 0xEF)) return 3;
                    if (b == 0xED) return 5;
                    if (b == 0xF0) return 6;
                    if (in(0xF1, 0xF3)) return 7;
                    if (b == 0xF4) return 8;
                    // C0, C1 and F5 to FF never start a character, and neither does a lone
                    // continuation byte.
                    return kReject;
                case 2: return in(0x80, 0xBF) ? 0 : kReject;
                case 3: return in(0x80, 0xBF) ? 2 : kReject;
                case 4: return in(0xA0, 0xBF) ? 2 : kReject;
                case 5: return in(0x80, 0x9F) ? 2 : kReject;
                case 6: return in(0x90, 0xBF) ? 3 : kReject;
                case 7: return in(0x80, 0xBF) ? 3 : kReject;
                case 8: return in(0x80, 0x8F) ? 3 : kReject;
                // State 1 lands here for every byte, so once a byte is rejected the state stays
                // rejected.
                default: return kReject;
            }
        };
        std::array<std::uint64_t, 256> r{};
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned state = 0; state < 9; ++state)
                r[b] |= static_cast<std::uint64_t>(next(state, b) * 6) << (state * 6);
        return r;
    }();
    return rows;
}

// Runs the table from `state` over `n` bytes (skipping 8 ASCII bytes at a time between
// characters); the end state, kReject * 6 as soon as a byte is refused.
std::uint64_t run_utf8(const std::array<std::uint64_t, 256>& rows, const unsigned char* p, std::size_t n, std::uint64_t state) {
    std::size_t i = 0;
    while (i < n) {
        // The 8-byte skip is tried only between characters; inside a character every byte must go
        // through the table.
        if ((state & 63) == kAccept) {
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                // A byte with its high bit set ends the skip, and that word is left for the table.
                if (word & 0x8080808080808080ull) break;
                i += 8;
            }
        }
        // At most 64 bytes are stepped before each reject test. Because rejection is sticky,
        // testing once per block still returns the reject state.
        const std::size_t end = std::min(n, i + 64);
        for (; i < end; ++i) state = rows[p[i]] >> (state & 63);
        if ((state & 63) == kReject * 6) return state;
    }
    return state;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto& rows = utf8_rows();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // Below 4,096 bytes a single serial pass is used.
    if (n < 4096) return (run_utf8(rows, p, n, kAccept) & 63) == kAccept;
    // Each byte's step waits for the one before, so a long text is checked as two halves side by
    // side, which the processor runs in parallel. The second half starts at a byte that is no
    // continuation byte, so no character is split: the whole is valid exactly when both halves are.
    std::size_t mid = n / 2;
    while (mid < n && (p[mid] & 0xC0) == 0x80) ++mid;
    const unsigned char* a = p;
    const unsigned char* b = p + mid;
    // Moving mid can make the halves differ by a few bytes. The joint loop covers only the length
    // both share, and each remainder is finished on its own below.
    const std::size_t common = std::min(mid, n - mid);
    std::uint64_t sa = kAccept, sb = kAccept;
    std::size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        // A block is skipped only when all sixteen bytes are ASCII and both automata sit between
        // characters; otherwise every byte of the block goes through both tables.
        if (((wa | wb) & 0x8080808080808080ull) == 0 && (sa & 63) == kAccept && (sb & 63) == kAccept) continue;
        for (std::size_t k = 0; k < 8; ++k) {
            sa = rows[a[i + k]] >> (sa & 63);
            sb = rows[b[i + k]] >> (sb & 63);
        }
        // Rejection is tested once per 8-byte block; since it is sticky, no verdict is lost.
        if ((sa & 63) == kReject * 6 || (sb & 63) == kReject * 6) return false;
    }
    // Each half resumes from its own state at offset i. If mid ran all the way to n, the second
    // half is empty and its state stays accept.
    sa = run_utf8(rows, a + i, mid - i, sa);
    sb = run_utf8(rows, b + i, n - mid - i, sb);
    // Both halves must end between characters; a half that ends inside a character holds a
    // truncated sequence.
    return (sa & 63) == kAccept && (sb & 63) == kAccept;
}

// Write permission is tested with the effective user and group ids (AT_EACCESS), following
// symlinks. Any failure, whether from permission or anything else, counts as not writable.
bool user_may_write(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 ? false : true; }

// Reads up to `limit` bytes of an open file; the error is errno.
std::expected<std::string, int> read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint) {
    // One buffer of the expected size plus one byte (to see growth), read in as few calls as the
    // kernel allows; it grows only when the file did.
    // The buffer is not zero-filled first: the read overwrites it.
    std::string out;
    // error and at_end are set inside the resize callback and end the outer loop.
    int error = 0;
    bool at_end = false;
    while (!at_end && error == 0 && out.size() < limit) {
        const std::size_t start = out.size();
        // Example: a 100-byte file read with limit 16 MiB + 1 gets a 101-byte buffer. The read
        // fills 100 bytes, the next read returns 0, and the string is cut to 100. If the spare
        // byte fills, the file grew, and the next round asks for twice the current size plus 64
        // KiB, still capped at limit.
        const auto capacity = static_cast<std::size_t>(start == 0 ? std::min<std::uint64_t>(size_hint + 1, limit)
                                                                  : std::min<std::uint64_t>(limit, start * 2 + 65536));
        // resize_and_overwrite keeps the first start bytes and cuts the string to the count the
        // callback returns, so a short or failed round keeps only the bytes actually read.
        out.resize_and_overwrite(capacity, [&](char* buffer, std::size_t size) {
            std::size_t done = start;
            while (done < size) {
                ssize_t n = ::read(fd, buffer + done, size - done);
                if (n < 0) {
                    // An interrupted read is retried instead of being reported.
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                if (n == 0) {
                    at_end = true;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            return done;
        });
    }
    // An error throws away whatever had been read before it.
    if (error != 0) return std::unexpected(error);
    return out;
}

// Root rule and resolve_project_file; then existence and regular-file checks as each command
// words them.
Result<fs::path> resolve_in_project(std::string_view project_path, std::string_view path) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    return resolve_project_file(*root, path);
}

// Follows symlinks, so a link to a regular file passes; a stat failure counts as not regular.
bool is_regular(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<struct stat> metadata(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return fail_with("读取文件元数据失败: ", os_error_text(errno));
    return st;
}

// The file `path` names in the project, with its metadata, when it exists and is a regular file.
struct RegularFile {
    fs::path path;
    struct stat st{};
};
Result<RegularFile> stat_regular_in_project(std::string_view project_path, std::string_view path) {
    auto target = resolve_in_project(project_path, path);
    if (!target) return fail(target.error());
    RegularFile file{std::move(*target)};
    if (::stat(file.path.c_str(), &file.st) != 0) {
        // ENOENT and ENOTDIR, the two errors a missing path component can cause, become the
        // does-not-exist message; any other stat error is reported with the system text.
        if (errno == ENOENT || errno == ENOTDIR) return fail("目标路径不存在");
        return fail_with("读取文件元数据失败: ", os_error_text(errno));
    }
    if (!S_ISREG(file.st.st_mode)) return fail("目标路径不是文件");
    return file;
}

}  // namespace

// Works on the native bytes of the name: "a.tar.gz" gives "gz" and ".bashrc" gives none. An
// extension that is not valid UTF-8 also gives none.
std::optional<std::string> file_extension(const fs::path& path) {
    auto name = path.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    auto ext = name.substr(dot + 1);
    if (find_utf8_error(ext)) return std::nullopt;
    return ext;
}

Result<ProjectFileKind> classify_project_file(const fs::path& path) {
    auto ext = file_extension(path);
    if (ext) {
        auto lower = ascii_lower(*ext);
        // A known extension decides at once, tested in order: pdf first, then the image types,
        // then the text types. A missing or unknown extension falls through to the content sample.
        if (lower == "pdf") return ProjectFileKind::Pdf;
        if (image_mime(ext)) return ProjectFileKind::Image;
        if (text_extensions().contains(lower)) return ProjectFileKind::Text;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_with("打开文件失败: ", os_error_text(errno));
    // A single read, retried only on EINTR. If it returns fewer than 8,192 bytes, sample_is_utf8
    // treats the sample as not full.
    std::array<char, kSampleSize> buffer{};
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_with("读取文件样本失败: ", os_error_text(errno));
    std::string_view sample(buffer.data(), static_cast<std::size_t>(n));
    // Order matters here. An empty file is Text. The PDF signature is tested before the zero-byte
    // test, so a PDF with a missing or unknown extension is still Pdf and not Binary.
    if (sample.empty()) return ProjectFileKind::Text;
    if (sample.starts_with("%PDF-")) return ProjectFileKind::Pdf;
    if (sample.find('\0') != std::string_view::npos) return ProjectFileKind::Binary;
    if (!sample_is_utf8(sample)) return ProjectFileKind::Binary;
    return ProjectFileKind::Text;
}

// fstat on the open descriptor ties the size check to the file actually read. The early size test
// refuses a big file without reading it. Reading up to one byte past the limit then catches a file
// that grew after the fstat.
Result<std::string> read_preview_bytes(const fs::path& path, std::string_view label) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_with("打开预览失败: ", os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail_with("读取文件元数据失败: ", os_error_text(errno));
    // The label names the preview kind in the refusal, for example
    // "FILE_PREVIEW_TOO_LARGE:image:16".
    auto too_large = [&] { return fail("FILE_PREVIEW_TOO_LARGE:" + std::string(label) + ":16"); };
    if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimit) return too_large();
    auto bytes = read_up_to(fd.get(), kPreviewLimit + 1, static_cast<std::uint64_t>(st.st_size));
    if (!bytes) return fail_with("读取预览失败: ", os_error_text(bytes.error()));
    if (bytes->size() > kPreviewLimit) return too_large();
    return std::move(*bytes);
}

// BOMs are tested before UTF-8 validity and stripped from the text, and the label lets
// encode_text_for_save write the same BOM back. Bytes that have no BOM and are not valid UTF-8 are
// decoded as GBK. The kind check looked only at a sample, so the rest of a file can still fail
// UTF-8 here.
DecodedText detect_text_encoding(std::string bytes) {
    std::string_view view(bytes);
    if (view.starts_with("\xEF\xBB\xBF")) return {decode_utf8_lossy(view.substr(3)), "utf-8-bom"};
    if (view.starts_with("\xFF\xFE")) return {decode_utf16(view.substr(2), false), "utf-16le"};
    if (view.starts_with("\xFE\xFF")) return {decode_utf16(view.substr(2), true), "utf-16be"};
    if (is_valid_utf8(view)) return {std::move(bytes), "utf-8"};
    return {decode_gbk(view), "gbk"};
}

// Example: tv_sec 2 and tv_nsec 750,000,000 give 2,750 ms; nanoseconds are truncated, not rounded.
std::optional<std::uint64_t> modified_at_ms(const struct timespec& mtime) {
    if (mtime.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(mtime.tv_sec) * 1000 + static_cast<std::uint64_t>(mtime.tv_nsec) / 1000000;
}

// Runs in order: the path stat, then the sample-based kind, then the full read, and only Text goes
// on. size_bytes and the modified time come from the first stat, taken before the read, so they
// can disagree with the bytes read if the file changed in between.
Result<ProjectFileContent> read_project_file(std::string_view project_path, std::string_view path) {
    auto file = stat_regular_in_project(project_path, path);
    if (!file) return fail(file.error());
    const fs::path& target = file->path;
    const struct stat& st = file->st;
    auto kind = classify_project_file(target);
    if (!kind) return fail(kind.error());
    if (*kind != ProjectFileKind::Text) return fail("当前文件不是可内置编辑的文本文件");
    auto bytes = read_preview_bytes(target, "text");
    if (!bytes) return fail(bytes.error());
    auto decoded = detect_text_encoding(std::move(*bytes));
    ProjectFileContent out;
    out.path = display_form(target);
    out.name = display_file_name(target);
    out.content = std::move(decoded.text);
    out.kind = ProjectFileKind::Text;
    out.encoding = std::move(decoded.encoding);
    out.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // A file above 1 MiB is still returned whole, up to the 16 MiB read limit, but it is flagged
    // large and therefore read-only.
    out.large_file = out.size_bytes > kEditableLimit;
    out.read_only = !user_may_write(target) || out.large_file;
    out.modified_at_ms = modified_at_ms(st.st_mtim);
    return out;
}

// Makes the same checks and fills the same fields as read_project_file but reads nothing past the
// classification sample, so it also answers for images, PDFs and binary files.
Result<ProjectFileStatus> inspect_project_file(std::string_view project_path, std::string_view path) {
    auto file = stat_regular_in_project(project_path, path);
    if (!file) return fail(file.error());
    const fs::path& target = file->path;
    const struct stat& st = file->st;
    auto kind = classify_project_file(target);
    if (!kind) return fail(kind.error());
    ProjectFileStatus out;
    out.path = display_form(target);
    out.name = display_file_name(target);
    out.kind = *kind;
    out.size_bytes = static_cast<std::uint64_t>(st.st_size);
    out.large_file = out.size_bytes > kEditableLimit;
    out.read_only = !user_may_write(target) || out.large_file;
    out.modified_at_ms = modified_at_ms(st.st_mtim);
    return out;
}

// The image type comes from the extension alone; the bytes are never inspected. The name is left
// empty when it is not valid UTF-8.
Result<ProjectImagePayload> read_project_image(std::string_view project_path, std::string_view path) {
    auto target = resolve_in_project(project_path, path);
    if (!target) return fail(target.error());
    if (!is_regular(*target)) return fail("目标路径不是文件");
    auto mime = image_mime(file_extension(*target));
    if (!mime) return fail("目标文件不是受支持的图片");
    auto st = metadata(*target);
    if (!st) return fail(st.error());
    auto bytes = read_preview_bytes(*target, "image");
    if (!bytes) return fail(bytes.error());
    ProjectImagePayload out;
    out.path = display_form(*target);
    auto name = target->filename().native();
    out.name = find_utf8_error(name) ? std::string() : name;
    out.mime_type = std::string(*mime);
    // Base64 grows the payload by a third: each 3 bytes become 4 characters after the header, so a
    // 16 MiB image yields about 21.3 MiB of text.
    out.data_url = "data:" + out.mime_type + ";base64," + base64_encode(*bytes);
    out.size_bytes = static_cast<std::uint64_t>(st->st_size);
    return out;
}

// The 64 MiB limit is checked on the stat size. The whole file is then read with no byte cap, and
// the stat size only sizes the first buffer. The content must begin with the PDF signature
// whatever the extension is.
Result<ipc::Bytes> read_project_pdf(std::string_view project_path, std::string_view path) {
    auto target = resolve_in_project(project_path, path);
    if (!target) return fail(target.error());
    if (!is_regular(*target)) return fail("目标路径不是文件");
    auto st = metadata(*target);
    if (!st) return fail(st.error());
    if (static_cast<std::uint64_t>(st->st_size) > kDocumentLimit) return fail("PDF 超过 64 MB，请使用系统默认应用打开");
    UniqueFd fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_with("读取 PDF 失败: ", os_error_text(errno));
    auto bytes = read_up_to(fd.get(), std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint64_t>(st->st_size));
    if (!bytes) return fail_with("读取 PDF 失败: ", os_error_text(bytes.error()));
    if (!bytes->starts_with("%PDF-")) return fail("文件内容不是有效的 PDF");
    return ipc::Bytes{std::move(*bytes)};
}

// Unlike the other commands, this one canonicalises both the root and the target. Symlinks are
// resolved, so a link that points outside the project is refused before the file is opened, and
// the open then uses the canonical path.
Result<ipc::Bytes> read_project_office_preview(std::string_view project_path, std::string_view path) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    std::error_code ec;
    auto canonical_root = fs::canonical(*root, ec);
    if (ec) return fail_with("解析项目目录失败: ", os_error_text(ec.value()));
    auto target = resolve_project_file(*root, path);
    if (!target) return fail(target.error());
    auto canonical_target = fs::canonical(*target, ec);
    if (ec) return fail_with("解析 Office 文件路径失败: ", os_error_text(ec.value()));
    if (!is_inside_project(canonical_root, canonical_target)) return fail("不允许通过链接访问项目目录之外的 Office 文件");
    if (!is_regular(canonical_target)) return fail("目标路径不是文件");
    auto ext = file_extension(canonical_target);
    bool known = false;
    if (ext) {
        auto lower = ascii_lower(*ext);
        // A case-insensitive membership test over the sixteen listed extensions; a file with no
        // extension is never known.
        for (auto e : kOfficeExtensions) known = known || e == lower;
    }
    if (!known) return fail("当前文件不是受支持的 Office 预览格式");
    auto st = metadata(canonical_target);
    if (!st) return fail(st.error());
    if (static_cast<std::uint64_t>(st->st_size) > kDocumentLimit)
        return fail("Office 文件超过 64 MB，请使用系统默认应用打开");
    UniqueFd fd(::open(canonical_target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_with("读取 Office 文件失败: ", os_error_text(errno));
    auto bytes = read_up_to(fd.get(), std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint64_t>(st->st_size));
    if (!bytes) return fail_with("读取 Office 文件失败: ", os_error_text(bytes.error()));
    return ipc::Bytes{std::move(*bytes)};
}

}  // namespace mivora
