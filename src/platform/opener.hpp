#pragma once
// Handing a path to the desktop: showing it in the file manager, or opening it with the
// application associated with its type. Programs are started with argument vectors, never through
// a shell string, and are not waited for.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/dbus_worker.hpp"

namespace mivora::platform {

inline constexpr const char* kFileManagerBusName = "org.freedesktop.FileManager1";

struct OpenerContext {
    // The session bus for the file manager's D-Bus interface; none: the desktop's file manager
    // is not asked and the fall-back program is used.
    std::shared_ptr<DBusWorker> bus;
    // The PATH that programs are looked up on (absolute entries only).
    std::string path_value;
};

// The session bus (when there is one) and this process's PATH.
OpenerContext default_opener_context();

// Starts `program` (looked up on `path_value` when it has no '/') with `args`, in a session of its
// own with standard input from /dev/null, and does not wait for it. Fails with the cause when it
// cannot be started.
Unit spawn_detached(std::string_view program, const std::vector<std::string>& args, std::string_view path_value);

// The file's "file://" URI.
std::string file_uri(const std::filesystem::path& path);

// Shows `path` in the file manager: a file inside its folder, selected; a folder opened. Through
// org.freedesktop.FileManager1 (ShowItems / ShowFolders) where a file manager offers it, else
// "xdg-open" of the file's folder or of the folder itself. `path` must be absolute.
Unit reveal_in_file_manager(const OpenerContext& context, const std::filesystem::path& path, bool is_folder);

// Opens `path` with the application associated with its type ("xdg-open"). `path` must be absolute.
Unit open_with_associated_application(const OpenerContext& context, const std::filesystem::path& path);

}  // namespace mivora::platform
