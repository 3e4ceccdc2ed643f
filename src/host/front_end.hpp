#pragma once
// What draws the host's windows: the headless front end (nothing drawn; pages are opened over the
// bridge by any browser) or a desktop one that shows each window in a native window with a web view.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora::host {

class App;
class Window;

enum class WindowOp { Show, Hide, Focus, Minimize, Unminimize, Maximize, Unmaximize, StartDragging, SetTitle, Destroy };

// The refusal of the folder picker where nothing is drawn.
inline constexpr std::string_view kFolderPickerUnavailable = "Folder picker is not available without a desktop";

// The chosen folder's absolute path, none when the user cancelled, or why no folder could be chosen.
using FolderChoice = std::function<void(Result<std::optional<std::string>>)>;

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual bool headless() const = 0;
    // On the main thread, when the host made a window (its address is `window.url()`).
    virtual Unit create_window(App& app, const std::shared_ptr<Window>& window) = 0;
    // On the main thread, after the host changed a window's state.
    virtual void window_changed(App& app, const std::shared_ptr<Window>& window, WindowOp op) = 0;
    // Runs the event loop on the calling thread until quit(); calls `drain` whenever woken.
    virtual void run(std::function<void()> drain) = 0;
    // From any thread: makes the loop call `drain` soon.
    virtual void wake() = 0;
    // From the loop's thread: ends run() after the current task.
    virtual void quit() = 0;
    // On the main thread: lets the user choose a folder in a dialog modal to `parent` and calls
    // `done` (on the main thread) once. Without a desktop the choice fails at once.
    virtual void choose_folder(App& app, const std::shared_ptr<Window>& parent, const std::optional<std::string>& title,
                               FolderChoice done);
    // On the main thread: the next window that is focused is presented with `token` (the
    // activation token a later copy of the program handed over). Nothing where nothing is drawn.
    virtual void set_activation_token(std::string /*token*/) {}
};

// The loop of a process that draws nothing.
std::unique_ptr<FrontEnd> make_headless_front_end();

}  // namespace mivora::host
