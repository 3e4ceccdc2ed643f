/*
 * Saves editor text back to a project file. save_project_file first checks the path by name: it
 * must exist, be a regular file and be writable. It then encodes the text with
 * encode_text_for_save, reopens the file through descriptors beneath the project root and takes a
 * non-blocking write lock. When an expected version is given, the bytes on disk are compared with
 * it first. The new bytes then replace the file through a temporary sibling and a rename, keeping
 * owner and mode, or are written in place when the file has several hard links or the folder
 * refuses the temporary file.
 */
#include "features/file_tree/file_saving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/random.hpp"
#include "core/text_encodings.hpp"
#include "features/file_tree/project_paths.hpp"
#include "platform/beneath.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

// Uses pwrite at an explicit offset, so the file position is not involved; it loops over short
// writes and retries EINTR. An empty string writes nothing.
Unit write_all_at(int fd, std::string_view bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads from offset 0 with pread until end of file. The buffer holds one byte more than expected,
// so a file of the expected size ends on a zero-length read without growing. Example: expected 10
// gives an 11-byte buffer; 10 bytes are read, the next pread returns 0, and the result is cut to
// 10. A full buffer grows to twice its size plus one.
std::expected<std::string, int> read_all(int fd, std::size_t expected_size) {
    std::string out(expected_size + 1, '\0');
    std::size_t done = 0;
    while (true) {
        if (done == out.size()) out.resize(out.size() * 2 + 1);
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// Rewrites the open file in place: its new length reserved first, then the bytes, the length and
// a flush.
Unit rewrite_in_place(int fd, std::string_view bytes) {
    if (!bytes.empty()) {
        // Reserving the space first makes a full disk fail here, before any old byte is
        // overwritten. EOPNOTSUPP and EINVAL, returned where the call is unsupported, are ignored.
        // A zero length is skipped.
        int err = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) return fail_with("保存文件失败: ", os_error_text(err));
    }
    if (auto w = write_all_at(fd, bytes, 0); !w) return fail_with("保存文件失败: ", w.error());
    // Truncating after the write cuts off the old tail when the new content is shorter.
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail_with("更新文件长度失败: ", os_error_text(errno));
    if (::fsync(fd) != 0) return fail_with("同步文件失败: ", os_error_text(errno));
    return {};
}

// Writes a sibling temporary file and renames it over `name`. `fallback` is set when the folder
// does not let us create the temporary file, so the caller may rewrite in place instead.
Unit replace_by_rename(int parent_fd, const std::string& name, const struct stat& original, std::string_view bytes,
                       bool& fallback) {
    // A hidden name with 12 random hex characters, placed beside the target. O_EXCL refuses a name
    // that already exists and O_NOFOLLOW refuses a link. Mode 0600 holds until fchmod copies the
    // original mode.
    std::string temp = "." + name + "." + random_hex128().substr(0, 12) + ".tmp";
    UniqueFd out(::openat(parent_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        int err = errno;
        // Only permission errors allow the in-place fallback; any other failure to create the file
        // ends the save.
        if (err == EACCES || err == EPERM) {
            fallback = true;
            return {};
        }
        return fail_with("保存文件失败: ", os_error_text(err));
    }
    // Closes the temporary file and unlinks it, then passes the error on.
    auto discard = [&](std::unexpected<std::string> error) {
        out.reset();
        (void)::unlinkat(parent_fd, temp.c_str(), 0);
        return error;
    };
    if (auto w = write_all_at(out.get(), bytes, 0); !w) return discard(fail_with("保存文件失败: ", w.error()));
    // Owner first: changing it may clear set-id bits, which the mode then restores.
    (void)::fchown(out.get(), original.st_uid, original.st_gid);
    if (::fchmod(out.get(), original.st_mode & 07777) != 0)
        return discard(fail_with("保存文件失败: ", os_error_text(errno)));
    // Flushed before the rename, so the name never points to unflushed data.
    if (::fsync(out.get()) != 0) return discard(fail_with("同步文件失败: ", os_error_text(errno)));
    out.reset();
    // The rename swaps the name over to the new inode in one step; if it fails, the temporary file
    // is removed.
    if (::renameat(parent_fd, temp.c_str(), parent_fd, name.c_str()) != 0)
        return discard(fail_with("保存文件失败: ", os_error_text(errno)));
    (void)::fsync(parent_fd);
    return {};
}

}  // namespace

Result<std::string> encode_text_for_save(std::string_view text, const std::optional<std::string>& encoding) {
    // The labels match those of detect_text_encoding. No label means UTF-8, and an unrecognised
    // label also writes the text bytes unchanged; the BOM encodings get their mark put back in
    // front.
    const std::string name = encoding.value_or("utf-8");
    if (name == "utf-8-bom") return std::string("\xEF\xBB\xBF") + std::string(text);
    if (name == "utf-16le") return std::string("\xFF\xFE") + encode_utf16(text, false);
    if (name == "utf-16be") return std::string("\xFE\xFF") + encode_utf16(text, true);
    if (name == "gbk") {
        auto bytes = encode_gbk(text);
        if (!bytes) return fail("保存文件失败: 内容包含 GBK 编码无法表示的字符");
        return std::move(*bytes);
    }
    return std::string(text);
}

Unit save_project_file(std::string_view project_path, std::string_view path, std::string_view content,
                       const std::optional<std::string>& encoding, const std::optional<ExpectedFileContent>& expected) {
    auto root = project_root(project_path);
    if (!root) return fail(root.error());
    auto target = resolve_project_file(*root, path);
    if (!target) return fail(target.error());
    struct stat st{};
    if (::stat(target->c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return fail("目标路径不存在");
        return fail_with("读取文件元数据失败: ", os_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail("目标路径不是文件");
    // faccessat with the effective ids gives the same read-only answer as user_may_write on the
    // reading side.
    if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return fail("当前文件为只读，无法保存");
    auto bytes = encode_text_for_save(content, encoding);
    if (!bytes) return fail(bytes.error());
    std::optional<std::string> expected_bytes;
    if (expected) {
        // The expected content is encoded with its own encoding, so the conflict test compares raw
        // bytes on disk.
        auto e = encode_text_for_save(expected->content, expected->encoding);
        if (!e) return fail(e.error());
        expected_bytes = std::move(*e);
    }

    platform::run_after_check_hook();
    // The steps before this used path names; from here the file is reached by descriptors beneath
    // the opened root, so the checked path must lie inside it. An empty relative path means the
    // target is the root itself, which is refused.
    auto rel = platform::relative_inside(*root, *target);
    if (!rel || rel->empty()) return fail(std::string(kOutsideProject));
    auto root_fd = platform::open_root_folder(*root);
    if (!root_fd) return fail_with("打开文件进行保存失败: ", os_error_text(root_fd.error()));
    auto parent = platform::open_beneath(root_fd->get(), rel->parent_path(), O_RDONLY | O_DIRECTORY);
    if (!parent) return fail_with("打开文件进行保存失败: ", os_error_text(parent.error()));
    const std::string name = rel->filename().string();
    // O_NOFOLLOW refuses a link as the final component. The fstat after it checks the file that
    // was actually opened, since the earlier stat went by name.
    UniqueFd fd(::openat(parent->get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_with("打开文件进行保存失败: ", os_error_text(errno));
    struct stat opened{};
    if (::fstat(fd.get(), &opened) != 0) return fail_with("打开文件进行保存失败: ", os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return fail("目标路径不是文件");

    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    // F_OFD_SETLK does not wait: a lock held through another open file description fails at once.
    // The lock belongs to this descriptor and ends when fd is closed on return.
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES)
            return fail("文件正在被其他操作保存: lock acquisition failed because the operation would block");
        return fail("文件正在被其他操作保存: lock acquisition failed due to I/O error");
    }

    if (expected_bytes) {
        // A size mismatch is a conflict without reading anything; otherwise the whole file is
        // compared byte for byte.
        if (static_cast<std::uint64_t>(opened.st_size) != expected_bytes->size()) return fail(std::string(kFileWriteConflict));
        auto on_disk = read_all(fd.get(), expected_bytes->size());
        if (!on_disk) return fail_with("校验文件版本失败: ", os_error_text(on_disk.error()));
        if (*on_disk != *expected_bytes) return fail(std::string(kFileWriteConflict));
    }

    // A file with more than one hard link is rewritten in place, since a rename would give the new
    // content to this name only.
    if (opened.st_nlink > 1) return rewrite_in_place(fd.get(), *bytes);
    bool fallback = false;
    // The temporary file takes its owner and mode from the fstat of the opened file, not from the
    // earlier stat by name.
    if (auto replaced = replace_by_rename(parent->get(), name, opened, *bytes, fallback); !replaced) return replaced;
    if (fallback) return rewrite_in_place(fd.get(), *bytes);
    return {};
}

}  // namespace mivora
