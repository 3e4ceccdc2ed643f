/*
 * Runs the desktop host: it ties together windows, the loopback bridge, plug-ins, events and a
 * queue of tasks for the main thread. AppBuilder::build puts an App together, adds the host's own
 * plug-ins, chooses a front end, starts the bridge, creates the configured windows and runs the
 * set-up hooks. Window methods first change their own state under their mutex. They then forward
 * the change through App::apply_to_front_end, which moves the work onto the main thread with
 * run_on_main. The bridge reaches the App through deliver_invocation, deliver_page_emit and
 * attach_session/detach_session. run() drains the queued tasks until exit(), and Responder makes
 * sure each call is answered exactly once.
 */
#include "host/app.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/random.hpp"
#include "host/bridge.hpp"
#include "host/dialog_plugin.hpp"
#include "host/opener_plugin.hpp"
#include "host/window_plugin.hpp"

namespace mivora::host {

// ---- Responder -----------------------------------------------------------------------------------

std::string unanswered_call_text(std::string_view command) {
    // The destructor of Responder uses this text when nothing answered; for the command "load" it
    // gives "command load ended without an answer".
    return fmt::format("command {} ended without an answer", command);
}

// An unanswered responder rejects as it is destroyed, so the sink is always called. reject goes
// through claim(), so an answer racing in from another thread still yields a single sink call.
Responder::~Responder() {
    if (!answered_.load()) reject(json(unanswered_call_text(command_)));
}

// exchange returns the previous flag, so only the first caller gets true and every later caller
// gets false; this is what limits the sink to at most one call.
bool Responder::claim() { return !answered_.exchange(true); }

void Responder::resolve_json(std::string json_text) {
    // The third sink argument says whether the body is binary: false here for JSON text, true in
    // resolve_bytes.
    if (claim()) sink_(true, std::move(json_text), false);
}

void Responder::resolve_bytes(std::string bytes) {
    if (claim()) sink_(true, std::move(bytes), true);
}

void Responder::reject(const json& error) {
    // The error is written out as JSON text before it reaches the sink, like the body of a
    // successful answer.
    if (claim()) sink_(false, to_json_text(error), false);
}

// ---- Window --------------------------------------------------------------------------------------

Window::Window(App& app, WindowConfig config, std::string credential)
    : app_(app), config_(std::move(config)), credential_(std::move(credential)) {
    // The live state starts from the configuration; minimized_ keeps its default of false.
    title_ = config_.title;
    visible_ = config_.visible;
    maximized_ = config_.maximized;
    // Focus needs all three flags. A window with visible=false and focused=true starts unfocused,
    // and so does one that is not focusable.
    focused_ = config_.visible && config_.focused && config_.focusable;
}

std::string Window::url() const {
    // An empty page falls back to index.html.
    std::string page = config_.page.empty() ? "index.html" : config_.page;
    return fmt::format("http://127.0.0.1:{}/{}#w={}", app_.bridge_port(), page, credential_);
}

// These getters lock because App's report_* methods and Window methods write the same fields,
// possibly from other threads.
std::string Window::title() const {
    std::lock_guard lock(mutex_);
    return title_;
}
bool Window::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
bool Window::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}
bool Window::is_maximized() const {
    std::lock_guard lock(mutex_);
    return maximized_;
}
bool Window::is_focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

namespace {
// Every Window operation on a destroyed window fails with this message, which names the label.
std::unexpected<std::string> destroyed_error(const std::string& label) {
    return fail(fmt::format("window {} was destroyed", label));
}
}  // namespace

// State is recorded under the lock, but the lock is released before the front end is called.
// Headless, a window that becomes visible may have its address printed here.
Unit Window::show() {
    if (destroyed_) return destroyed_error(label());
    {
        std::lock_guard lock(mutex_);
        visible_ = true;
    }
    app_.apply_to_front_end(shared_from_this(), WindowOp::Show);
    app_.announce_if_headless(shared_from_this());
    return {};
}

// Hiding also clears focus, but no Unfocused event is fired for it.
Unit Window::hide() {
    if (destroyed_) return destroyed_error(label());
    {
        std::lock_guard lock(mutex_);
        visible_ = false;
        focused_ = false;
    }
    app_.apply_to_front_end(shared_from_this(), WindowOp::Hide);
    return {};
}

Unit Window::focus() {
    if (destroyed_) return destroyed_error(label());
    // On a window that is not focusable, focus() does nothing and still reports success.
    if (!config_.focusable) return {};
    app_.apply_to_front_end(shared_from_this(), WindowOp::Focus);
    // Headless there is no window manager to report focus: the host records it itself.
    if (app_.front_end().headless()) app_.report_focus_changed(label(), true);
    return {};
}

Unit Window::minimize() {
    if (destroyed_) return destroyed_error(label());
    {
        std::lock_guard lock(mutex_);
        minimized_ = true;
    }
    app_.apply_to_front_end(shared_from_this(), WindowOp::Minimize);
    // Headless, minimizing reports a loss of focus, which fires Unfocused if the window had focus.
    if (app_.front_end().headless()) app_.report_focus_changed(label(), false);
    return {};
}

Unit Window::unminimize() {
    if (destroyed_) return destroyed_error(label());
    {
        std::lock_guard lock(mutex_);
        minimized_ = false;
    }
    app_.apply_to_front_end(shared_from_this(), WindowOp::Unminimize);
    return {};
}

Unit Window::maximize() {
    if (destroyed_) return destroyed_error(label());
    // With a desktop front end, maximized_ changes only through report_window_state.
    if (app_.front_end().headless()) {
        std::lock_guard lock(mutex_);
        maximized_ = true;
    }
    app_.apply_to_front_end(shared_from_this(), WindowOp::Maximize);
    return {};
}

Unit Window::unmaximize() {
    if (destroyed_) return destroyed_error(label());
    if (app_.front_end().headless()) {
        std::lock_guard lock(mutex_);
        maximized_ = false;
    }
    app_.apply_to_front_end(shared_from_this(), WindowOp::Unmaximize);
    return {};
}

// The choice rests on the recorded state, so with a desktop front end it follows what the window
// system last reported.
Unit Window::toggle_maximize() { return is_maximized() ? unmaximize() : maximize(); }

Unit Window::start_dragging() {
    if (destroyed_) return destroyed_error(label());
    app_.apply_to_front_end(shared_from_this(), WindowOp::StartDragging);
    return {};
}

Unit Window::set_title(std::string title) {
    if (destroyed_) return destroyed_error(label());
    {
        std::lock_guard lock(mutex_);
        title_ = std::move(title);
    }
    app_.apply_to_front_end(shared_from_this(), WindowOp::SetTitle);
    return {};
}

// The handler gets a pointer to the prevent flag. If it sets the flag, the window stays open and
// close() still reports success.
Unit Window::close() {
    if (destroyed_) return destroyed_error(label());
    bool prevent = false;
    app_.window_event(WindowEventKind::CloseRequested, shared_from_this(), &prevent);
    if (prevent) return {};
    return destroy();
}

Unit Window::destroy() {
    // exchange makes destroy run only once; later calls succeed and do nothing. Marking the window
    // first makes any concurrent Window method fail.
    if (destroyed_.exchange(true)) return {};
    // This reference keeps the window alive through the Destroyed event, after remove_window has
    // dropped it from windows_.
    auto self = shared_from_this();
    app_.apply_to_front_end(self, WindowOp::Destroy);
    // Removing the window also closes its socket and queues the socket-detached handlers.
    app_.remove_window(label());
    app_.window_event(WindowEventKind::Destroyed, self);
    return {};
}

// ---- AppBuilder ----------------------------------------------------------------------------------

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}

// Each of these setters replaces the previous handler and returns the builder so calls can be
// chained.
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    window_handler_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::front_end(std::unique_ptr<FrontEnd> front_end) {
    front_end_ = std::move(front_end);
    return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppConfig config) {
    // App's constructor is private, so it is reached through new here, as a friend.
    std::unique_ptr<App> app(new App(std::move(config)));
    // Each closure registered by manage() puts its object into the new app's registry.
    for (auto& add : state_) add(app->state_);
    app->window_handler_ = std::move(window_handler_);
    app->invoke_handler_ = std::move(invoke_handler_);
    app->plugins_ = std::move(plugins_);
    // The host's own window controls, dialogs and opener, unless the application brings its own of
    // that name.
    using MakePlugin = std::unique_ptr<Plugin> (*)();
    // The host's plug-ins go after the application's, so their set-up hooks run later. A host
    // plug-in is skipped when an application plug-in already uses its name.
    for (MakePlugin make : {MakePlugin(make_window_plugin), MakePlugin(make_dialog_plugin),
                            static_cast<MakePlugin>(make_opener_plugin)}) {
        auto own = make();
        const bool taken = std::any_of(app->plugins_.begin(), app->plugins_.end(),
                                       [&](const auto& p) { return p->name() == own->name(); });
        if (!taken) app->plugins_.push_back(std::move(own));
    }
    // When no front end is given, the app runs headless.
    app->front_end_ = front_end_ ? std::move(front_end_) : make_headless_front_end();
    // The app stays headless only if both the configuration and the front end say so. A desktop
    // front end turns headless off, and so does headless=false with the headless front end.
    app->config_.headless = app->config_.headless && app->front_end_->headless();

    // The bridge starts before any window exists, so window URLs carry the real port.
    auto bridge = Bridge::start(*app, app->config_.bridge_port);
    if (!bridge) return fail(bridge.error());
    app->bridge_ = std::move(*bridge);

    // The first window that fails aborts the build. The unique_ptr then destroys the App, and its
    // destructor stops the bridge.
    for (const auto& window : app->config_.windows) {
        auto created = app->create_window(window);
        if (!created) return fail(created.error());
    }
    for (auto& p : app->plugins_) {
        auto ok = p->setup(*app);
        // The first plug-in whose set-up fails aborts the build, and its name goes into the error.
        if (!ok) return fail(fmt::format("plug-in {} failed to initialise: {}", p->name(), ok.error()));
    }
    if (setup_) {
        auto ok = setup_(*app);
        if (!ok) return fail(ok.error());
    }
    // Headless, the main window's address is the first line printed; other visible windows follow.
    app->started_ = true;
    // started_ was false while the windows were created above, so nothing was printed yet. The
    // main window prints first, and announced_ keeps the loop below from printing it again.
    if (auto main = app->get_window("main")) app->announce_if_headless(main);
    for (auto& w : app->windows()) app->announce_if_headless(w);
    return app;
}

// ---- App -----------------------------------------------------------------------------------------

App::App(AppConfig config) : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {}

App::~App() {
    if (bridge_) bridge_->stop();
}

// Reads 0 until the bridge has started.
std::uint16_t App::bridge_port() const { return bridge_ ? bridge_->port() : 0; }

std::string App::origin() const { return fmt::format("http://127.0.0.1:{}", bridge_port()); }

// Registering the window first reserves its label. On the main thread a front-end failure removes
// it again and returns the error. From another thread the window is returned at once; a later
// failure only prints to stderr and destroys the window.
Result<std::shared_ptr<Window>> App::create_window(WindowConfig config) {
    auto created = add_window(std::move(config));
    if (!created) return created;
    std::shared_ptr<Window> window = *created;
    if (on_main_thread()) {
        if (auto shown = front_end_->create_window(*this, window); !shown) {
            remove_window(window->label());
            return fail(shown.error());
        }
    } else {
        run_on_main([this, window] {
            if (auto shown = front_end_->create_window(*this, window); !shown) {
                std::fprintf(stderr, "Failed to create window %s: %s\n", window->label().c_str(), shown.error().c_str());
                (void)window->destroy();
            }
        });
    }
    announce_if_headless(window);
    return window;
}

// A headless front end receives no operations. From another thread the operation is queued, and
// the captured shared_ptr keeps the window alive until it runs.
void App::apply_to_front_end(const std::shared_ptr<Window>& window, WindowOp op) {
    if (!front_end_ || front_end_->headless()) return;
    if (on_main_thread())
        front_end_->window_changed(*this, window, op);
    else
        run_on_main([this, window, op] { front_end_->window_changed(*this, window, op); });
}

void App::report_close_requested(const std::string& label) {
    // This goes through close(), so the window-event handler can still prevent it.
    if (auto window = get_window(label)) (void)window->close();
}

// Gaining focus first clears it on every other window, firing Unfocused for each one that had it.
// Events fire only on a real change: if A has focus and B gains it, the result is Unfocused(A)
// then Focused(B). Events are sent after the mutex is released.
void App::report_focus_changed(const std::string& label, bool focused) {
    auto window = get_window(label);
    if (!window) return;
    if (focused) {
        for (auto& other : windows()) {
            if (other == window) continue;
            bool was;
            {
                std::lock_guard lock(other->mutex_);
                was = other->focused_;
                other->focused_ = false;
            }
            if (was) window_event(WindowEventKind::Unfocused, other);
        }
    }
    bool changed;
    {
        std::lock_guard lock(window->mutex_);
        changed = window->focused_ != focused;
        window->focused_ = focused;
    }
    if (changed) window_event(focused ? WindowEventKind::Focused : WindowEventKind::Unfocused, window);
}

// Both flags are overwritten as reported, and no event is fired.
void App::report_window_state(const std::string& label, bool maximized, bool minimized) {
    auto window = get_window(label);
    if (!window) return;
    std::lock_guard lock(window->mutex_);
    window->maximized_ = maximized;
    window->minimized_ = minimized;
}

// The duplicate check and the insertion share one lock, so two concurrent creations with the same
// label cannot both succeed. Each window gets a fresh random 128-bit hex credential.
Result<std::shared_ptr<Window>> App::add_window(WindowConfig config) {
    if (config.label.empty()) return fail("a window needs a label");
    std::lock_guard lock(windows_mutex_);
    for (auto& w : windows_)
        if (w->label() == config.label) return fail(fmt::format("a window with label {} already exists", config.label));
    std::shared_ptr<Window> window(new Window(*this, std::move(config), random_hex128()));
    windows_.push_back(window);
    return window;
}

void App::announce_if_headless(const std::shared_ptr<Window>& window) {
    // Nothing is printed before build() sets started_, or when the app is not headless.
    if (!config_.headless || !started_) return;
    // The environment is read once for the whole process. Only the exact value "1" turns the
    // option on.
    static const bool hidden_too = [] {
        const char* asked = std::getenv("MIVORA_ANNOUNCE_HIDDEN_WINDOWS");
        return asked != nullptr && std::string_view(asked) == "1";
    }();
    if (!window->is_visible() && !(hidden_too && window->config().runs_hidden)) return;
    // announced_ limits each window to a single line, however many times it becomes visible.
    if (window->announced_.exchange(true)) return;
    // One lock shared by all windows keeps concurrent announcements from interleaving within a
    // line.
    static std::mutex print_mutex;
    std::lock_guard lock(print_mutex);
    if (window->label() == "main")
        std::fprintf(stdout, "%s\n", window->url().c_str());
    else
        std::fprintf(stdout, "window %s %s\n", window->label().c_str(), window->url().c_str());
    // Flushing right away lets a process reading standard output see each address as soon as it is
    // printed.
    std::fflush(stdout);
}

std::shared_ptr<Window> App::get_window(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    for (auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

// Returns a copy, so callers can iterate without holding windows_mutex_.
std::vector<std::shared_ptr<Window>> App::windows() const {
    std::lock_guard lock(windows_mutex_);
    return windows_;
}

// An empty credential never matches. CRYPTO_memcmp's running time does not depend on where the
// bytes differ, and the loop goes over every window without stopping early.
std::shared_ptr<Window> App::window_for_credential(const std::string& credential) const {
    if (credential.empty()) return nullptr;
    std::lock_guard lock(windows_mutex_);
    std::shared_ptr<Window> found;
    for (auto& w : windows_) {
        const std::string& secret = w->credential();
        if (secret.size() == credential.size() && CRYPTO_memcmp(secret.data(), credential.data(), secret.size()) == 0)
            found = w;
    }
    return found;
}

// The lookup and erasure happen under the lock, but the socket is closed only after the lock is
// released. Detached handlers are queued only when a live session was attached.
void App::remove_window(const std::string& label) {
    std::shared_ptr<BridgeSession> session;
    {
        std::lock_guard lock(windows_mutex_);
        std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
        if (auto it = sessions_.find(label); it != sessions_.end()) {
            session = it->second.lock();
            sessions_.erase(it);
            if (session) queue_socket_detached(label);
        }
    }
    if (session) session->close(kCloseWindowGone);
}

void App::window_event(WindowEventKind kind, const std::shared_ptr<Window>& window, bool* prevent) {
    // prevent is null except for CloseRequested. With no handler, events are dropped and close()
    // is never prevented.
    if (window_handler_) window_handler_(*this, WindowEvent{kind, window, prevent});
}

void App::attach_session(const std::shared_ptr<Window>& window, const std::shared_ptr<BridgeSession>& session) {
    std::shared_ptr<BridgeSession> previous;
    {
        std::lock_guard lock(windows_mutex_);
        // A socket that connects for a window already destroyed is closed at once and never
        // recorded.
        if (window->is_destroyed()) {
            session->close(kCloseWindowGone);
            return;
        }
        // operator[] creates the slot on the first connection of a label.
        auto& slot = sessions_[window->label()];
        previous = slot.lock();
        slot = session;
    }
    // One live socket per window: a reconnecting page replaces its old socket.
    if (previous && previous != session) previous->close(kCloseReplaced);
}

void App::detach_session(const std::shared_ptr<Window>& window, const BridgeSession* session) {
    std::lock_guard lock(windows_mutex_);
    auto it = sessions_.find(window->label());
    if (it != sessions_.end()) {
        auto current = it->second.lock();
        // The slot is cleared only when it is empty or still holds this session. A newer socket
        // that already took the window over keeps its slot, and no detached handlers run.
        if (!current || current.get() == session) {
            sessions_.erase(it);
            // Queued while the lock is held, so a socket that takes the window over later has its
            // calls run after the handlers.
            queue_socket_detached(window->label());
        }
    }
    // A page that went away answers none of what it was asked to evaluate.
    drop_page_evaluations(session);
}

Unit App::evaluate_script(const std::shared_ptr<Window>& window, std::string script,
                          std::function<void(std::optional<std::string>)> done) {
    // With a desktop front end, the front end handles the whole request.
    if (!front_end_->headless()) return front_end_->evaluate_script(window, std::move(script), std::move(done));
    auto session = session_of(window->label());
    if (!session) return fail(fmt::format("no page is connected to the window {}", window->label()));
    // The random token names both the module and the answer, so one page cannot guess another
    // evaluation.
    std::string token = random_hex128();
    {
        std::lock_guard lock(evaluations_mutex_);
        // Wrapping turns the script into a module's default export: "document.title" becomes
        // "export default (\ndocument.title\n);\n". This is why the script must be a single
        // expression.
        evaluations_[token] = PageEvaluation{window->label(), session.get(), "export default (\n" + script + "\n);\n", std::move(done)};
    }
    session->send_text(fmt::format(R"({{"t":"eval","id":"{}"}})", token));
    return {};
}

// The module is handed out once; a second fetch of the same token gets none. The entry itself
// stays until the page answers or its socket goes away.
std::optional<std::string> App::take_page_script(const std::string& token) {
    std::lock_guard lock(evaluations_mutex_);
    auto it = evaluations_.find(token);
    if (it == evaluations_.end() || !it->second.module) return std::nullopt;
    auto module = std::move(*it->second.module);
    it->second.module.reset();
    return module;
}

void App::deliver_page_evaluation(const std::shared_ptr<Window>& window, const std::string& token,
                                  std::optional<std::string> value) {
    std::function<void(std::optional<std::string>)> done;
    {
        std::lock_guard lock(evaluations_mutex_);
        auto it = evaluations_.find(token);
        // An unknown token, or an answer from a window other than the one asked, is ignored.
        if (it == evaluations_.end() || it->second.label != window->label()) return;
        done = std::move(it->second.done);
        evaluations_.erase(it);
    }
    // The callback is taken out and its entry erased under the lock, then the callback runs on the
    // main thread.
    run_on_main([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
}

// Only the session pointer is compared, never dereferenced. All the callbacks collected here run
// together in one main-thread task, each with none.
void App::drop_page_evaluations(const BridgeSession* session) {
    std::vector<std::function<void(std::optional<std::string>)>> dropped;
    {
        std::lock_guard lock(evaluations_mutex_);
        for (auto it = evaluations_.begin(); it != evaluations_.end();) {
            if (it->second.session != session) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second.done));
            it = evaluations_.erase(it);
        }
    }
    if (dropped.empty()) return;
    run_on_main([dropped = std::move(dropped)] {
        for (const auto& done : dropped) done(std::nullopt);
    });
}

// Handlers accumulate and cannot be removed.
void App::on_socket_detached(SocketDetachedHandler handler) {
    std::lock_guard lock(detached_mutex_);
    detached_handlers_.push_back(std::move(handler));
}

// The handler list is copied when the event is queued, so a handler registered later does not run
// for it. The handlers run in registration order, in one task.
void App::queue_socket_detached(const std::string& label) {
    std::vector<SocketDetachedHandler> handlers;
    {
        std::lock_guard lock(detached_mutex_);
        handlers = detached_handlers_;
    }
    if (handlers.empty()) return;
    run_on_main([this, label, handlers = std::move(handlers)] {
        for (const auto& handler : handlers) handler(*this, label);
    });
}

std::shared_ptr<BridgeSession> App::session_of(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = sessions_.find(label);
    // An expired weak pointer gives null, the same as no entry.
    return it == sessions_.end() ? nullptr : it->second.lock();
}

namespace {
std::string event_frame(const std::string& event, const json& payload) {
    // The event name is written as a JSON string, so it is escaped. For example "ready" with
    // payload {"a":1} gives {"t":"event","event":"ready","payload":{"a":1}}.
    return fmt::format(R"({{"t":"event","event":{},"payload":{}}})", to_json_text(json(event)), to_json_text(payload));
}
}  // namespace

// Targets are collected under the lock and sent to outside it. Back-end listeners get an empty
// source label.
Unit App::emit(const std::string& event, const json& payload) {
    const std::string frame = event_frame(event, payload);
    std::vector<std::shared_ptr<BridgeSession>> targets;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, weak] : sessions_)
            if (auto s = weak.lock(); s && s->listens_to(event)) targets.push_back(std::move(s));
    }
    for (auto& s : targets) s->send_text(frame);
    notify_listeners(event, payload, "");
    return {};
}

Unit App::emit_to(const std::string& label, const std::string& event, const json& payload) {
    // Only the page is told, not back-end listeners. No socket, or a page that does not listen,
    // still counts as success.
    if (auto s = session_of(label); s && s->listens_to(event)) s->send_text(event_frame(event, payload));
    return {};
}

Unit App::post_web_message(const std::string& label, const json& message) {
    return post_web_message_text(label, to_json_text(message));
}

// Fails only for an unknown label; a window with no connected page succeeds and nothing is sent.
Unit App::post_web_message_text(const std::string& label, std::string_view message_json) {
    if (!get_window(label)) return fail(fmt::format("no window with label {}", label));
    if (auto s = session_of(label)) {
        constexpr std::string_view head = R"({"t":"message","payload":)";
        std::string frame;
        frame.reserve(head.size() + message_json.size() + 1);
        // message_json is spliced in unchanged, giving for example
        // {"t":"message","payload":{"x":1}}. The reserve leaves one extra byte for the closing
        // brace.
        frame.append(head).append(message_json).push_back('}');
        s->send_text(std::move(frame));
    }
    return {};
}

Unit App::post_web_message_bytes(const std::string& label, const json& header, std::string bytes) {
    if (!get_window(label)) return fail(fmt::format("no window with label {}", label));
    // "t" leads, as in every frame; the header's own members follow.
    json h = json{{"t", "message"}};
    h.update(header);
    // This is set again after the merge, so a "t" inside the header cannot change the frame type.
    h["t"] = "message";
    if (auto s = session_of(label)) s->send_binary(make_binary_frame(to_json_text(h), bytes));
    return {};
}

std::uint64_t App::listen(const std::string& event, EventListener listener) {
    std::lock_guard lock(listeners_mutex_);
    // Ids start at 1 and only grow, so an id is never reused. unlisten with an unknown id does
    // nothing.
    const auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(event, std::move(listener)));
    return id;
}

void App::unlisten(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

// Matching listeners are copied and then called without the lock held. A listener may therefore
// call listen or unlisten, which would otherwise deadlock on the non-recursive mutex.
void App::notify_listeners(const std::string& event, const json& payload, const std::string& source) {
    std::vector<EventListener> matched;
    {
        std::lock_guard lock(listeners_mutex_);
        for (auto& [id, entry] : listeners_)
            if (entry.first == event) matched.push_back(entry.second);
    }
    for (auto& l : matched) l(payload, source);
}

void App::deliver_page_emit(const std::shared_ptr<Window>& source, const std::string& event,
                            const std::optional<std::string>& target, const json& payload) {
    // A targeted emit reaches only that window's page. Back-end listeners hear every emit either
    // way, with the sending window's label as source.
    if (target) {
        emit_to(*target, event, payload);
        notify_listeners(event, payload, source->label());
    } else {
        const std::string frame = event_frame(event, payload);
        std::vector<std::shared_ptr<BridgeSession>> targets;
        {
            std::lock_guard lock(windows_mutex_);
            for (auto& [label, weak] : sessions_)
                if (auto s = weak.lock(); s && s->listens_to(event)) targets.push_back(std::move(s));
        }
        for (auto& s : targets) s->send_text(frame);
        notify_listeners(event, payload, source->label());
    }
}

void App::deliver_invocation(Invocation invocation) {
    // Calls are handed to the dispatcher on the main thread, one after another.
    auto shared = std::make_shared<Invocation>(std::move(invocation));
    // The invocation is moved into a shared_ptr that the queued task captures; every call is then
    // dispatched in queue order on the main thread.
    run_on_main([this, shared] {
        Invocation& inv = *shared;
        // "plugin:" calls are host operations: checked against the access control and answered by
        // the plug-in they name, never by the dispatcher.
        if (inv.command.starts_with(kPluginCommandPrefix)) {
            const std::string label = inv.window ? inv.window->label() : std::string();
            // A denied call is rejected with the access control's own message. A call with no
            // window is checked with an empty label.
            if (auto admitted = admit_shell_operation(config_.access_control.get(), inv.command, label); !admitted) {
                if (inv.responder) inv.responder->reject(json(admitted.error()));
                return;
            }
            // The call goes to the first plug-in with the named module whose invoke returns true.
            // An unparsable command, or one no plug-in accepts, is answered with "not found".
            const auto name = parse_shell_operation(inv.command);
            for (auto& p : plugins_)
                if (name && p->name() == name->module && p->invoke(name->operation, inv)) return;
            if (inv.responder) inv.responder->reject(json(fmt::format("Command {} not found", inv.command)));
            return;
        }
        // Other commands go to the dispatcher. With no dispatcher or a false return the call is
        // rejected, unless it has no responder, in which case nothing answers.
        const bool matched = invoke_handler_ && invoke_handler_(inv);
        if (!matched && inv.responder) inv.responder->reject(json(fmt::format("Command {} not found", inv.command)));
    });
}

void App::run_on_main(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(task));
    }
    // The wake makes the front end's loop drain the queue. Tasks queued before a front end exists
    // simply wait.
    if (front_end_) front_end_->wake();
}

// Compares against the thread recorded at construction, which run() replaces with its caller.
bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Tasks are taken one at a time and run outside the lock, so a task can queue more tasks. Once
// exiting_ is set, whatever remains stays unrun.
void App::drain_main_queue() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue_mutex_);
            if (exiting_ || queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

// The first exit() sets the code, and later calls are ignored. Only the main thread calls quit
// directly; other threads set the flag and wake the loop, whose callback then quits.
void App::exit(int code) {
    {
        std::lock_guard lock(queue_mutex_);
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
    }
    // The loop ends on its own thread.
    if (on_main_thread())
        front_end_->quit();
    else {
        std::lock_guard lock(queue_mutex_);
        quit_requested_ = true;
        front_end_->wake();
    }
}

int App::run(RunEventHandler handler) {
    // The thread that calls run() becomes the main thread from here on.
    main_thread_ = std::this_thread::get_id();
    if (handler) handler(*this, RunEvent{RunEventKind::Ready});
    bool already_exiting;
    {
        std::lock_guard lock(queue_mutex_);
        already_exiting = exiting_;
    }
    // An exit() made during the Ready handler skips the loop entirely.
    if (!already_exiting) {
        // Each time the front end runs this callback, a pending quit request ends the loop before
        // any queued task runs.
        front_end_->run([this] {
            bool quit;
            {
                std::lock_guard lock(queue_mutex_);
                quit = quit_requested_;
            }
            if (quit) {
                front_end_->quit();
                return;
            }
            drain_main_queue();
        });
    }
    int code;
    {
        std::lock_guard lock(queue_mutex_);
        code = exit_code_;
    }
    // The Exit event sees the final exit code, and the bridge stops only after it.
    if (handler) handler(*this, RunEvent{RunEventKind::Exit, code});
    if (bridge_) bridge_->stop();
    return code;
}

}  // namespace mivora::host
