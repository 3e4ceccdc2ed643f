#pragma once
// System-wide key combinations: accelerator texts ("CommandOrControl+Shift+V"), and their
// registration with the desktop so that their presses and releases reach us while another
// application has the focus.
//
// On X11 a registration is a passive grab (XGrabKey) of the key with its modifiers on the root
// window, once for each combination of Num Lock and Caps Lock, so that those locks do not defeat
// it. Auto-repeat is made detectable: holding the keys gives one press and, when let go, one
// release. Another client's grab of the same combination makes the registration fail.
//
// Without an X11 display (headless, or a Wayland session, which offers no such grabs to ordinary
// clients) every registration fails with `kGlobalShortcutsUnavailable`.
//
// Threads: the X11 implementation reads its events on a thread of its own and calls the handler
// there; register and unregister may be called from any thread and return once the server has
// answered.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace mivora::platform {

inline constexpr std::string_view kGlobalShortcutsUnavailable =
    "global shortcuts need an X11 desktop session (not available headless or on Wayland)";

enum ShortcutModifier : std::uint32_t {
    kModShift = 1u << 0,
    kModControl = 1u << 1,
    kModAlt = 1u << 2,
    kModSuper = 1u << 3,
};

struct GlobalShortcut {
    std::uint32_t modifiers = 0;  // ShortcutModifier bits
    std::uint32_t keysym = 0;     // the key's X keysym (lower case for letters)
    std::uint64_t id = 0;         // derived from both; equal shortcuts have equal ids
    bool operator==(const GlobalShortcut&) const = default;
};

// Parses "Modifier+…+Key": modifiers CommandOrControl, CmdOrCtrl, Control, Ctrl, Shift, Alt,
// Option, Super, Meta, Cmd, Command (any case); keys A–Z, 0–9, F1–F24, named keys (Space, Enter,
// Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, the arrows, Comma, Period,
// Plus, Minus, Equal, Slash, Backslash, Semicolon, Quote, Backquote, BracketLeft, BracketRight) and
// the punctuation characters themselves. Fails with the reason for an empty text, an unknown name,
// a missing key or more than one key.
Result<GlobalShortcut> parse_accelerator(std::string_view text);

class GlobalShortcuts {
public:
    using Handler = std::function<void(const GlobalShortcut& shortcut, bool pressed)>;
    virtual ~GlobalShortcuts() = default;
    virtual Unit register_shortcut(const GlobalShortcut& shortcut) = 0;
    virtual Unit unregister_shortcut(const GlobalShortcut& shortcut) = 0;
    // Called for every press and release of a registered shortcut.
    virtual void set_handler(Handler handler) = 0;
};

// Refuses every registration with `kGlobalShortcutsUnavailable`.
class UnavailableGlobalShortcuts final : public GlobalShortcuts {
public:
    Unit register_shortcut(const GlobalShortcut&) override;
    Unit unregister_shortcut(const GlobalShortcut&) override { return {}; }
    void set_handler(Handler) override {}
};

class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    // Opens its own connection to the display (`display_name` none: $DISPLAY); fails without one.
    static Result<std::unique_ptr<X11GlobalShortcuts>> open(std::optional<std::string> display_name = std::nullopt);
    ~X11GlobalShortcuts() override;

    Unit register_shortcut(const GlobalShortcut& shortcut) override;
    Unit unregister_shortcut(const GlobalShortcut& shortcut) override;
    void set_handler(Handler handler) override;

private:
    X11GlobalShortcuts() = default;
    void run();
    void wake();
    struct Grab {
        GlobalShortcut shortcut;
        unsigned keycode = 0;
        unsigned mask = 0;
        bool down = false;
    };
    std::mutex mutex_;  // the connection and the grabs
    void* display_ = nullptr;
    unsigned numlock_mask_ = 0;
    std::vector<Grab> grabs_;
    Handler handler_;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// The X11 facility where an X11 session is there, else the unavailable one.
std::shared_ptr<GlobalShortcuts> make_system_global_shortcuts();

}  // namespace mivora::platform
