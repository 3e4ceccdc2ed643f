#pragma once
// The desktop front end: every window label is a GTK 3 window holding a WebKitGTK web view that
// loads the window's bridge address, and the host's event loop is GTK's main loop. It is built
// into the module mivora-desktop.so (desktop_front_end.hpp loads it); only the module and its tests
// compile this code.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/desktop_front_end.hpp"
#include "host/front_end.hpp"

namespace mivora::host {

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
    // A GtkFileChooserNative for one local file to open or save, with the request's type filters.
    void choose_file(App& app, const std::shared_ptr<Window>& parent, const FileDialogRequest& request,
                     FolderChoice done) override;

    void set_activation_token(std::string token) override;
    // The CLIPBOARD selection's "x-special/gnome-copied-files", else its "text/uri-list", asked
    // for without waiting (gtk_clipboard_request_contents).
    void read_clipboard_files(std::function<void(Result<std::vector<std::string>>)> done) override;
    // The top-level's X window id (GDK_WINDOW_XID), none off X11 or before it is realised.
    std::optional<std::uint64_t> native_window_handle(const std::shared_ptr<Window>& window) override;
    // webkit_web_view_get_uri of the label's web view.
    Result<std::string> page_address(const std::shared_ptr<Window>& window) override;
    // webkit_web_view_evaluate_javascript; the value is rendered by jsc_value_to_json.
    Unit evaluate_script(const std::shared_ptr<Window>& window, std::string script,
                         std::function<void(std::optional<std::string>)> done) override;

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
