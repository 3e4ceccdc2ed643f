#pragma once
// Delivering recognised text to the window the user has in front: into the application's own
// focused terminal through a short script in its page, or typed as keyboard input into any other
// window. The text never lands in a window that was not in front when the call started: the page
// script is only run in the window that was in front, and typing happens only while that window
// is still in front.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "host/app.hpp"
#include "platform/desktop_input.hpp"

namespace mivora {

inline constexpr std::string_view kNoTextToSend = "没有可发送的文本";
inline constexpr std::string_view kNoForegroundWindow = "未检测到可接收输入的前台窗口";
inline constexpr std::string_view kInputUnconfirmed = "settings.voice.inputUnconfirmed";
inline constexpr std::string_view kInputFocusChanged = "settings.voice.inputFocusChanged";
inline constexpr std::string_view kSystemInputFailed = "系统输入发送失败，目标窗口可能不支持直接输入";

// How long the back end waits for the page's answer, and how long the page may still paste: the
// page's deadline is the shorter, so that a paste never happens after the back end stopped waiting
// and reported it unconfirmed.
inline constexpr std::chrono::milliseconds kPasteAnswerWait{3000};
inline constexpr std::chrono::milliseconds kPasteDeadline{2500};

// The ASCII serialisation of an address's origin (scheme "://" host, ":" port unless the scheme's
// default); "null" for an opaque origin (any scheme but http, https, ws, wss, ftp and file, or an
// address that does not parse).
std::string url_origin(std::string_view url);

// The paste script: a function of (appOrigin, text, deadline) called at once with those values;
// it answers null once Date.now() reached the deadline, false unless the page has that origin, the
// document has the focus and the focused element is a text area carrying
// `mivoraPasteVoiceText`, and otherwise pastes and answers true.
std::string voice_paste_script(std::string_view app_origin, std::string_view text, std::int64_t deadline_ms);

// What the delivery needs of the shell. Every member may be called from a worker thread.
struct FocusedInputShell {
    struct WindowHandle {
        std::string label;
        std::optional<std::uint64_t> native;  // none when it cannot be read
    };
    // The application's workspace windows (every label but the two voice windows).
    std::function<std::vector<WindowHandle>()> workspace_windows;
    std::function<Result<std::string>(const std::string& label)> page_address;
    // Runs the script in the window's page and hands its result's JSON ("true", "false", "null",
    // …) to `done` once (none when the page gave no result); fails when it could not be dispatched.
    std::function<Unit(const std::string& label, std::string script, std::function<void(std::optional<std::string>)> done)>
        evaluate;
    std::function<std::int64_t()> now_ms;  // the system clock, milliseconds since 1970
    std::chrono::milliseconds answer_wait = kPasteAnswerWait;
};

Unit send_text_to_focused_window(const std::string& text, const std::string& caller_label, FocusedInputShell& shell,
                                 platform::DesktopInput& input);

// The shell of a running application (its front end, on its main thread).
FocusedInputShell app_focused_input_shell(host::App& app);
// The registered desktop input, else the X11 one of $DISPLAY.
std::shared_ptr<platform::DesktopInput> desktop_input_of(host::App& app);

}  // namespace mivora
