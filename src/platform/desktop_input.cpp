#include "platform/desktop_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>
#include <cstring>

#include "core/utf8_text.hpp"

namespace mivora::platform {
namespace {

std::u32string code_points(std::string_view utf8) {
    const std::string valid = decode_utf8_lossy(utf8);
    std::u32string out;
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length && i + k < valid.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(cp);
        i += length;
    }
    return out;
}

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

Display* as_display(void* d) { return static_cast<Display*>(d); }

}  // namespace

std::vector<KeyStroke> plan_key_strokes(std::string_view utf8) {
    const std::u32string text = code_points(utf8);
    std::vector<KeyStroke> strokes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t cp = text[i];
        if (cp == U'\r' || cp == U'\n') {
            if (cp == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            strokes.push_back({KeyStroke::Kind::LineBreak, 0});
        } else if (cp == U'\t') {
            strokes.push_back({KeyStroke::Kind::Tab, 0});
        } else if (!is_control(cp)) {
            strokes.push_back({KeyStroke::Kind::Character, cp});
        }
    }
    while (!strokes.empty() && strokes.back().kind == KeyStroke::Kind::LineBreak) strokes.pop_back();
    return strokes;
}

std::uint32_t keysym_for_code_point(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000u + static_cast<std::uint32_t>(cp);
}

std::size_t DesktopInput::key_events_for(const std::vector<KeyStroke>& strokes) {
    std::size_t n = 0;
    for (const auto& s : strokes) n += s.kind == KeyStroke::Kind::LineBreak ? 4 : 2;
    return n;
}

bool wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::strcmp(type, "wayland") == 0) return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x = std::getenv("DISPLAY");
    return wayland && *wayland && !(x && *x);
}

X11DesktopInput::X11DesktopInput(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {}

X11DesktopInput::~X11DesktopInput() {
    if (!display_) return;
    Display* d = as_display(display_);
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (int code : spares_) XChangeKeyboardMapping(d, code, 2, none, 1);
    XCloseDisplay(d);
}

Unit X11DesktopInput::open_locked() {
    if (display_) return {};
    if (!display_name_ && wayland_session()) return fail("Keyboard input is not available in a Wayland session");
    const char* name = display_name_ ? display_name_->c_str() : std::getenv("DISPLAY");
    if (!name || !*name) return fail("Keyboard input needs an X11 display");
    Display* d = XOpenDisplay(name);
    if (!d) return fail("Keyboard input needs an X11 display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) == True;
    display_ = d;
    return {};
}

std::optional<std::uint64_t> X11DesktopInput::foreground_window() {
    std::lock_guard lock(mutex_);
    if (!open_locked()) return std::nullopt;
    Display* d = as_display(display_);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::uint64_t> window;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data) {
        const auto id = static_cast<std::uint64_t>(*reinterpret_cast<unsigned long*>(data));
        if (id != 0) window = id;
    }
    if (data) XFree(data);
    return window;
}

Result<std::size_t> X11DesktopInput::type(const std::vector<KeyStroke>& strokes) {
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened) return fail(opened.error());
    if (!xtest_) return fail("The X server has no XTest extension");
    Display* d = as_display(display_);

    // Keycodes without any keysym carry the characters; found once and kept, since after the
    // first text they hold our keysyms.
    if (spares_.empty()) {
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(d, &min_code, &max_code);
        if (KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code)) {
            for (int code = max_code; code >= min_code; --code) {
                bool empty = true;
                for (int k = 0; k < per_code; ++k) empty = empty && map[(code - min_code) * per_code + k] == NoSymbol;
                if (empty) spares_.push_back(code);
            }
            XFree(map);
        }
    }
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const KeyCode enter = XKeysymToKeycode(d, XK_Return);
    const KeyCode tab = XKeysymToKeycode(d, XK_Tab);
    for (const auto& s : strokes) {
        if (s.kind == KeyStroke::Kind::Character && spares_.empty()) return fail("No spare keycode to type with");
        if (s.kind == KeyStroke::Kind::LineBreak && (enter == 0 || shift == 0)) return fail("No Return key to type with");
        if (s.kind == KeyStroke::Kind::Tab && tab == 0) return fail("No Tab key to type with");
    }

    std::size_t sent = 0;
    auto key = [&](KeyCode code, bool down) {
        if (XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime)) ++sent;
    };
    // Each distinct character of a round has a keycode of its own, all mapped before the round is
    // typed, in as few requests as the keycodes allow (every request makes each client fetch its
    // keymap again). A keycode takes a new character only in a later round, after a pause, so that
    // clients read the earlier keys under the mapping they were typed with.
    std::sort(spares_.begin(), spares_.end());
    std::size_t begin = 0;
    while (begin < strokes.size()) {
        std::map<KeySym, KeyCode> assigned;
        std::size_t end = begin;
        for (; end < strokes.size(); ++end) {
            if (strokes[end].kind != KeyStroke::Kind::Character) continue;
            const KeySym sym = keysym_for_code_point(strokes[end].code_point);
            if (assigned.contains(sym)) continue;
            if (assigned.size() == spares_.size()) break;
            assigned.emplace(sym, static_cast<KeyCode>(spares_[assigned.size()]));
        }
        if (begin > 0) {
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The same keysym at both levels: a held Shift or Caps Lock changes nothing.
        std::vector<std::pair<KeyCode, KeySym>> by_code;
        for (const auto& [sym, code] : assigned) by_code.emplace_back(code, sym);
        std::sort(by_code.begin(), by_code.end());
        for (std::size_t i = 0; i < by_code.size();) {
            std::size_t j = i;
            std::vector<KeySym> syms;
            while (j < by_code.size() && by_code[j].first == by_code[i].first + (j - i)) {
                syms.push_back(by_code[j].second);
                syms.push_back(by_code[j].second);
                ++j;
            }
            XChangeKeyboardMapping(d, by_code[i].first, 2, syms.data(), static_cast<int>(j - i));
            i = j;
        }
        for (std::size_t k = begin; k < end; ++k) {
            const auto& s = strokes[k];
            switch (s.kind) {
                case KeyStroke::Kind::Character: {
                    const KeyCode code = assigned.at(keysym_for_code_point(s.code_point));
                    key(code, true);
                    key(code, false);
                    break;
                }
                case KeyStroke::Kind::LineBreak:
                    key(shift, true);
                    key(enter, true);
                    key(enter, false);
                    key(shift, false);
                    break;
                case KeyStroke::Kind::Tab:
                    key(tab, true);
                    key(tab, false);
                    break;
            }
        }
        begin = end;
    }
    XSync(d, False);
    return sent;
}

}  // namespace mivora::platform
