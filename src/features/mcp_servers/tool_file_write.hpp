#pragma once
// Replacing a file that belongs to another tool (an agent's settings, its MCP configuration, the
// Claude state file) without ever leaving it half written.
//
// - Nothing is written when the file already holds the new bytes.
// - The bytes go to a temporary file beside the real file, are flushed (fsync), and replace it by
//   rename, so a reader sees the old file or the new one whole; the folder is flushed afterwards.
// - The file keeps its permission bits (and, where allowed, its owner); a new file gets `new_mode`.
// - A symbolic link (a dotfile manager's) is followed: its target is replaced and the link stays.
//   A link that leads nowhere, or to something that is not a regular file, is refused.
// - With `expected`, the file is read once more just before the rename: when it no longer holds
//   `expected` (another program wrote it meanwhile), the temporary file is dropped, nothing is
//   replaced, and the outcome says so, so that the caller can redo its edit on the new text.
//
// Errors are the system's description. Thread-safe; no lock is taken (another program may write
// the same file at any time).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

enum class ToolFileWrite { Written, Unchanged, ChangedMeanwhile };

// The bytes of a file read whole, in memory of their own. A large file is read into one region
// that is mapped and populated at once (with transparent huge pages where the system offers them)
// rather than grown page by page: on a virtual machine every first touch of a page is costly.
class FileBytes {
public:
    FileBytes() = default;
    explicit FileBytes(std::string text) : small_(std::move(text)) {}
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::string_view view() const { return region_ ? std::string_view(region_, size_) : std::string_view(small_); }

private:
    friend Result<std::optional<FileBytes>> read_tool_file_bytes(const std::filesystem::path& path);
    std::string small_;
    char* region_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

// The file as it stands, like read_tool_file, for files that may be very large (the Claude state
// file).
Result<std::optional<FileBytes>> read_tool_file_bytes(const std::filesystem::path& path);

// The file as it stands: none when missing (a dangling link also reads as missing); the cause of a
// failure otherwise.
Result<std::optional<std::string>> read_tool_file(const std::filesystem::path& path);

// Writes the concatenation of `pieces`. `expected`: none to replace unconditionally; a value (an
// inner none meaning "the file did not exist") to guard against a change since that read.
Result<ToolFileWrite> write_tool_file(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                      const std::optional<std::optional<std::string_view>>& expected = std::nullopt,
                                      unsigned new_mode = 0644);

// Before the first whole rewrite of an MCP file that loses its comments and layout: a copy of the
// existing file as "<name>.mivora-backup" beside it, made once and never overwritten. Nothing when
// the file does not exist or the copy is there already.
Unit keep_first_backup(const std::filesystem::path& path);

}  // namespace mivora
