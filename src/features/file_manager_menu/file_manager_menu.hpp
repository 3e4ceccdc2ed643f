#pragma once
// "Open with Mivora" in the file managers, and the install preference that remembers whether the
// user wants it.
//
// The folder entry is a desktop entry for folders (MimeType=inode/directory) in
// $XDG_DATA_HOME/applications; the background entry (the open folder's own menu) is an action file
// for each file manager whose actions are plain files: Nemo's, and the file-manager actions that
// Caja (and PCManFM) read. Every file carries the owner marker X-Mivora-Owner; a file without it
// counts as Mivora's only when its command line is exactly the one Mivora would write now.
//
// The install preference ("1", "0" or absent) lives in $XDG_CONFIG_HOME/mivora/install-preferences.conf,
// key ExplorerContextMenuEnabled of the group [Mivora]; it outlives the application's data.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kExplorerMenuOwner = "com.mivora.desktop";
inline constexpr std::string_view kExplorerMenuLabel = "Open with Mivora";
inline constexpr std::string_view kExplorerMenuFileStem = "com.mivora.desktop.open-folder";
inline constexpr std::string_view kInstallPreferenceGroup = "Mivora";
inline constexpr std::string_view kInstallPreferenceKey = "ExplorerContextMenuEnabled";

// Where the entries live, how files are written and removed, and how the desktop hears of a
// change. The default environment is the user's; tests point it at temporary folders and make
// writes fail.
struct ExplorerMenuEnvironment {
    std::function<Result<std::string>()> executable_path;
    std::filesystem::path data_home;
    std::filesystem::path config_home;
    std::function<Unit(const std::filesystem::path&, std::string_view contents)> write_file;
    // A file that is already gone counts as removed.
    std::function<Unit(const std::filesystem::path&)> remove_file;
    // Tells the desktop that associations changed; not waited for, failures ignored.
    std::function<void()> announce_change;
};

// The running executable, the user's XDG folders, atomic writes, and update-desktop-database.
Result<ExplorerMenuEnvironment> default_explorer_menu_environment();

// An environment over the given folders with the default file operations and no announcement.
ExplorerMenuEnvironment explorer_menu_environment_in(const std::filesystem::path& data_home,
                                                     const std::filesystem::path& config_home,
                                                     std::function<Result<std::string>()> executable_path);

enum class MenuFileFormat { DesktopEntry, NemoAction, FileManagerAction };

struct MenuFile {
    MenuFileFormat format;
    std::filesystem::path path;
    std::string main_group;  // where the owner marker is
    std::string exec_group;  // where the command line is
    std::string exec_line;   // the command line as installing writes it now (plain value)
    std::string contents;    // the whole file as installing writes it now
};

// One verb: the folder entry, or the background entry.
struct MenuVerb {
    std::string name;
    std::vector<MenuFile> files;
};

// The two verbs, folder entry first, for the executable `executable`. Fails when the path cannot
// be written into a command line.
Result<std::vector<MenuVerb>> explorer_menu_verbs(const ExplorerMenuEnvironment& env, std::string_view executable);

std::filesystem::path install_preference_file(const ExplorerMenuEnvironment& env);

enum class InstallPreference { Absent, Enabled, Disabled };

// Reads the preference; "1" and "0" are the two states, a missing file or key is absent.
Result<InstallPreference> read_install_preference(const ExplorerMenuEnvironment& env);

// Installs (every file of both verbs, stopping at the first failure) or removes (only Mivora's own
// files) the entries.
Unit install_explorer_menu_verbs(const ExplorerMenuEnvironment& env, const std::vector<MenuVerb>& verbs);
Unit remove_explorer_menu_verbs(const ExplorerMenuEnvironment& env, const std::vector<MenuVerb>& verbs);

// Records `enabled` as the install preference and installs or removes the entries; a failed update
// is rolled back to the earlier preference and entries.
Unit apply_explorer_context_menu_in(const ExplorerMenuEnvironment& env, bool enabled);
Unit apply_explorer_context_menu(bool enabled);

}  // namespace mivora
