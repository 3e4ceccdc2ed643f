/*
 * Builds the file-manager menu entries as key-file texts, writes or removes them, and keeps an
 * install preference in a separate key file. explorer_menu_verbs turns the executable path into
 * two verbs whose MenuFile records carry the path, the marker and Exec groups, the exec line and
 * the full contents. install_explorer_menu_verbs writes every file through env.write_file, while
 * remove_explorer_menu_verbs deletes only files that owned_by_mivora accepts.
 * apply_explorer_context_menu_in reads the earlier preference, writes the new one, then installs
 * or removes the entries; on failure it restores the entries and then the preference to the
 * earlier state. All file access and the change announcement go through ExplorerMenuEnvironment,
 * so the default environment and test environments follow the same code paths.
 */
#include "features/file_manager_menu/file_manager_menu.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/paths.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"

namespace mivora {

namespace fs = std::filesystem;
using platform::KeyFileContents;
using platform::KeyFileGroup;

namespace {

// The single profile of the file-manager action: it is both the "Profiles" value (with a trailing
// ';') and the suffix of the profile group's name, so the two always agree.
constexpr std::string_view kActionProfile = "mivora-open-folder";

std::string owner() { return std::string(kExplorerMenuOwner); }
std::string label() { return std::string(kExplorerMenuLabel); }

// The owner marker and Exec share the "Desktop Entry" group, so main_group and exec_group are the
// same here; NoDisplay=true keeps the entry out of application listings while MimeType still
// offers it for folders.
MenuFile folder_desktop_entry(const ExplorerMenuEnvironment& env, const std::string& exec) {
    MenuFile file{MenuFileFormat::DesktopEntry,
                  env.data_home / "applications" / fmt::format("{}.desktop", kExplorerMenuFileStem),
                  "Desktop Entry", "Desktop Entry", exec, {}};
    file.contents = platform::render_key_file({{"Desktop Entry",
                                                {{"Type", "Application"},
                                                 {"Name", label()},
                                                 {"Icon", owner()},
                                                 {"Exec", exec},
                                                 {"MimeType", "inode/directory;"},
                                                 {"NoDisplay", "true"},
                                                 {"Terminal", "false"},
                                                 {std::string(platform::kOwnerMarkerKey), owner()}}}});
    return file;
}

// Marker and Exec both live in the "Nemo Action" group; the caller supplies an exec line already
// shell-quoted with its own field code.
MenuFile nemo_action(const ExplorerMenuEnvironment& env, const std::string& exec) {
    MenuFile file{MenuFileFormat::NemoAction,
                  env.data_home / "nemo" / "actions" / fmt::format("{}.nemo_action", kExplorerMenuFileStem),
                  "Nemo Action", "Nemo Action", exec, {}};
    file.contents = platform::render_key_file({{"Nemo Action",
                                                {{"Active", "true"},
                                                 {"Name", label()},
                                                 {"Icon-Name", owner()},
                                                 {"Exec", exec},
                                                 {"Selection", "None"},
                                                 {"Extensions", "any;"},
                                                 {std::string(platform::kOwnerMarkerKey), owner()}}}});
    return file;
}

// Unlike the other two formats, the marker sits in "Desktop Entry" while Exec sits in the profile
// group, so main_group and exec_group differ and owned_by_mivora looks each up in its own group.
MenuFile file_manager_action(const ExplorerMenuEnvironment& env, const std::string& exec) {
    const std::string profile = fmt::format("X-Action-Profile {}", kActionProfile);
    MenuFile file{MenuFileFormat::FileManagerAction,
                  env.data_home / "file-manager" / "actions" / fmt::format("{}.desktop", kExplorerMenuFileStem),
                  "Desktop Entry", profile, exec, {}};
    file.contents = platform::render_key_file({{"Desktop Entry",
                                                {{"Type", "Action"},
                                                 {"Name", label()},
                                                 {"Icon", owner()},
                                                 {"Profiles", fmt::format("{};", kActionProfile)},
                                                 {"TargetContext", "false"},
                                                 {"TargetLocation", "true"},
                                                 {std::string(platform::kOwnerMarkerKey), owner()}}},
                                               {profile,
                                                {{"Name", label()},
                                                 {"MimeTypes", "inode/directory;"},
                                                 {"Exec", exec}}}});
    return file;
}

// Whether the file at `file.path` is Mivora's: none when there is no file.
Result<std::optional<bool>> owned_by_mivora(const ExplorerMenuEnvironment&, const MenuFile& file) {
    // A missing file yields an empty optional rather than an error, which becomes "none" here so
    // removal simply skips it.
    auto text = platform::read_optional_file(file.path);
    if (!text) return fail(fmt::format("读取注册表项 {} 失败: {}", file.path.string(), text.error()));
    if (!*text) return std::optional<bool>{};
    auto parsed = KeyFileContents::parse(**text);
    if (!parsed) return fail(fmt::format("读取{}失败: {}", "资源管理器右键菜单所有者标记", parsed.error()));
    // A marker decides on its own: any other owner value means the file is someone else's, even
    // when its Exec matches ours.
    if (auto marker = parsed->value(file.main_group, platform::kOwnerMarkerKey))
        return std::optional<bool>(*marker == kExplorerMenuOwner);
    // No marker: ours only when the command line is exactly the one we would write now.
    auto exec = parsed->value(file.exec_group, "Exec");
    // Example: an unmarked file whose Exec is exactly the quoted path plus " %f" counts as ours;
    // if the executable has since moved, the line differs and the file is left alone.
    return std::optional<bool>(exec.has_value() && *exec == file.exec_line);
}

// The preference file's key-file text with the value set (or removed when `value` is none),
// everything else in the file kept.
Result<std::string> preference_text_with(const std::optional<std::string>& existing,
                                         const std::optional<std::string_view>& value) {
    // GKeyFile is used so that comments and translations of the existing file survive the rewrite;
    // with no existing text the new file starts empty and holds only the key.
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (existing && !g_key_file_load_from_data(file, existing->data(), existing->size(),
                                               static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS |
                                                                          G_KEY_FILE_KEEP_TRANSLATIONS),
                                               &error)) {
        // The fallback text covers a load failure that left no GError behind.
        std::string cause = error ? error->message : "unreadable";
        g_clear_error(&error);
        g_key_file_free(file);
        return fail(cause);
    }
    const std::string group(kInstallPreferenceGroup);
    const std::string key(kInstallPreferenceKey);
    if (value)
        g_key_file_set_string(file, group.c_str(), key.c_str(), std::string(*value).c_str());
    else
        g_key_file_remove_key(file, group.c_str(), key.c_str(), nullptr);
    // g_key_file_to_data returns memory the caller owns; it is copied into the string by length
    // and then freed.
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    std::string text(data, length);
    g_free(data);
    g_key_file_free(file);
    return text;
}

// Creates the config folder, then reads the current text so other groups and keys in the file are
// kept, and writes "1" or "0".
Unit write_install_preference(const ExplorerMenuEnvironment& env, bool enabled) {
    const fs::path file = install_preference_file(env);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("创建 Mivora 安装偏好注册项失败: {}", ec.message()));
    auto existing = platform::read_optional_file(file);
    if (!existing) return fail(fmt::format("创建 Mivora 安装偏好注册项失败: {}", existing.error()));
    auto text = preference_text_with(*existing, enabled ? "1" : "0");
    if (!text) return fail(fmt::format("写入资源管理器右键菜单安装偏好失败: {}", text.error()));
    if (auto written = env.write_file(file, *text); !written)
        return fail(fmt::format("写入资源管理器右键菜单安装偏好失败: {}", written.error()));
    return {};
}

// Removes only the key; a missing file, or a file that parses and already lacks the key, needs no
// write.
Unit delete_install_preference(const ExplorerMenuEnvironment& env) {
    const fs::path file = install_preference_file(env);
    auto existing = platform::read_optional_file(file);
    if (!existing) return fail(fmt::format("读取注册表项 {} 失败: {}", file.string(), existing.error()));
    if (!*existing) return {};
    auto parsed = KeyFileContents::parse(**existing);
    // A file that does not parse is still handed to GKeyFile below, whose own load decides whether
    // the rollback can proceed.
    if (parsed && !parsed->value(kInstallPreferenceGroup, kInstallPreferenceKey)) return {};
    auto text = preference_text_with(*existing, std::nullopt);
    if (!text) return fail(fmt::format("回滚资源管理器右键菜单安装偏好失败: {}", text.error()));
    if (auto written = env.write_file(file, *text); !written)
        return fail(fmt::format("回滚资源管理器右键菜单安装偏好失败: {}", written.error()));
    return {};
}

// A missing file counts as removed. errno is read right after unlink, before any other call can
// change it.
Unit default_remove(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(platform::os_error_text(errno));
    return {};
}

}  // namespace

ExplorerMenuEnvironment explorer_menu_environment_in(const fs::path& data_home, const fs::path& config_home,
                                                     std::function<Result<std::string>()> executable_path) {
    ExplorerMenuEnvironment env;
    env.executable_path = std::move(executable_path);
    env.data_home = data_home;
    env.config_home = config_home;
    // Entries and the preference are written atomically with mode 0644.
    env.write_file = [](const fs::path& path, std::string_view contents) { return write_file_atomic(path, contents, 0644); };
    env.remove_file = default_remove;
    // No announcement by default; only default_explorer_menu_environment fills this in.
    env.announce_change = [] {};
    return env;
}

Result<ExplorerMenuEnvironment> default_explorer_menu_environment() {
    auto data = platform::xdg_data_home();
    if (!data) return fail(data.error());
    auto config = platform::xdg_config_home();
    if (!config) return fail(config.error());
    // The executable lookup is passed as a function, so the path is resolved on each apply rather
    // than once here.
    auto env = explorer_menu_environment_in(*data, *config, platform::running_executable_path);
    const fs::path applications = *data / "applications";
    // Captures the folder by value so the lambda outlives this function. It does nothing when the
    // program is not found; the spawn result is discarded, and PATH is passed on, or empty when
    // unset.
    env.announce_change = [applications] {
        // Refreshes the folder's MIME cache, so file managers offer the entry for folders at once.
        if (!platform::find_program("update-desktop-database")) return;
        (void)platform::spawn_detached("update-desktop-database", {"-q", applications.string()},
                                       std::getenv("PATH") ? std::getenv("PATH") : "");
    };
    return env;
}

fs::path install_preference_file(const ExplorerMenuEnvironment& env) {
    return env.config_home / "mivora" / "install-preferences.conf";
}

Result<std::vector<MenuVerb>> explorer_menu_verbs(const ExplorerMenuEnvironment& env, std::string_view executable) {
    // A path that cannot be quoted for Exec fails the whole verb list, so neither verb is
    // installed or removed.
    auto quoted = platform::quote_exec_argument(executable);
    if (!quoted) return fail(fmt::format("无法确定 Mivora 可执行文件路径: {}", quoted.error()));
    // Each format gets the field code its own Exec syntax expects.
    MenuVerb folder{"folder", {folder_desktop_entry(env, *quoted + " %f")}};
    MenuVerb background{"background", {}};
    // Nemo reads its command line with shell quoting only: a path with '%' cannot be written
    // there, and that file manager then goes without the entry.
    if (auto shell_quoted = platform::quote_shell_argument(executable))
        background.files.push_back(nemo_action(env, *shell_quoted + " %P"));
    // The file-manager action is always present, so the background verb holds one file or two.
    background.files.push_back(file_manager_action(env, *quoted + " %f"));
    return std::vector<MenuVerb>{std::move(folder), std::move(background)};
}

Result<InstallPreference> read_install_preference(const ExplorerMenuEnvironment& env) {
    const fs::path file = install_preference_file(env);
    auto text = platform::read_optional_file(file);
    if (!text) return fail(fmt::format("读取注册表项 {} 失败: {}", file.string(), text.error()));
    // Only a missing file or key is absent; any other value, such as "true", is an error rather
    // than a default.
    if (!*text) return InstallPreference::Absent;
    auto parsed = KeyFileContents::parse(**text);
    if (!parsed) return fail(fmt::format("读取{}失败: {}", "资源管理器右键菜单安装偏好", parsed.error()));
    auto value = parsed->value(kInstallPreferenceGroup, kInstallPreferenceKey);
    if (!value) return InstallPreference::Absent;
    if (*value == "1") return InstallPreference::Enabled;
    if (*value == "0") return InstallPreference::Disabled;
    return fail(fmt::format("资源管理器右键菜单安装偏好值无效: {}，应为 \"0\" 或 \"1\"", *value));
}

// Stops at the first failure and leaves earlier files written; the rollback in
// apply_explorer_context_menu_in relies on rerunning the whole set.
Unit install_explorer_menu_verbs(const ExplorerMenuEnvironment& env, const std::vector<MenuVerb>& verbs) {
    for (const auto& verb : verbs) {
        for (const auto& file : verb.files) {
            std::error_code ec;
            // Parent folders are created for each file; a folder that already exists is not an
            // error.
            fs::create_directories(file.path.parent_path(), ec);
            if (ec) return fail(fmt::format("创建资源管理器右键菜单注册项失败: {}", ec.message()));
            if (auto written = env.write_file(file.path, file.contents); !written)
                return fail(fmt::format("写入资源管理器右键菜单命令失败: {}", written.error()));
        }
    }
    return {};
}

Unit remove_explorer_menu_verbs(const ExplorerMenuEnvironment& env, const std::vector<MenuVerb>& verbs) {
    for (const auto& verb : verbs) {
        for (const auto& file : verb.files) {
            auto owned = owned_by_mivora(env, file);
            if (!owned) return fail(owned.error());
            // Skips files that do not exist and files owned by someone else.
            if (!*owned || !**owned) continue;
            if (auto removed = env.remove_file(file.path); !removed)
                return fail(fmt::format("移除资源管理器右键菜单注册项失败: {}", removed.error()));
        }
    }
    return {};
}

Unit apply_explorer_context_menu_in(const ExplorerMenuEnvironment& env, bool enabled) {
    auto executable = env.executable_path();
    if (!executable) return fail(fmt::format("无法确定 Mivora 可执行文件路径: {}", executable.error()));
    auto verbs = explorer_menu_verbs(env, *executable);
    if (!verbs) return fail(verbs.error());

    // The earlier state is read before anything is written, so a read failure aborts with nothing
    // changed and the rollback target is known. If the preference write fails, no entry has been
    // touched yet.
    auto earlier = read_install_preference(env);
    if (!earlier) return fail(earlier.error());
    if (auto written = write_install_preference(env, enabled); !written) return written;

    Unit updated = enabled ? install_explorer_menu_verbs(env, *verbs) : remove_explorer_menu_verbs(env, *verbs);
    // The change is announced only after a full success here, or after a rollback below.
    if (updated) {
        env.announce_change();
        return {};
    }

    // Back to the earlier state: the entries first, then the preference (even when the entries
    // could not be restored).
    const std::string& update_error = updated.error();
    Unit entries_back;
    Unit preference_back;
    // Absent is restored with the entries installed, like Enabled, and the key deleted. For
    // example, a failed disable after a never-set preference reinstalls every file and then
    // removes the key.
    switch (*earlier) {
        case InstallPreference::Disabled:
            entries_back = remove_explorer_menu_verbs(env, *verbs);
            preference_back = write_install_preference(env, false);
            break;
        case InstallPreference::Enabled:
            entries_back = install_explorer_menu_verbs(env, *verbs);
            preference_back = write_install_preference(env, true);
            break;
        case InstallPreference::Absent:
            entries_back = install_explorer_menu_verbs(env, *verbs);
            preference_back = delete_install_preference(env);
            break;
    }
    // Announced even when a rollback step failed, since files may have changed either way.
    env.announce_change();
    // When both rollback steps succeed, only the update error is reported; otherwise each failed
    // rollback step is appended to it.
    if (entries_back && preference_back) return fail(update_error);
    if (entries_back)
        return fail(fmt::format("更新资源管理器右键菜单失败: {}; 回滚安装偏好也失败: {}", update_error,
                                preference_back.error()));
    if (preference_back)
        return fail(fmt::format("更新资源管理器右键菜单失败: {}; 回滚右键菜单也失败: {}", update_error,
                                entries_back.error()));
    return fail(fmt::format("更新资源管理器右键菜单失败: {}; 回滚右键菜单失败: {}; 回滚安装偏好失败: {}", update_error,
                            entries_back.error(), preference_back.error()));
}

// Fails before touching anything when the XDG folders cannot be determined.
Unit apply_explorer_context_menu(bool enabled) {
    auto env = default_explorer_menu_environment();
    if (!env) return fail(env.error());
    return apply_explorer_context_menu_in(*env, enabled);
}

}  // namespace mivora
