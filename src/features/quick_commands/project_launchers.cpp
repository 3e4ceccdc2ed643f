/*
 * Reads, checks, writes and resolves the launcher groups stored in a project's
 * .mivora/launchers.json. Load canonicalizes the project, runs the migration, locates the file,
 * and reads at most 1 MiB plus one byte. It then parses with duplicate tracking, decodes strictly
 * and validates. Save validates, renders, checks the size and writes through a replacing temporary
 * file. prepare_project_launcher validates one launcher and turns each terminal's relative folder
 * into an existing canonical directory inside the project.
 */
#include "features/quick_commands/project_launchers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "features/quick_commands/project_config_files.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// One byte limit that applies both to the stored file and to the rendered text.
constexpr std::size_t kLauncherFileLimit = 1024 * 1024;
constexpr std::string_view kTooLarge = "启动组合配置超过 1 MiB";

// The object's members, refusing unknown and repeated keys.
Unit check_keys(const json& value, std::string_view record, std::initializer_list<std::string_view> keys) {
    // A repeated key shows up as the kDuplicateKeysMember member, whose first element names the
    // key. Missing keys are checked only after the unknown-key pass, so an object that has both
    // faults reports the unknown key.
    if (!value.is_object()) return type_mismatch(value, fmt::format("struct {}", record));
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == kDuplicateKeysMember) return fail(fmt::format("duplicate field `{}`", it->at(0).get<std::string>()));
        if (std::ranges::find(keys, it.key()) == keys.end())
            return fail(fmt::format("unknown field `{}` in {}", it.key(), record));
    }
    for (auto key : keys)
        if (!value.contains(key)) return fail(fmt::format("missing field `{}`", key));
    return {};
}

// Called only after check_keys has confirmed that the key exists, so at() finds it.
Result<std::string> text_member(const json& value, std::string_view key) {
    const auto& member = value.at(std::string(key));
    if (!member.is_string()) return type_mismatch(member, "a string");
    return member.get<std::string>();
}

Result<LauncherTerminal> read_terminal(const json& value) {
    if (auto keys = check_keys(value, "LauncherTerminal", {"title", "directory", "command"}); !keys) return fail(keys.error());
    LauncherTerminal t;
    for (auto [key, target] : {std::pair{"title", &t.title}, std::pair{"directory", &t.directory},
                               std::pair{"command", &t.command}}) {
        auto text = text_member(value, key);
        if (!text) return fail(text.error());
        *target = std::move(*text);
    }
    return t;
}

// Text made only of Unicode whitespace counts as blank.
bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

}  // namespace

Result<ProjectLauncher> JsonCodec<ProjectLauncher>::read(const json& value) {
    if (auto keys = check_keys(value, "ProjectLauncher", {"id", "name", "terminals"}); !keys) return fail(keys.error());
    ProjectLauncher launcher;
    auto id = text_member(value, "id");
    if (!id) return fail(id.error());
    auto name = text_member(value, "name");
    if (!name) return fail(name.error());
    launcher.id = std::move(*id);
    launcher.name = std::move(*name);
    const auto& terminals = value.at("terminals");
    // An empty terminals array is accepted here; validate_launcher_file enforces 1 to 12.
    if (!terminals.is_array()) return type_mismatch(terminals, "a sequence");
    for (const auto& item : terminals) {
        auto terminal = read_terminal(item);
        if (!terminal) return fail(terminal.error());
        launcher.terminals.push_back(std::move(*terminal));
    }
    return launcher;
}

// Every key is always written, so the output reads back through the strict reader.
json JsonCodec<ProjectLauncher>::write(const ProjectLauncher& launcher) {
    json out = json::object();
    out["id"] = launcher.id;
    out["name"] = launcher.name;
    out["terminals"] = json::array();
    for (const auto& t : launcher.terminals) {
        json terminal = json::object();
        terminal["title"] = t.title;
        terminal["directory"] = t.directory;
        terminal["command"] = t.command;
        out["terminals"].push_back(std::move(terminal));
    }
    return out;
}

Result<LauncherFile> read_launcher_file_json(const json& value) {
    if (auto keys = check_keys(value, "LauncherFile", {"version", "launchers"}); !keys) return fail(keys.error());
    // Any unsigned version decodes here; validate_launcher_file later rejects all but 1.
    auto version = JsonCodec<std::uint32_t>::read(value.at("version"));
    if (!version) return fail(version.error());
    LauncherFile file;
    file.version = *version;
    const auto& launchers = value.at("launchers");
    if (!launchers.is_array()) return type_mismatch(launchers, "a sequence");
    for (const auto& item : launchers) {
        auto launcher = JsonCodec<ProjectLauncher>::read(item);
        if (!launcher) return fail(launcher.error());
        file.launchers.push_back(std::move(*launcher));
    }
    return file;
}

json JsonCodec<LauncherFile>::write(const LauncherFile& file) {
    json out = json::object();
    out["version"] = file.version;
    out["launchers"] = json::array();
    for (const auto& l : file.launchers) out["launchers"].push_back(JsonCodec<ProjectLauncher>::write(l));
    return out;
}

std::string render_launcher_file(const LauncherFile& file) { return JsonCodec<LauncherFile>::write(file).dump(2) + "\n"; }

// Splits on both separators and compares each segment with "..". The loop runs while start <=
// size, so the last segment is checked too. Example: "a\\..\\b" gives a, .., b and is refused,
// while "a/..b" is accepted. A colon anywhere is refused.
bool is_launcher_directory(std::string_view directory) {
    if (directory.empty() || directory.size() > 1024) return false;
    if (directory.front() == '/' || directory.front() == '\\') return false;
    if (directory.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= directory.size()) {
        auto end = directory.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = directory.size();
        if (directory.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

Unit validate_launcher_file(const LauncherFile& file) {
    // The rules: version 1 and at most 40 launchers. Ids are unique and non-blank, and ids, names
    // and titles are at most 80 code points. Each launcher has 1 to 12 terminals, and each command
    // is at most 4000 code points with no NUL. A command may be empty.
    if (file.version != 1 || file.launchers.size() > 40) return fail("启动组合版本无效或数量超过 40");
    std::set<std::string> ids;
    for (const auto& l : file.launchers) {
        // insert(...).second is false for an id already seen, so the second launcher with that id
        // fails.
        if (blank(l.id) || scalar_count(l.id) > 80 || !ids.insert(l.id).second || blank(l.name) ||
            scalar_count(l.name) > 80 || l.terminals.empty() || l.terminals.size() > 12)
            return fail("启动组合名称、ID 或终端数量无效（每组 1\u201312 个终端）");
        for (const auto& t : l.terminals) {
            if (blank(t.title) || scalar_count(t.title) > 80 || !is_launcher_directory(t.directory) ||
                scalar_count(t.command) > 4000 || t.command.find('\0') != std::string::npos)
                return fail("终端名称、项目相对目录或命令无效");
        }
    }
    return {};
}

// canonical resolves links and requires the path to exist; it must then be a directory.
Result<fs::path> canonical_project_directory(std::string_view project_path) {
    std::error_code ec;
    auto root = fs::canonical(fs::path(project_path), ec);
    if (ec) return fail(ec.message());
    if (!fs::is_directory(root, ec)) return fail("项目路径不是目录");
    return root;
}

Result<fs::path> project_launchers_path(const fs::path& project_dir) {
    // The migration runs before the lookup, so a file copied in by it is found.
    if (auto migrated = migrate_project_config(project_dir, "launchers.json"); !migrated)
        return fail(migrated.error());
    return contained_config_file(project_dir, "launchers.json", ConfigLinkRule::ResolveAnything,
                                 ".mivora 配置路径必须位于项目内");
}

Result<LauncherFile> load_project_launchers(std::string_view project_path) {
    auto root = canonical_project_directory(project_path);
    if (!root) return fail(root.error());
    auto path = project_launchers_path(*root);
    if (!path) return fail(path.error());
    std::error_code ec;
    // With no entry at all (not even a link), the load returns an empty version-1 document.
    if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return LauncherFile{};
    // Reading one byte past the limit tells a file of exactly 1 MiB, which is accepted, from a
    // larger one.
    auto bytes = read_bounded_file(*path, kLauncherFileLimit + 1);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() > kLauncherFileLimit) return fail(std::string(kTooLarge));
    // The bytes are parsed as they are: a leading byte-order mark is not JSON.
    if (bytes->starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
    // Repeated keys are recorded during parsing so check_keys can refuse them.
    auto document = parse_json_tracking_duplicates(*bytes);
    if (!document) return fail(document.error());
    auto file = read_launcher_file_json(*document);
    if (!file) return fail(file.error());
    if (auto valid = validate_launcher_file(*file); !valid) return fail(valid.error());
    return file;
}

Unit save_project_launchers(std::string_view project_path, const LauncherFile& document) {
    if (auto valid = validate_launcher_file(document); !valid) return valid;
    auto text = render_launcher_file(document);
    // The limit is on the JSON text, without its final line feed.
    if (text.size() - 1 > kLauncherFileLimit) return fail(std::string(kTooLarge));
    auto root = canonical_project_directory(project_path);
    if (!root) return fail(root.error());
    auto path = project_launchers_path(*root);
    if (!path) return fail(path.error());
    // Only temp_prefix and no_parent are set. The other prefixes stay empty, so those failures
    // carry only the system text.
    return write_config_file_replacing(*path, text, {.temp_prefix = ".launchers-", .no_parent = "配置路径无效"});
}

Result<std::vector<PreparedTerminal>> prepare_project_launcher(std::string_view project_path,
                                                               const ProjectLauncher& launcher) {
    // Wrapping the launcher in a one-entry file applies the same limits that saving would.
    if (auto valid = validate_launcher_file(LauncherFile{1, {launcher}}); !valid) return fail(valid.error());
    auto root = canonical_project_directory(project_path);
    if (!root) return fail(root.error());
    std::vector<PreparedTerminal> out;
    for (const auto& t : launcher.terminals) {
        auto relative = t.directory;
        // Backslashes become slashes, so a directory written with either separator resolves the
        // same way.
        std::ranges::replace(relative, '\\', '/');
        std::error_code ec;
        // canonical requires the directory to exist and resolves links. A link leading out of the
        // project is then caught by path_inside below.
        auto resolved = fs::canonical(*root / relative, ec);
        if (ec) return fail(t.title + ": " + ec.message());
        if (!fs::is_directory(resolved, ec) || !path_inside(resolved, *root))
            return fail(t.title + ": 工作目录必须是项目内的目录");
        out.push_back({t.title, resolved.string(), t.command});
    }
    return out;
}

}  // namespace mivora
