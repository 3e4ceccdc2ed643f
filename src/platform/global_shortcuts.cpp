#include "platform/global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/desktop_input.hpp"
#include "platform/process.hpp"

namespace mivora::platform {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Lower-case names only; parse_accelerator lowers each token first. CommandOrControl maps to
// Control, cmd, command and meta to Super.
std::optional<std::uint32_t> modifier_named(const std::string& name) {
    static const std::map<std::string, std::uint32_t> names = {
        {"commandorcontrol", kModControl}, {"cmdorctrl", kModControl}, {"control", kModControl},
        {"ctrl", kModControl},             {"shift", kModShift},       {"alt", kModAlt},
        {"option", kModAlt},               {"super", kModSuper},       {"meta", kModSuper},
        {"cmd", kModSuper},                {"command", kModSuper},
    };
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

// Single letters map to the lower-case letter keysyms, digits to the digit keysyms and the listed
// punctuation to the keysym equal to the character; f1 to f24 name function keys, while "f0" or
// "f25" fall through to the named table and fail.
std::optional<std::uint32_t> key_named(const std::string& name) {
    if (name.size() == 1) {
        const char c = name[0];
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(XK_a + (c - 'a'));
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(XK_0 + (c - '0'));
        static const std::string punctuation = ",.-=/\\;'`[]+";
        if (punctuation.find(c) != std::string::npos) return static_cast<std::uint32_t>(c);
    }
    if (name.size() >= 2 && name[0] == 'f') {
        const std::string digits = name.substr(1);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
            digits.size() <= 2) {
            const int n = std::atoi(digits.c_str());
            if (n >= 1 && n <= 24) return static_cast<std::uint32_t>(XK_F1 + (n - 1));
        }
    }
    static const std::map<std::string, std::uint32_t> names = {
        {"space", XK_space},         {"enter", XK_Return},       {"return", XK_Return},
        {"tab", XK_Tab},             {"escape", XK_Escape},      {"esc", XK_Escape},
        {"backspace", XK_BackSpace}, {"delete", XK_Delete},      {"insert", XK_Insert},
        {"home", XK_Home},           {"end", XK_End},            {"pageup", XK_Prior},
        {"pagedown", XK_Next},       {"up", XK_Up},              {"down", XK_Down},
        {"left", XK_Left},           {"right", XK_Right},        {"arrowup", XK_Up},
        {"arrowdown", XK_Down},      {"arrowleft", XK_Left},     {"arrowright", XK_Right},
        {"comma", XK_comma},         {"period", XK_period},      {"plus", XK_plus},
        {"minus", XK_minus},         {"equal", XK_equal},        {"slash", XK_slash},
        {"backslash", XK_backslash}, {"semicolon", XK_semicolon}, {"quote", XK_apostrophe},
        {"backquote", XK_grave},     {"bracketleft", XK_bracketleft}, {"bracketright", XK_bracketright},
    };
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

// Alt is sent as Mod1 and Super as Mod4.
unsigned x_mask(std::uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kModShift) mask |= ShiftMask;
    if (modifiers & kModControl) mask |= ControlMask;
    if (modifiers & kModAlt) mask |= Mod1Mask;
    if (modifiers & kModSuper) mask |= Mod4Mask;
    return mask;
}

Display* as_display(void* d) { return static_cast<Display*>(d); }

}  // namespace

Result<GlobalShortcut> parse_accelerator(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    // Splits on '+' and drops whitespace, so "Ctrl + A" reads as Ctrl and A. In "Ctrl++" the final
    // '+' arrives with nothing pending and a token before it, so it becomes the key; "+A" and
    // "Ctrl++A" fail as empty key names.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "Ctrl++" names the plus key.
        if (c == '+' && !current.empty()) {
            tokens.push_back(current);
            current.clear();
        } else if (c == '+' && current.empty() && i + 1 == text.size() && !tokens.empty()) {
            current = "+";
        } else if (c == '+') {
            return fail("empty key name in \"" + std::string(text) + "\"");
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            current.push_back(c);
        }
    }
    // An empty text, or one ending in a separator as "Ctrl+", lands here.
    if (current.empty()) return fail("no key in \"" + std::string(text) + "\"");
    tokens.push_back(current);

    GlobalShortcut shortcut;
    std::optional<std::uint32_t> key;
    for (const auto& token : tokens) {
        const std::string name = lower(token);
        // Modifiers may repeat or come in any order; their bits just accumulate.
        if (auto modifier = modifier_named(name)) {
            shortcut.modifiers |= *modifier;
            continue;
        }
        auto named = key_named(name);
        if (!named) return fail("unknown key \"" + token + "\"");
        // Exactly one non-modifier key: "Ctrl+A+B" is refused.
        if (key) return fail("more than one key in \"" + std::string(text) + "\"");
        key = named;
    }
    if (!key) return fail("no key in \"" + std::string(text) + "\"");
    shortcut.keysym = *key;
    // The id depends only on modifiers and keysym, so "ctrl+shift+a" and "Shift+Control+A" get the
    // same id.
    shortcut.id = (static_cast<std::uint64_t>(shortcut.modifiers) << 32) | shortcut.keysym;
    return shortcut;
}

Unit UnavailableGlobalShortcuts::register_shortcut(const GlobalShortcut&) {
    return fail(std::string(kGlobalShortcutsUnavailable));
}

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(std::optional<std::string> display_name) {
    // An explicit display name skips the Wayland check; otherwise a Wayland session has no global
    // grabs.
    if (!display_name && wayland_session()) return fail(std::string(kGlobalShortcutsUnavailable));
    const char* name = display_name ? display_name->c_str() : std::getenv("DISPLAY");
    if (!name || !*name) return fail(std::string(kGlobalShortcutsUnavailable));
    Display* d = XOpenDisplay(name);
    if (!d) return fail(std::string(kGlobalShortcutsUnavailable));
    std::unique_ptr<X11GlobalShortcuts> self(new X11GlobalShortcuts());
    self->display_ = d;
    Bool supported = False;
    // With detectable auto-repeat a held key sends repeated presses and no release between them,
    // which run() relies on to ignore repeats; whether the server supports it is not checked.
    XkbSetDetectableAutoRepeat(d, True, &supported);
    // The modifier bit that Num Lock sets.
    if (XModifierKeymap* modmap = XGetModifierMapping(d)) {
        const KeyCode numlock = XKeysymToKeycode(d, XK_Num_Lock);
        // Each of the 8 modifier rows holds max_keypermod keycodes; the row containing Num Lock's
        // keycode gives its bit, row 4 giving 1u << 4. When no key produces Num Lock the search is
        // skipped.
        for (int m = 0; m < 8 && numlock != 0; ++m)
            for (int k = 0; k < modmap->max_keypermod; ++k)
                if (modmap->modifiermap[m * modmap->max_keypermod + k] == numlock) self->numlock_mask_ = 1u << m;
        XFreeModifiermap(modmap);
    }
    // Grabbed keys are reported to the grab window, the root, so key events there are selected.
    XSelectInput(d, DefaultRootWindow(d), KeyPressMask | KeyReleaseMask);
    XFlush(d);
    self->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Returning drops self: its destructor then finds no thread to join and closes the display.
    if (self->wake_fd_ < 0) return fail("Failed to create the shortcut thread's wake-up: " + os_error_text(errno));
    // The raw pointer stays valid: the destructor joins the thread before the object goes.
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    return self;
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex that run() checks it under; wake() then cuts short its poll.
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (display_) XCloseDisplay(as_display(display_));
}

void X11GlobalShortcuts::wake() {
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter; run() reads it back to zero.
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void X11GlobalShortcuts::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

Unit X11GlobalShortcuts::register_shortcut(const GlobalShortcut& shortcut) {
    // The mutex also serialises every use of the X connection with the event thread.
    std::lock_guard lock(mutex_);
    Display* d = as_display(display_);
    const KeyCode code = XKeysymToKeycode(d, shortcut.keysym);
    // Keycode 0: no key of the current keymap produces this keysym.
    if (code == 0) return fail("the key is not on this keyboard");
    const unsigned mask = x_mask(shortcut.modifiers);
    xcb_connection_t* c = XGetXCBConnection(d);
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
    // The same grab is made with Caps Lock, Num Lock and both, since X matches the modifier state
    // exactly and a lit lock would otherwise stop the shortcut. With no Num Lock bit the list
    // repeats itself, which the grabbed check skips, leaving two grabs.
    const unsigned locks[] = {0u, LockMask, numlock_mask_, LockMask | numlock_mask_};
    std::vector<unsigned> grabbed;
    std::optional<std::string> refused;
    for (unsigned extra : locks) {
        const unsigned m = mask | extra;
        if (std::find(grabbed.begin(), grabbed.end(), m) != grabbed.end()) continue;
        // The checked form makes a refusal come back from xcb_request_check right here.
        auto cookie = xcb_grab_key_checked(c, 1, root, static_cast<std::uint16_t>(m), code, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            // Another client holding the same key and modifiers yields BadAccess.
            refused = error->error_code == 10 /* BadAccess */ ? "the combination is already taken by another application"
                                                              : "the X server refused the grab (error " +
                                                                    std::to_string(error->error_code) + ")";
            std::free(error);
            break;
        }
        grabbed.push_back(m);
    }
    if (refused) {
        // All or nothing: variants grabbed before the refusal are released again.
        for (unsigned m : grabbed) xcb_ungrab_key(c, code, root, static_cast<std::uint16_t>(m));
        xcb_flush(c);
        return fail(*refused);
    }
    // Not pressed to start with; each successful call adds one entry.
    grabs_.push_back({shortcut, code, mask, false});
    // xcb_request_check may have read events into Xlib's queue, where a poll on the socket cannot
    // see them; the wake makes the thread drain that queue now.
    wake();
    return {};
}

Unit X11GlobalShortcuts::unregister_shortcut(const GlobalShortcut& shortcut) {
    std::lock_guard lock(mutex_);
    Display* d = as_display(display_);
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.shortcut == shortcut; });
    // An unknown shortcut has nothing to undo and is no error.
    if (it == grabs_.end()) return {};
    xcb_connection_t* c = XGetXCBConnection(d);
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
    const unsigned locks[] = {0u, LockMask, numlock_mask_, LockMask | numlock_mask_};
    // All four lock variants are released, repeats included.
    for (unsigned extra : locks)
        xcb_ungrab_key(c, static_cast<xcb_keycode_t>(it->keycode), root, static_cast<std::uint16_t>(it->mask | extra));
    grabs_.erase(it);
    // A round trip: the grab is gone once this returns.
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(reply);
    return {};
}

void X11GlobalShortcuts::run() {
    const int x_fd = ConnectionNumber(as_display(display_));
    for (;;) {
        std::vector<std::pair<GlobalShortcut, bool>> fired;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            Display* d = as_display(display_);
            const unsigned ignored = LockMask | numlock_mask_;
            // XPending reads what is on the socket into the queue, so every event already received
            // is handled this round.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                const XKeyEvent& key = event.xkey;
                for (auto& grab : grabs_) {
                    if (key.keycode != grab.keycode) continue;
                    if (event.type == KeyPress) {
                        // The key itself must come with exactly the grabbed modifiers; a repeat
                        // (detectable auto-repeat sends no release in between) is not a new press.
                        if ((key.state & ~ignored) != grab.mask || grab.down) continue;
                        grab.down = true;
                        fired.emplace_back(grab.shortcut, true);
                    } else if (grab.down) {
                        grab.down = false;
                        fired.emplace_back(grab.shortcut, false);
                    }
                }
            }
            // The handler is copied and called after unlocking, so it may register or unregister
            // shortcuts, which take the same mutex.
            handler = handler_;
        }
        if (handler)
            for (const auto& [shortcut, pressed] : fired) handler(shortcut, pressed);
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Bounded, so that events already read into the queue by a registration are not left there.
        (void)::poll(fds, 2, 200);
        // Resets the eventfd counter so the next poll does not return at once.
        if (fds[1].revents & POLLIN) {
            std::uint64_t n = 0;
            (void)!::read(wake_fd_, &n, sizeof n);
        }
    }
}

std::shared_ptr<GlobalShortcuts> make_system_global_shortcuts() {
    // Any failure to open X, reason included, falls back to the shortcuts that refuse every
    // registration.
    if (auto x11 = X11GlobalShortcuts::open()) return std::shared_ptr<GlobalShortcuts>(std::move(*x11));
    return std::make_shared<UnavailableGlobalShortcuts>();
}

}  // namespace mivora::platform
