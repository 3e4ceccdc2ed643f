#pragma once
// The desktop host: plug-ins, shared state by type, windows by label, events, web messages and the
// main-thread event loop. Pages reach it only through the loopback bridge (bridge.hpp).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "host/asset_server.hpp"
#include "host/capabilities.hpp"
#include "host/front_end.hpp"
#include "host/state_registry.hpp"

namespace mivora::host {

class App;
class Bridge;
class BridgeSession;

struct WindowConfig {
    std::string label;
    std::string page = "index.html";  // relative to the embedded interface, query included
    std::string title = "Mivora";
    double width = 1280;
    double height = 800;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool center = false;
    bool ignore_cursor_events = false;  // click-through
    bool shadow = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool file_drops = true;     // files dropped from outside are reported as drop events with their paths
    bool zoom_hotkeys = false;  // the web view's own zoom keys
    // A hidden window whose page does its work all along (the voice worker). Headless, with
    // MIVORA_ANNOUNCE_HIDDEN_WINDOWS=1 in the environment, it is announced at start like a shown
    // window, so that a browser can run its page; without it nothing runs that page headless.
    bool runs_hidden = false;
};

class Window : public std::enable_shared_from_this<Window> {
public:
    const std::string& label() const { return config_.label; }
    const std::string& credential() const { return credential_; }
    const WindowConfig& config() const { return config_; }
    // The address a web view (or a browser) loads for this window, credential included.
    std::string url() const;

    std::string title() const;
    bool is_visible() const;
    bool is_minimized() const;
    bool is_maximized() const;
    bool is_focused() const;
    bool is_destroyed() const { return destroyed_.load(); }

    Unit show();
    Unit hide();
    Unit focus();
    Unit minimize();
    Unit unminimize();
    // With a desktop, the maximised state is what the window system reports back; headless it is
    // recorded at once.
    Unit maximize();
    Unit unmaximize();
    Unit toggle_maximize();
    // Lets the user move the window with the pointer (the primary button being held); nothing
    // happens headless.
    Unit start_dragging();
    Unit set_title(std::string title);
    // Asks to close, as the native close button does: the window-event handler sees
    // CloseRequested and may prevent it.
    Unit close();
    // Destroys at once, without asking.
    Unit destroy();

private:
    friend class App;
    Window(App& app, WindowConfig config, std::string credential);

    App& app_;
    WindowConfig config_;
    std::string credential_;
    mutable std::mutex mutex_;
    std::string title_;
    bool visible_ = false;
    bool minimized_ = false;
    bool maximized_ = false;
    bool focused_ = false;
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> announced_{false};
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
    WindowEventKind kind;
    std::shared_ptr<Window> window;
    // For CloseRequested: set to keep the window open.
    bool* prevent_close = nullptr;
};

enum class RunEventKind { Ready, Exit };

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;
};

// Answers one IPC call exactly once; a responder dropped unanswered answers with an error, so no call
// is ever left hanging.
// The answer of a call whose every holder let go unanswered.
std::string unanswered_call_text(std::string_view command);

class Responder {
public:
    using Sink = std::function<void(bool ok, std::string body, bool binary)>;
    explicit Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    const std::string& command() const { return command_; }
    // Success with a JSON text.
    void resolve_json(std::string json_text);
    // Success with a raw binary body.
    void resolve_bytes(std::string bytes);
    // Failure with a JSON value (a JSON string for almost every command).
    void reject(const json& error);
    bool answered() const { return answered_.load(); }

private:
    bool claim();
    std::string command_;
    Sink sink_;
    std::atomic<bool> answered_{false};
};

struct Invocation {
    std::string command;
    json payload;               // the JSON payload (null when none was given)
    std::optional<std::string> bytes_payload;  // set when the call used a raw-bytes payload
    std::shared_ptr<Window> window;            // the window named by the caller's credential
    App* app = nullptr;
    std::shared_ptr<Responder> responder;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual Unit setup(App&) { return {}; }
    // A page's call "plugin:<name>|<command>", already admitted by the access control; false when
    // the plug-in has no such command.
    virtual bool invoke(std::string_view /*command*/, Invocation&) { return false; }
};

using WindowEventHandler = std::function<void(App&, const WindowEvent&)>;
// Returns false when no command has the invocation's name; the host then answers
// "Command {name} not found".
using InvokeHandler = std::function<bool(Invocation&)>;
using SetupHook = std::function<Unit(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using EventListener = std::function<void(const json& payload, const std::string& source_label)>;
// A window's page lost its bridge socket (reload, crash, closed tab) and no other socket took the
// window over; runs on the main thread, ordered before any call of a later socket of that window.
using SocketDetachedHandler = std::function<void(App&, const std::string& label)>;

struct AppConfig {
    std::string identifier = "com.mivora.desktop";
    std::string product_name = "Mivora";
    std::string version;
    std::vector<WindowConfig> windows;
    // The pages' base content security policy; none: pages carry no policy.
    std::optional<std::string> content_security_policy = std::string(kAppContentSecurityPolicy);
    // Which host operations each window's page may use; null admits none.
    std::shared_ptr<const ShellAccessControl> access_control = application_access_control();
    // 0 takes a free port; otherwise the preferred port, with a free one when it is taken.
    std::uint16_t bridge_port = 0;
    bool headless = true;
};

class AppBuilder {
public:
    AppBuilder& plugin(std::unique_ptr<Plugin> p);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> object) {
        state_.push_back([object](StateRegistry& r) { r.manage<T>(object); });
        return *this;
    }
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& invoke_handler(InvokeHandler handler);
    AppBuilder& setup(SetupHook hook);
    // The desktop front end; without one the shell runs headless.
    AppBuilder& front_end(std::unique_ptr<FrontEnd> front_end);

    // Creates the configured windows, starts the bridge, runs the plug-ins' set-up hooks in
    // registration order and then the set-up hook.
    Result<std::unique_ptr<App>> build(AppConfig config);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::function<void(StateRegistry&)>> state_;
    WindowEventHandler window_handler_;
    InvokeHandler invoke_handler_;
    SetupHook setup_;
    std::unique_ptr<FrontEnd> front_end_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppConfig& config() const { return config_; }
    StateRegistry& state() { return state_; }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return state_.try_get<T>();
    }

    Result<std::shared_ptr<Window>> create_window(WindowConfig config);
    std::shared_ptr<Window> get_window(const std::string& label) const;
    // In creation order.
    std::vector<std::shared_ptr<Window>> windows() const;
    std::shared_ptr<Window> window_for_credential(const std::string& credential) const;

    // Events to every window that listens, and to back-end listeners.
    Unit emit(const std::string& event, const json& payload);
    // Events to one window label only.
    Unit emit_to(const std::string& label, const std::string& event, const json& payload);
    // A web message to one window (the terminal output channel).
    Unit post_web_message(const std::string& label, const json& message);
    // The same with the message already written as JSON text.
    Unit post_web_message_text(const std::string& label, std::string_view message_json);
    Unit post_web_message_bytes(const std::string& label, const json& header, std::string bytes);
    // Called whenever a window's live socket goes away (see SocketDetachedHandler); from any thread.
    void on_socket_detached(SocketDetachedHandler handler);

    // On the main thread: evaluates `script` in the window's page and calls `done` once, on the main
    // thread, with the JSON text of its value, or none when the script threw or the page went away.
    // With a desktop the front end's web view evaluates it. Where nothing is drawn the page's socket
    // does: the page is sent {"t":"eval","id":TOKEN}, imports the script as the one-time module
    // "/page-eval/TOKEN.js" of the bridge's own origin (so that the page's policy, which never lets
    // script text be evaluated, still holds) and answers with {"t":"evalResult","id":TOKEN,"value":…};
    // there the script must be a single expression. Fails when the window has no page connected.
    Unit evaluate_script(const std::shared_ptr<Window>& window, std::string script,
                         std::function<void(std::optional<std::string>)> done);

    // Back-end listeners for events that pages emit (and for emit itself).
    std::uint64_t listen(const std::string& event, EventListener listener);
    void unlisten(std::uint64_t id);

    // The main-thread queue.
    void run_on_main(std::function<void()> task);
    bool on_main_thread() const;
    // Runs the event loop until exit(); returns the exit code.
    int run(RunEventHandler handler);
    void exit(int code);

    std::uint16_t bridge_port() const;
    std::string origin() const;

    // Called by a desktop front end when the user acts on a native window.
    void report_close_requested(const std::string& label);
    void report_focus_changed(const std::string& label, bool focused);
    void report_window_state(const std::string& label, bool maximized, bool minimized);
    FrontEnd& front_end() { return *front_end_; }

    // Called by the bridge.
    void deliver_invocation(Invocation invocation);
    void deliver_page_emit(const std::shared_ptr<Window>& source, const std::string& event,
                           const std::optional<std::string>& target, const json& payload);
    void attach_session(const std::shared_ptr<Window>& window, const std::shared_ptr<BridgeSession>& session);
    void detach_session(const std::shared_ptr<Window>& window, const BridgeSession* session);
    // The module text of a pending evaluation, handed out once (none for an unknown token).
    std::optional<std::string> take_page_script(const std::string& token);
    // A page's answer to an evaluation; ignored unless `window` is the one it was sent to.
    void deliver_page_evaluation(const std::shared_ptr<Window>& window, const std::string& token,
                                 std::optional<std::string> value);

private:
    friend class AppBuilder;
    friend class Window;
    explicit App(AppConfig config);
    void window_event(WindowEventKind kind, const std::shared_ptr<Window>& window, bool* prevent = nullptr);
    // Headless, a window that becomes visible has its address printed on standard output: the main
    // window's alone on the first line, every later one as "window <label> <address>" (and a
    // hidden one that runs hidden, when asked: see WindowConfig::runs_hidden).
    void announce_if_headless(const std::shared_ptr<Window>& window);
    Result<std::shared_ptr<Window>> add_window(WindowConfig config);
    bool started_ = false;
    void remove_window(const std::string& label);
    std::shared_ptr<BridgeSession> session_of(const std::string& label) const;
    void notify_listeners(const std::string& event, const json& payload, const std::string& source);

    AppConfig config_;
    StateRegistry state_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<FrontEnd> front_end_;
    void apply_to_front_end(const std::shared_ptr<Window>& window, WindowOp op);
    WindowEventHandler window_handler_;
    InvokeHandler invoke_handler_;
    std::vector<std::unique_ptr<Plugin>> plugins_;

    mutable std::mutex windows_mutex_;
    std::vector<std::shared_ptr<Window>> windows_;
    std::map<std::string, std::weak_ptr<BridgeSession>> sessions_;
    // Queues the socket-detached handlers for `label`; the caller holds windows_mutex_.
    void queue_socket_detached(const std::string& label);
    std::mutex detached_mutex_;
    std::vector<SocketDetachedHandler> detached_handlers_;

    struct PageEvaluation {
        std::string label;
        const BridgeSession* session;       // the socket it was sent over
        std::optional<std::string> module;  // cleared once the page fetched it
        std::function<void(std::optional<std::string>)> done;
    };
    std::mutex evaluations_mutex_;
    std::map<std::string, PageEvaluation> evaluations_;
    // Answers every evaluation sent over `session` with none (the socket went away).
    void drop_page_evaluations(const BridgeSession* session);

    std::mutex listeners_mutex_;
    std::uint64_t next_listener_ = 1;
    std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners_;

    void drain_main_queue();
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    bool exiting_ = false;
    bool quit_requested_ = false;
    int exit_code_ = 0;
    std::atomic<std::thread::id> main_thread_;
};

}  // namespace mivora::host
