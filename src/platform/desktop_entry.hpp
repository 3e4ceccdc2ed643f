#pragma once
// Files that the desktop reads about Mivora in the user's XDG folders: freedesktop desktop entries
// (the "Open with Mivora" entry for folders, the application's identity for notifications) and
// the file managers' action files, all written in the key-file format with an owner marker that
// tells Mivora's own files from anybody else's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace mivora::platform {

// The key that marks a file as Mivora's own; its value is the application identifier.
inline constexpr std::string_view kOwnerMarkerKey = "X-Mivora-Owner";

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::filesystem::path> xdg_data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::filesystem::path> xdg_config_home();

// The path of the running executable (/proc/self/exe).
Result<std::string> running_executable_path();

// One argument of an Exec line, quoted by the desktop-entry rules: always within double quotes,
// with '"', '`', '$' and '\' escaped by a backslash and '%' written "%%". Control characters
// (line breaks among them) cannot be carried safely and are refused.
Result<std::string> quote_exec_argument(std::string_view argument);

// The same quoting without the "%%" field-code escape, for launchers that read the line with shell
// quoting rules only (Nemo's actions); '%' is refused there, since such a launcher would read it as
// a field code.
Result<std::string> quote_shell_argument(std::string_view argument);

// A value as the key-file format stores it: '\' as "\\", line breaks and tabs as "\n", "\t",
// "\r", and a leading blank as "\s".
std::string escape_key_file_value(std::string_view value);

struct KeyFileGroup {
    std::string name;
    // Keys and their plain (unescaped) values, in order.
    std::vector<std::pair<std::string, std::string>> entries;
};

// The text of a key file with these groups, values escaped.
std::string render_key_file(const std::vector<KeyFileGroup>& groups);

// A parsed key file: plain values by group and key.
class KeyFileContents {
public:
    // Parses `text`; fails with the parser's cause.
    static Result<KeyFileContents> parse(std::string_view text);
    std::optional<std::string> value(std::string_view group, std::string_view key) const;
    bool has_group(std::string_view group) const;

private:
    std::vector<KeyFileGroup> groups_;
};

// Reads a file: none when it does not exist, else its bytes, else the system's cause.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

// The application's identity for notifications: "$XDG_DATA_HOME/applications/<identifier>.desktop"
// naming the product, hidden from menus. Written when missing or when it is Mivora's own and
// outdated; a file there without Mivora's marker is left as it is.
Unit register_desktop_identity(const std::filesystem::path& data_home, std::string_view identifier,
                               std::string_view product_name, std::string_view executable);

}  // namespace mivora::platform
