/*
 * Delivers recognised text to the foreground window in one of two ways. When that window is one of
 * the application's own workspace windows, and its page has the same non-opaque origin as the
 * caller's page, a script run in that page pastes the text. Otherwise, or when the page answers
 * false, the text is typed as key strokes. The shell from app_focused_input_shell reaches the
 * application only on its main thread and blocks the worker until each step is done. The
 * foreground window read first is read again just before typing, and typing is refused if it
 * changed.
 */
#include "features/voice/focused_input.hpp"

#include <fmt/format.h>

#include <cctype>
#include <future>
#include <variant>

#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "core/project_paths.hpp"

namespace mivora {
namespace {

// ASCII-only lower case, byte by byte: bytes above 127 pass through unchanged, so a UTF-8 host
// name keeps its non-ASCII letters as written.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A JSON string literal is also a valid JavaScript expression. The replace handler turns invalid
// UTF-8 into the replacement character instead of throwing.
std::string js_string(std::string_view text) {
    // ASCII only: no character can end the literal or the line early.
    return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// Runs `task` on the main thread and waits for its outcome.
template <class T>
Result<T> on_main(host::App& app, std::function<Result<T>()> task) {
    // Already on the main thread, the task runs inline; posting it and then waiting on the future
    // would block the very thread that must fulfil it.
    if (app.on_main_thread()) return task();
    // The promise is shared so that the posted closure keeps it alive after this frame only waits
    // on the future.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    app.run_on_main([promise, task = std::move(task)] { promise->set_value(task()); });
    return future.get();
}

}  // namespace

std::string url_origin(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return "null";
    const std::string scheme = lower(url.substr(0, colon));
    static const std::vector<std::pair<std::string, std::string>> special = {
        {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}, {"file", ""}};
    auto known = std::find_if(special.begin(), special.end(), [&](const auto& s) { return s.first == scheme; });
    if (known == special.end() || scheme == "file") return "null";
    std::string_view rest = url.substr(colon + 3);
    // The authority ends at the first path, query or fragment character.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' is used, so everything before it counts as user information.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host(rest), port;
    // A bracketed IPv6 host keeps its brackets; a port is accepted only directly after "]:", and
    // any other text after ']' makes the origin opaque.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return "null";
        host = std::string(rest.substr(0, close + 1));
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return "null";
            port = std::string(rest.substr(close + 2));
        }
    } else if (auto p = rest.rfind(':'); p != std::string_view::npos) {
        host = std::string(rest.substr(0, p));
        port = std::string(rest.substr(p + 1));
    }
    // An empty host, or a port with any non-digit, makes the origin opaque; an empty port
    // ("host:") is allowed and is simply left out.
    if (host.empty()) return "null";
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return "null";
    while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
    std::string out = scheme + "://" + lower(host);
    if (!port.empty() && port != known->second) out += ":" + port;
    return out;
}

// The doubled braces are fmt escapes for the function body's own braces; the origin and text go in
// as literals, and the deadline as a bare integer.
std::string voice_paste_script(std::string_view app_origin, std::string_view text, std::int64_t deadline_ms) {
    return fmt::format(
        "(function (appOrigin, text, deadline) {{"
        " if (Date.now() >= deadline) return null;"
        " if (location.origin !== appOrigin || !document.hasFocus()) return false;"
        " const target = document.activeElement;"
        " if (!(target instanceof HTMLTextAreaElement) || typeof target.mivoraPasteVoiceText !== \"function\") return false;"
        " target.mivoraPasteVoiceText(text);"
        " return true;"
        " }})({}, {}, {})",
        js_string(app_origin), js_string(text), deadline_ms);
}

// Whitespace-only text is refused before any window is looked at.
Unit send_text_to_focused_window(const std::string& text, const std::string& caller_label, FocusedInputShell& shell,
                                 platform::DesktopInput& input) {
    if (trim_unicode_space(text).empty()) return fail(std::string(kNoTextToSend));
    const auto front = input.foreground_window();
    if (!front) return fail(std::string(kNoForegroundWindow));

    std::optional<std::string> own;
    // Windows whose native handle could not be read never match; if several labels share the
    // handle, the last one listed wins.
    for (const auto& window : shell.workspace_windows())
        if (window.native && *window.native == *front) own = window.label;

    if (own) {
        auto caller_address = shell.page_address(caller_label);
        if (!caller_address) return fail(caller_address.error());
        auto own_address = shell.page_address(*own);
        if (!own_address) return fail(own_address.error());
        const std::string app_origin = url_origin(*caller_address);
        const std::string target_origin = url_origin(*own_address);
        // Two "null" origins never count as a match, so a caller with an opaque origin always
        // falls through to typing.
        if (app_origin != "null" && app_origin == target_origin) {
            // The deadline is in the page's Date.now() terms (epoch milliseconds from the system
            // clock), kPasteDeadline after now.
            const std::int64_t deadline = shell.now_ms() + kPasteDeadline.count();
            auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
            auto answered = answer->get_future();
            // Only the first result fulfils the promise; a second set_value on the same promise
            // would throw.
            auto once = std::make_shared<std::once_flag>();
            auto dispatched = shell.evaluate(*own, voice_paste_script(app_origin, text, deadline),
                                             [answer, once](std::optional<std::string> result) {
                                                 std::call_once(*once, [&] { answer->set_value(std::move(result)); });
                                             });
            if (!dispatched) return fail(dispatched.error());
            if (answered.wait_for(shell.answer_wait) != std::future_status::ready)
                return fail(std::string(kInputUnconfirmed));
            const auto result = answered.get();
            // "true" means pasted; "false" falls through to typing. Anything else, such as "null"
            // after the deadline or no result at all, is reported unconfirmed.
            if (result && *result == "true") return {};
            if (!result || *result != "false") return fail(std::string(kInputUnconfirmed));
            // The focused element is not a terminal's input: type the text instead.
        }
    }

    const auto strokes = platform::plan_key_strokes(text);
    if (strokes.empty()) return fail(std::string(kNoTextToSend));
    // Re-reading the foreground window just before typing keeps the strokes from landing in a
    // window that came to the front meanwhile.
    const auto again = input.foreground_window();
    if (!again) return fail(std::string(kNoForegroundWindow));
    if (*again != *front) return fail(std::string(kInputFocusChanged));
    auto sent = input.type(strokes);
    // Success requires the reported count to equal key_events_for of the same strokes; a partial
    // send is a failure.
    if (!sent || *sent != platform::DesktopInput::key_events_for(strokes)) return fail(std::string(kSystemInputFailed));
    return {};
}

// Every closure captures `app` by reference, so the shell must not be used after the application
// is gone.
FocusedInputShell app_focused_input_shell(host::App& app) {
    FocusedInputShell shell;
    shell.workspace_windows = [&app] {
        auto listed = on_main<std::vector<FocusedInputShell::WindowHandle>>(app, [&app] {
            std::vector<FocusedInputShell::WindowHandle> out;
            for (const auto& window : app.windows()) {
                if (window->is_destroyed() || !is_workspace_window_label(window->label())) continue;
                out.push_back({window->label(), app.front_end().native_window_handle(window)});
            }
            return Result<std::vector<FocusedInputShell::WindowHandle>>(std::move(out));
        });
        // If listing fails, the list is empty, so no window counts as the application's own and
        // the text is typed.
        return listed ? *listed : std::vector<FocusedInputShell::WindowHandle>{};
    };
    shell.page_address = [&app](const std::string& label) {
        return on_main<std::string>(app, [&app, label]() -> Result<std::string> {
            auto window = app.get_window(label);
            if (!window) return fail("window not found: " + label);
            return app.front_end().page_address(window);
        });
    };
    shell.evaluate = [&app](const std::string& label, std::string script,
                            std::function<void(std::optional<std::string>)> done) -> Unit {
        auto ran = on_main<std::monostate>(app, [&app, label, script = std::move(script),
                                                 done = std::move(done)]() -> Result<std::monostate> {
            auto window = app.get_window(label);
            if (!window) return fail("window not found: " + label);
            if (auto dispatched = app.evaluate_script(window, script, done); !dispatched)
                return fail(dispatched.error());
            return std::monostate{};
        });
        if (!ran) return fail(ran.error());
        return {};
    };
    // The system clock, not the steady one, so that the value is comparable with the page's
    // Date.now().
    shell.now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return shell;
}

// A registered DesktopInput wins. Otherwise a single X11 instance is created on first use and is
// shared by every later call.
std::shared_ptr<platform::DesktopInput> desktop_input_of(host::App& app) {
    if (auto registered = app.try_state<platform::DesktopInput>()) return registered;
    static const std::shared_ptr<platform::DesktopInput> system = std::make_shared<platform::X11DesktopInput>();
    return system;
}

}  // namespace mivora
