/*
 * Reads and writes the agents' configuration files in place, through two low-level helpers.
 * read_config_file_bytes reads a file's bytes and write_in_place writes them. read_config_json
 * builds on the reader: it checks that the file exists, checks the UTF-8, parses while tracking
 * duplicate names, removes the markers and sorts the members. The writers compare the new text
 * with the file through holds_exactly and then write it with write_in_place.
 * write_json_config_file creates the parent folder before that comparison, while
 * write_text_if_changed compares first, so an unchanged file never causes a folder to be created.
 */
#include "agents/agent_config/agent_config_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "platform/process.hpp"

namespace mivora {
namespace fs = std::filesystem;

using platform::os_error_text;
using platform::UniqueFd;

// Only a regular file (or a link to one) is read: a pipe or a device at that place would block or
// never end.
Result<std::string> read_config_file_bytes(const fs::path& path) {
    // O_NONBLOCK keeps the open of a FIFO with no writer from hanging; fstat then rejects it. The
    // open follows links, so a link that leads nowhere fails here with the system's text.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    // Opening a directory read-only succeeds, so it is caught here and reported with the EISDIR
    // text rather than "not a regular file".
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    std::string bytes;
    // The size is only a hint; the loop reads until end of file, so a file that grows or shrinks
    // meanwhile is still read whole.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

namespace {

// Any read failure (missing file, not regular, unreadable) counts as different, so the caller goes
// on to write.
bool holds_exactly(const fs::path& path, std::string_view text) {
    auto bytes = read_config_file_bytes(path);
    return bytes && *bytes == text;
}

// Creates or truncates the file and writes `text`, following a link only to an existing regular
// file. The cause of a failure, or nothing.
Unit write_in_place(const fs::path& path, std::string_view text) {
    // O_NONBLOCK makes opening a FIFO that has no reader fail (ENXIO) instead of blocking.
    int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
    struct stat st{};
    // A failed lstat (missing file) takes the else branch and creates the file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        struct stat target{};
        if (::stat(path.c_str(), &target) != 0)
            return fail(fmt::format("the symbolic link leads nowhere ({})", os_error_text(errno)));
        if (!S_ISREG(target.st_mode)) return fail("the symbolic link does not lead to a regular file");
    } else {
        // Created here when missing; a link that appears meanwhile is refused (ELOOP).
        flags |= O_CREAT | O_NOFOLLOW;
    }
    // The mode 0666, reduced by the umask, applies only when the file is created; an existing file
    // keeps its mode and owner.
    UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (!fd) return fail(os_error_text(errno));
    // The descriptor is checked again because the path may have been replaced between the stat
    // calls and the open.
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // Truncation waits until the descriptor is known to be a regular file, so a refused target is
    // never emptied.
    if (::ftruncate(fd.get(), 0) != 0) return fail(os_error_text(errno));
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        // A short write only advances past the bytes written, and the loop retries the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A bare file name has no parent to create; an existing folder is not an error for
// create_directories.
Unit create_parent(const fs::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

std::expected<json, ConfigFileError> read_config_json(const fs::path& path) {
    std::error_code ec;
    // exists follows links, so a dangling link reads as missing; an error from exists also yields
    // the empty object.
    if (!fs::exists(path, ec) || ec) return json::object();
    auto bytes = read_config_file_bytes(path);
    if (!bytes) return std::unexpected(ConfigFileError{false, std::move(bytes.error())});
    // A UTF-8 failure is flagged as reading, not parsing, so it gets the "读取" prefix.
    if (find_utf8_error(*bytes)) return std::unexpected(ConfigFileError{false, "the file is not valid UTF-8"});
    auto value = parse_json_tracking_duplicates(*bytes);
    if (!value) return std::unexpected(ConfigFileError{true, std::move(value.error())});
    strip_duplicate_markers(*value);
    return sorted_json(std::move(*value));
}

Result<json> read_json_config_file(const fs::path& path) {
    auto value = read_config_json(path);
    if (!value) return fail_with(value.error().parsing ? "解析配置文件失败: " : "读取配置文件失败: ", value.error().cause);
    return std::move(*value);
}

Result<std::string> pretty_config_json(const json& value) {
    try {
        // The strict handler throws on a string that is not valid UTF-8; false keeps non-ASCII
        // characters unescaped.
        return sorted_json(value).dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& ex) {
        std::string message = ex.what();
        // Drops the library's tag, e.g. "[json.exception.type_error.316] invalid UTF-8 byte"
        // becomes "invalid UTF-8 byte".
        if (auto pos = message.find("] "); pos != std::string::npos) message = message.substr(pos + 2);
        return fail(std::move(message));
    }
}

Unit write_json_config_file(const fs::path& path, const json& value) {
    // The folder is created before the comparison, so it may appear even when nothing is written
    // afterwards.
    if (auto created = create_parent(path); !created) return fail_with("创建目录失败: ", created.error());
    auto text = pretty_config_json(value);
    if (!text) return fail_with("序列化配置失败: ", text.error());
    // Rewriting identical bytes would only disturb the tool that owns the file (a watcher reloading
    // its settings, a changed modification time).
    if (holds_exactly(path, *text)) return {};
    if (auto written = write_in_place(path, *text); !written) return fail_with("写入配置文件失败: ", written.error());
    return {};
}

Unit write_text_if_changed(const fs::path& path, std::string_view text) {
    // Compared first: an unchanged file leads to no folder creation and no write.
    if (holds_exactly(path, text)) return {};
    if (auto created = create_parent(path); !created)
        return fail(fmt::format("创建 {} 失败: {}", path.parent_path().string(), created.error()));
    if (auto written = write_in_place(path, text); !written)
        return fail(fmt::format("写入 {} 失败: {}", path.string(), written.error()));
    return {};
}

std::string display_path(const fs::path& path) { return decode_utf8_lossy(path.native()); }

// The same text from a path taken by value.
std::string display_path_owned(fs::path path) { return decode_utf8_lossy(path.native()); }

}  // namespace mivora
