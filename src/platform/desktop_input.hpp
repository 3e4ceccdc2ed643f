#pragma once
// Keyboard input into whatever window the user has in front: the foreground window and typing into
// it. On X11 the foreground window is the window manager's `_NET_ACTIVE_WINDOW` and text is typed
// with XTest into the window holding the keyboard focus (the server routes the keys there; nothing
// is sent to other windows). Each character goes through one spare keycode, remapped to the
// character's keysym before its press and release and cleared at the end, so any character (also
// outside the Basic Multilingual Plane) arrives as itself, whatever the keyboard layout.
//
// Where there is no X11 display (headless, or a Wayland session, whose compositor keeps the
// foreground window and synthetic input to itself) there is no foreground window: callers answer
// with their "no window in front" failure and type nothing.
//
// Threads: one X connection per object, every use under its mutex; any thread may call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora::platform {

// One keyboard action of a typed text.
struct KeyStroke {
    enum class Kind { Character, LineBreak, Tab };
    Kind kind = Kind::Character;
    char32_t code_point = 0;  // for Character
    bool operator==(const KeyStroke&) const = default;
};

// What typing `utf8` (decoded leniently: invalid bytes become U+FFFD) does for a window that is not
// ours: every character as itself; CR LF, CR and LF as one line break, typed as Shift+Return so
// that a chat box or a shell does not submit a half-finished text; line breaks at the very end are
// dropped (they would submit); a tab as the Tab key; other control characters are not typed.
std::vector<KeyStroke> plan_key_strokes(std::string_view utf8);

// The X keysym that produces `cp`: Latin-1 characters as themselves, every other as the Unicode
// keysym 0x01000000 + cp.
std::uint32_t keysym_for_code_point(char32_t cp);

class DesktopInput {
public:
    virtual ~DesktopInput() = default;
    // The window the user has in front, none when there is none (or no display).
    virtual std::optional<std::uint64_t> foreground_window() = 0;
    // Types the strokes, in order, into the window holding the keyboard focus; the count of key
    // events the server accepted (two per character or tab, four per line break), or why nothing
    // could be typed.
    virtual Result<std::size_t> type(const std::vector<KeyStroke>& strokes) = 0;
    // The key events `type` sends for `strokes`.
    static std::size_t key_events_for(const std::vector<KeyStroke>& strokes);
};

// The X11 input of the display named by $DISPLAY, opened on first use. Without such a display, or
// in a Wayland session, there is no foreground window and typing fails.
class X11DesktopInput final : public DesktopInput {
public:
    // `display_name` none: $DISPLAY.
    explicit X11DesktopInput(std::optional<std::string> display_name = std::nullopt);
    ~X11DesktopInput() override;
    X11DesktopInput(const X11DesktopInput&) = delete;
    X11DesktopInput& operator=(const X11DesktopInput&) = delete;

    std::optional<std::uint64_t> foreground_window() override;
    Result<std::size_t> type(const std::vector<KeyStroke>& strokes) override;

private:
    Unit open_locked();
    std::mutex mutex_;
    std::optional<std::string> display_name_;
    void* display_ = nullptr;  // Display*
    bool xtest_ = false;
    std::vector<int> spares_;  // keycodes that had no keysym; cleared again when this goes
};

// No display: no foreground window, and typing fails. What a run without a desktop uses.
class UnavailableDesktopInput final : public DesktopInput {
public:
    std::optional<std::uint64_t> foreground_window() override { return std::nullopt; }
    Result<std::size_t> type(const std::vector<KeyStroke>&) override { return fail("Keyboard input needs an X11 display"); }
};

// True when the session is a Wayland one (XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY set
// without DISPLAY).
bool wayland_session();

}  // namespace mivora::platform
