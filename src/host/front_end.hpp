#pragma once
// What draws the host's windows: the headless front end (nothing drawn; pages are opened over the
// bridge by any browser) or a desktop one that shows each window in a native window with a web view.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora::host {

class App;
class Window;

enum class WindowOp { Show, Hide, Focus, Minimize, Unminimize, Maximize, Unmaximize, StartDragging, SetTitle, Destroy };

// The refusal of the folder picker where nothing is drawn.
inline constexpr std::string_view kFolderPickerUnavailable = "Folder picker is not available without a desktop";

// The refusal of the file dialogs where nothing is drawn and no answer file is set.
inline constexpr std::string_view kFileDialogUnavailable = "File dialog is not available without a desktop";

// The chosen folder's absolute path, none when the user cancelled, or why no folder could be chosen.
using FolderChoice = std::function<void(Result<std::optional<std::string>>)>;

// One entry of a file dialog's type list: its label and the extensions it shows (without the dot).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// A dialog for one file: to open an existing one, or to name one to save (the dialog asks before
// an existing file is chosen for saving).
struct FileDialogRequest {
    bool save = false;
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    // The name (or path) the save dialog proposes.
    std::optional<std::string> default_path;
};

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
    // On the main thread: lets the user choose one file to open or to save, in a dialog modal to
    // `parent`, and calls `done` (on the main thread) once with its absolute path or none when
    // cancelled. Where nothing is drawn, the answer is the first line of the file named by the
    // environment variable MIVORA_DIALOG_ANSWER_FILE, read at each call (an empty line cancels; end
    // to end tests write it); without that variable the choice fails at once.
    virtual void choose_file(App& app, const std::shared_ptr<Window>& parent, const FileDialogRequest& request,
                             FolderChoice done);
    // On the main thread: the next window that is focused is presented with `token` (the
    // activation token a later copy of the program handed over). Nothing where nothing is drawn.
    virtual void set_activation_token(std::string /*token*/) {}
    // On the main thread: asks for the local paths of the files on the system clipboard, in
    // clipboard order (host/file_clipboard.hpp; an empty list when it holds no files), and calls
    // `done` once, on the main thread, when the clipboard's owner has answered. The loop keeps
    // running meanwhile (no nested loop). Where nothing is drawn, the process's own clipboard, at
    // once.
    virtual void read_clipboard_files(std::function<void(Result<std::vector<std::string>>)> done);
    // On the main thread: the native (X11) window id of the window's top-level; none where nothing
    // is drawn or the id cannot be read (not mapped, not X11).
    virtual std::optional<std::uint64_t> native_window_handle(const std::shared_ptr<Window>& /*window*/) {
        return std::nullopt;
    }
    // On the main thread: the address the window's page shows now. Where nothing is drawn, the
    // address the window hands to a browser.
    virtual Result<std::string> page_address(const std::shared_ptr<Window>& window);
    // On the main thread: evaluates `script` in the window's page and calls `done` once, on the
    // main thread, with the JSON rendering of its value ("true", "false", "null", …), or none when
    // the script threw or the page went away. Where nothing is drawn there is no page to run it in.
    virtual Unit evaluate_script(const std::shared_ptr<Window>& window, std::string script,
                                 std::function<void(std::optional<std::string>)> done);
};

// The loop of a process that draws nothing.
std::unique_ptr<FrontEnd> make_headless_front_end();

}  // namespace mivora::host
