#pragma once
// What the rest of the application knows of the desktop front end. The front end itself (GTK 3
// windows holding WebKitGTK web views, gtk_front_end.hpp) is a module of this executable's own,
// `mivora-desktop.so` beside it, loaded only when windows are to be drawn: a headless run and the
// command-line client never map GTK, WebKitGTK or what those bring along.
//
// The web views let the application's own pages (the bridge's origin) use the microphone and read
// the clipboard without asking; every other origin, and every other kind of request, is refused.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "host/app.hpp"
#include "host/front_end.hpp"

namespace mivora::host {

// ---- web-view permissions ------------------------------------------------------------------------

enum class PermissionKind { Microphone, ClipboardRead, Camera, Other };
enum class PermissionDecision { Allow, Deny };

// "scheme://host[:port]" of a URL, lower-cased, the port left out when it is the scheme's
// default; none when the text is not an absolute URL with a host.
std::optional<std::string> url_origin(std::string_view url);

// Allow only a microphone or clipboard-read request whose page URL has exactly the app's origin
// (same scheme, host and port).
PermissionDecision decide_permission(std::string_view app_origin, std::string_view request_url, PermissionKind kind);

// ---- foreground hand-over ------------------------------------------------------------------------

// The activation token that this process was started with (XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11), for a second copy to hand to the running one.
std::optional<std::string> activation_token_from_environment();

// The plug-in "foreground-activation". Its set-up hook stands for the grant of the foreground
// right to a running copy: on this desktop that right travels as the activation token, handed over
// with the second copy's arguments, so the hook itself has nothing to do. The web views' permission
// handlers are installed by the front end for every window it makes.
std::unique_ptr<Plugin> make_foreground_activation_plugin();

// With a desktop front end, the next window that is focused is presented with `token`, so the
// window manager lets it come to the front. Headless, nothing happens.
void accept_foreground_activation(App& app, std::string token);

// DISPLAY or WAYLAND_DISPLAY is set (and not empty).
bool desktop_display_available();

// ---- the module ----------------------------------------------------------------------------------

struct GtkFrontEndOptions {
    // The X display to open (":3"); none: the environment's (DISPLAY or WAYLAND_DISPLAY).
    std::optional<std::string> display;
    // Where the web views keep their storage; none: nothing is kept beyond the process.
    std::optional<std::filesystem::path> web_data_dir;
    std::optional<std::filesystem::path> web_cache_dir;
    // The windows' icon: width x height RGBA pixels, rows top to bottom.
    int icon_size = 0;
    std::vector<std::uint8_t> icon_rgba;
};

inline constexpr std::string_view kDesktopModuleFile = "mivora-desktop.so";

// The module's one entry point: opens the display and prepares GTK, and puts the front end, or why
// the display could not be opened, into `out`. Built with this executable, so the two share their
// types; the name carries the revision of this signature.
using DesktopFrontEndEntry = void (*)(GtkFrontEndOptions* options, Result<std::unique_ptr<FrontEnd>>* out);
inline constexpr const char* kDesktopFrontEndEntry = "mivora_desktop_front_end_v1";

// The module beside the running executable (the folder of /proc/self/exe).
std::filesystem::path desktop_module_path();

// Loads the module (it stays loaded for the life of the process) and finds its entry point; fails
// with the file and the loader's reason when it is missing or cannot be loaded.
Result<DesktopFrontEndEntry> load_desktop_module(const std::filesystem::path& module = desktop_module_path());

// The desktop front end through the module's entry point; fails when the display cannot be opened.
Result<std::unique_ptr<FrontEnd>> make_desktop_front_end(DesktopFrontEndEntry entry, GtkFrontEndOptions options);

}  // namespace mivora::host
