#pragma once
// The desktop front end: every window label is a GTK 3 window holding a WebKitGTK web view that
// loads the window's bridge address, and the host's event loop is GTK's main loop.
//
// The web views let the application's own pages (the bridge's origin) use the microphone and read
// the clipboard without asking; every other origin, and every other kind of request, is refused.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- the front end -------------------------------------------------------------------------------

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

// DISPLAY or WAYLAND_DISPLAY is set (and not empty).
bool desktop_display_available();

class GtkFrontEnd;

// Opens the display and prepares GTK; fails when the display cannot be opened.
Result<std::unique_ptr<GtkFrontEnd>> make_gtk_front_end(GtkFrontEndOptions options = {});

class GtkFrontEnd final : public FrontEnd {
public:
    ~GtkFrontEnd() override;
    GtkFrontEnd(const GtkFrontEnd&) = delete;
    GtkFrontEnd& operator=(const GtkFrontEnd&) = delete;

    bool headless() const override { return false; }
    Unit create_window(App& app, const std::shared_ptr<Window>& window) override;
    void window_changed(App& app, const std::shared_ptr<Window>& window, WindowOp op) override;
    void run(std::function<void()> drain) override;
    void wake() override;
    void quit() override;
    // A GtkFileChooserNative for folders, modal to the calling window; local folders only.
    void choose_folder(App& app, const std::shared_ptr<Window>& parent, const std::optional<std::string>& title,
                       FolderChoice done) override;

    void set_activation_token(std::string token);

    // The native objects of a label (GtkWindow*, WebKitWebView*), for tests and diagnostics; null
    // when the label has no native window. Main thread only.
    void* native_window(const std::string& label) const;
    void* web_view(const std::string& label) const;
    // The bridge origin that the label's web view compares permission requests with.
    std::string permission_origin(const std::string& label) const;

    // Internal: the native side of one label, the loop's wake-up state, and what a wake-up runs.
    struct Native;
    struct WakeState;
    void drain_for_wake();

private:
    friend Result<std::unique_ptr<GtkFrontEnd>> make_gtk_front_end(GtkFrontEndOptions options);
    explicit GtkFrontEnd(GtkFrontEndOptions options);
    void destroy_native(const std::string& label);

    GtkFrontEndOptions options_;
    void* web_context_ = nullptr;  // WebKitWebContext*
    std::map<std::string, std::unique_ptr<Native>> natives_;

    std::shared_ptr<WakeState> wake_;
    std::function<void()> drain_;
    bool running_ = false;
    bool quit_requested_ = false;
    std::optional<std::string> activation_token_;
};

}  // namespace mivora::host
