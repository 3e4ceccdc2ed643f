#pragma once
// Reading and writing the agents' own configuration files. These files belong to other tools, so
// they are edited in place (no temporary file: a link, the file's mode and its owner stay as the
// user set them up) and only when their content changes. Every object comes out with its members
// in ascending byte order of their names and two-space indentation; integers stay integers.
//
// Symbolic links: a link to an existing regular file is read and written through, wherever the file
// lies (dotfile managers link these files into the agents' folders). A link whose target is missing
// is read as a missing file but never written through, so that no file appears at a place that
// only the link names; neither is anything that is not a regular file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

// The file's JSON value, whatever its type (callers that need an object check it); a missing file
// reads as an empty object. Failures: "读取配置文件失败: {cause}" when the file cannot be read or
// is not UTF-8, "解析配置文件失败: {cause}" when it is not JSON (an empty file included).
Result<json> read_json_config_file(const std::filesystem::path& path);

// Writes `value` pretty-printed (two spaces, sorted members, no final newline), creating the parent
// folder when missing. A file that already holds exactly that text is not written. Failures:
// "创建目录失败: {cause}", "序列化配置失败: {cause}" (a text that is not UTF-8), "写入配置文件失败:
// {cause}"; on every failure before the write the file is unchanged.
Unit write_json_config_file(const std::filesystem::path& path, const json& value);

// The pretty text that write_json_config_file writes, or the serialiser's message.
Result<std::string> pretty_config_json(const json& value);

// Writes `text` unless the file already holds exactly these bytes (then nothing is written and no
// folder is created). Failures: "创建 {parent} 失败: {cause}", "写入 {path} 失败: {cause}".
Unit write_text_if_changed(const std::filesystem::path& path, std::string_view text);

// How reading a configuration file failed: reading it as UTF-8 text, or parsing it as JSON.
struct ConfigFileError {
    bool parsing = false;
    std::string cause;
};

// The file's JSON value with sorted members, whatever its type; a missing file (or a link that
// leads nowhere) reads as an empty object. The step every reader of these files shares; each
// words the failure its own way.
std::expected<json, ConfigFileError> read_config_json(const std::filesystem::path& path);

// The bytes of a regular file (or of one a link leads to), or the cause of the failure: the
// operating system's message, or "not a regular file" for a pipe, a device or the like.
Result<std::string> read_config_file_bytes(const std::filesystem::path& path);

// A path as text for the interface: its bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);
std::string display_path_owned(std::filesystem::path path);

}  // namespace mivora
