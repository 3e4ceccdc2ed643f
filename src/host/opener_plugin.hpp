#pragma once
// The host's opener for pages:
// - "plugin:opener|open_url" {"url": text} opens a mail, telephone, http or https address with the
//   desktop's default handler ("xdg-open"). Any other address (a "file:" one included) is refused
//   and not opened. Without a desktop it fails with kNoDesktopToOpenAddresses, and only then may a
//   page open the address itself (a browser tab of the browser it runs in).
// - "plugin:opener|reveal_item_in_dir" {"path": text} or {"paths": [text, …]} shows each absolute
//   path in the file manager: a file selected inside its folder, a folder opened. A missing path
//   fails with its name; nothing is shown then.
// - "plugin:opener|open_path" {"path": text} opens no path: the opener's scope admits addresses
//   only, so every path is refused with kOpenPathOutsideScope. Pages open files through the
//   application's own commands.
// Programs are started detached with argument vectors (platform/opener.hpp), never through a shell.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace mivora::host {

inline constexpr std::string_view kNoDesktopToOpenAddresses =
    "no desktop to open addresses on: this copy runs without windows";
inline constexpr std::string_view kNoDesktopToRevealPaths =
    "no desktop to show files on: this copy runs without windows";
inline constexpr std::string_view kOpenPathOutsideScope =
    "the opener opens no paths: a path is outside its scope";

// What the opener does on the desktop; the defaults hand addresses and paths to platform/opener.
struct OpenerDesktop {
    // Whether the calling application draws windows on a desktop. Default: its front end does.
    std::function<bool(App&)> available;
    // Hands an admitted address to the default handler.
    std::function<Unit(const std::string& url)> open_address;
    // Shows an existing absolute path in the file manager.
    std::function<Unit(const std::filesystem::path& path, bool is_folder)> reveal;
};

OpenerDesktop default_opener_desktop();

std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_opener_plugin(OpenerDesktop desktop);

}  // namespace mivora::host
