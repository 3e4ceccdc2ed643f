// Typing into the foreground window and the global key grabs, against a real X server (Xvfb) with
// a small client of our own that records the keys it receives.
#include "platform/desktop_input.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/utf8_text.hpp"
#include "platform/desktop_test_support.hpp"
#include "platform/global_shortcuts.hpp"

// Last: Xlib defines None, Bool, True and False as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mivora::platform {
namespace {

using Kind = KeyStroke::Kind;

// Encodes one code point as UTF-8 through append_utf8, so expected and typed text can be built
// from code points instead of byte literals.
std::string utf8_of(char32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

// Checks the planning step on its own, with no display: how text turns into key strokes and how
// many X events those strokes cost.
TEST(KeyStrokes, LineBreaksTabsAndControlCharacters) {
    struct Case {
        std::string text;
        std::vector<KeyStroke> strokes;
    };
    // Line breaks and tabs carry no code point, so their second field is 0.
    const KeyStroke br{Kind::LineBreak, 0}, tab{Kind::Tab, 0};
    auto ch = [](char32_t c) { return KeyStroke{Kind::Character, c}; };
    // Each case traces one rule: CR, LF and CRLF each become a single LineBreak; line breaks at
    // the end are dropped, so "a\n\r\n" keeps only 'a'; a tab stays while other control bytes such
    // as 0x01 and 0x7f vanish; a multi-byte sequence yields one Character; an invalid byte yields
    // U+FFFD.
    const std::vector<Case> cases = {
        {" a ", {ch(' '), ch('a'), ch(' ')}},
        {"a\nb", {ch('a'), br, ch('b')}},
        {"a\r\nb\rc", {ch('a'), br, ch('b'), br, ch('c')}},
        {"a\n\r\n", {ch('a')}},  // a line break at the end would submit
        {"a\tb\x01\x7f", {ch('a'), tab, ch('b')}},
        {"\xF0\x9F\x98\x80", {ch(0x1F600)}},
        {"\xFF", {ch(0xFFFD)}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_key_strokes(c.text), c.strokes) << c.text;
    // 8 is 2 events for the character, 4 for a line break sent as Return with Shift held around it
    // (RecordingClient records Shift+Return), and 2 for the tab.
    EXPECT_EQ(DesktopInput::key_events_for({ch('a'), br, tab}), 8u);
    // Latin-1 code points keep their value as keysym; beyond that the keysym is 0x01000000 plus
    // the code point, so 0x20AC becomes 0x010020AC, the same offset drain_locked subtracts.
    EXPECT_EQ(keysym_for_code_point(U'a'), 0x61u);
    EXPECT_EQ(keysym_for_code_point(0xFC), 0xFCu);
    EXPECT_EQ(keysym_for_code_point(0x20AC), 0x010020ACu);
}

TEST(DesktopInput, NoDisplayMeansNoForegroundWindow) {
    // No server answers on this display number, so the queries below come back empty.
    X11DesktopInput input(std::string(":987654"));
    EXPECT_FALSE(input.foreground_window().has_value());
    EXPECT_FALSE(input.type({{Kind::Character, U'a'}}).has_value());
}

// A window of its own that has the focus and is named the active one on the root, as a window
// manager would; it records the text of every key press it receives.
class RecordingClient {
public:
    // Opening, mapping and activating all happen here, so a client whose ok() holds already has
    // the focus before anything is typed.
    explicit RecordingClient(const std::string& display_name) {
        display_ = XOpenDisplay(display_name.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | FocusChangeMask);
        XMapWindow(display_, window_);
        XSync(display_, False);
        activate();
    }
    // stop_ is raised and the reader joined before the display is closed, because the reader
    // thread still uses the connection.
    ~RecordingClient() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (display_) XCloseDisplay(display_);
    }
    // Reads keys as they come, as an application does (the connection is the reader's from now on).
    void start_reading() {
        // The loop drains under mutex_ every millisecond, so text() on the test thread never reads
        // text_ while events are being added.
        reader_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    drain_locked();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    bool ok() const { return display_ != nullptr; }
    Window window() const { return window_; }
    void activate() { make_active(window_); }
    void make_active(Window w) {
        // With None the focus goes to PointerRoot, so no window of ours holds it.
        XSetInputFocus(display_, w == None ? PointerRoot : w, RevertToPointerRoot, CurrentTime);
        const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        // Format 32 property data is passed as one long per item, hence the unsigned long copy of
        // the Window id; None stores 0, which NoActiveWindowOnTheRootMeansNone relies on.
        unsigned long id = w;
        XChangeProperty(display_, DefaultRootWindow(display_), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&id), 1);
        XSync(display_, False);
    }
    // Reads what has arrived; a Shift+Return is recorded as "⏎".
    void drain_locked() {
        // Only events already queued are taken, so the call never blocks and the reader loop gets
        // back to checking stop_.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                // Typing maps new keysyms onto spare keycodes; without this refresh XLookupString
                // would translate later presses with the old mapping.
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            }
            // Releases and focus events are selected but not recorded.
            if (event.type != KeyPress) continue;
            char buffer[16];
            KeySym sym = NoSymbol;
            // Only the keysym is used; the bytes written to buffer are ignored.
            XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
            ++presses_;
            if (sym == XK_Return) {
                text_ += (event.xkey.state & ShiftMask) ? "⏎" : "\n";
            } else if (sym == XK_Tab) {
                text_ += "\t";
            } else if (sym >= 0x01000000) {
                text_ += utf8_of(static_cast<char32_t>(sym - 0x01000000));
            } else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
                text_ += utf8_of(static_cast<char32_t>(sym));
            }
        }
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        // Without a reader thread the caller drains the queue itself; once reading has started,
        // the connection belongs to the reader and text() only copies the buffer.
        if (!reader_.joinable()) drain_locked();
        return text_;
    }

private:
    Display* display_ = nullptr;
    Window window_ = None;
    std::string text_;
    int presses_ = 0;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

TEST(DesktopInput, TypesAnyCharacterIntoTheFocusedWindow) {
    // Skips the test when Xvfb could not be started.
    MIVORA_REQUIRE_X_SERVER();
    const std::string display = testing::shared_x_server().display;
    RecordingClient client(display);
    ASSERT_TRUE(client.ok());
    client.start_reading();
    X11DesktopInput input(display);
    // The input finds the client through the _NET_ACTIVE_WINDOW property the client set on the
    // root.
    ASSERT_EQ(input.foreground_window(), std::optional<std::uint64_t>(client.window()));

    // Mixes a Latin-1 letter, Unicode keysyms, a character outside the basic plane, a space, line
    // breaks and a tab.
    const std::string text = "ü€😀 a\nB\t!\n";
    const auto strokes = plan_key_strokes(text);
    auto sent = input.type(strokes);
    ASSERT_TRUE(sent) << sent.error();
    // The count returned by type must equal the number of X events planned for these strokes.
    EXPECT_EQ(*sent, DesktopInput::key_events_for(strokes));
    // The final "\n" is dropped by plan_key_strokes, and the inner one arrives as Shift+Return,
    // recorded as "⏎".
    const std::string expected = "ü€😀 a⏎B\t!";
    EXPECT_TRUE(testing::wait_until([&] { return client.text() == expected; }, std::chrono::seconds(30))) << client.text();

}

TEST(DesktopInput, MoreDistinctCharactersThanSpareKeycodesArriveExactly) {
    MIVORA_REQUIRE_X_SERVER();
    const std::string display = testing::shared_x_server().display;
    RecordingClient client(display);
    ASSERT_TRUE(client.ok());
    std::string text;
    // More distinct characters than the keyboard has spare keycodes: keycodes are reused.
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 400; ++cp) text += utf8_of(cp);
    client.start_reading();
    {
        // Scoped so the input is destroyed before the keyboard mapping is inspected below.
        X11DesktopInput input(display);
        auto sent = input.type(plan_key_strokes(text));
        ASSERT_TRUE(sent) << sent.error();
        // Reused keycodes must not turn into earlier characters: the received text has to match
        // byte for byte.
        EXPECT_TRUE(testing::wait_until([&] { return client.text() == text; }, std::chrono::seconds(60)));
        EXPECT_EQ(client.text(), text);
    }
    // Gone, it leaves the keyboard as it found it.
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    // Keycode 0 means no key carries the last character's keysym any more.
    EXPECT_EQ(XKeysymToKeycode(d, keysym_for_code_point(0x4E00 + 399)), 0);
    XCloseDisplay(d);
}

TEST(DesktopInput, NoActiveWindowOnTheRootMeansNone) {
    MIVORA_REQUIRE_X_SERVER();
    const std::string display = testing::shared_x_server().display;
    RecordingClient client(display);
    ASSERT_TRUE(client.ok());
    // Moves the focus to PointerRoot and stores 0 in the root's _NET_ACTIVE_WINDOW.
    client.make_active(None);
    X11DesktopInput input(display);
    EXPECT_FALSE(input.foreground_window().has_value());
}

// ---- global shortcuts ------------------------------------------------------------------------------

TEST(Accelerators, ParseAndRefuse) {
    // CommandOrControl maps to the Control modifier.
    auto ctrl_shift_v = parse_accelerator("CommandOrControl+Shift+V");
    ASSERT_TRUE(ctrl_shift_v);
    EXPECT_EQ(ctrl_shift_v->modifiers, kModControl | kModShift);
    EXPECT_EQ(ctrl_shift_v->keysym, static_cast<std::uint32_t>(XK_v));
    // Case, spaces and the order of modifiers leave the id unchanged, so the same combination
    // compares equal however it is written.
    EXPECT_EQ(parse_accelerator(" shift + ctrl + v ")->id, ctrl_shift_v->id);
    EXPECT_EQ(parse_accelerator("Alt+F12")->keysym, static_cast<std::uint32_t>(XK_F12));
    EXPECT_EQ(parse_accelerator("Ctrl+Comma")->keysym, static_cast<std::uint32_t>(XK_comma));
    // After the separator, a lone "+" is the key itself.
    EXPECT_EQ(parse_accelerator("Ctrl++")->keysym, static_cast<std::uint32_t>(XK_plus));
    EXPECT_EQ(parse_accelerator("Meta+Space")->modifiers, kModSuper);
    EXPECT_NE(parse_accelerator("Ctrl+V")->id, ctrl_shift_v->id);
    // Refused: empty text, a missing key, modifiers only, an unknown key name, two keys, a leading
    // separator, and F25.
    for (const char* bad : {"", "Ctrl+", "Ctrl+Shift", "Ctrl+Banana", "Ctrl+A+B", "+A", "F25"})
        EXPECT_FALSE(parse_accelerator(bad)) << bad;
}

// Collects handler calls; each access takes the mutex, and get returns a copy so comparisons
// happen without holding it.
struct Fired {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// XTest injects the event as if typed; XSync makes the server handle it before the next one is
// sent, which keeps the order.
void fake_key(Display* d, KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
}

TEST(GlobalShortcuts, GrabbedKeysGivePressOnceAndRelease) {
    MIVORA_REQUIRE_X_SERVER();
    const std::string display = testing::shared_x_server().display;
    auto shortcuts = X11GlobalShortcuts::open(display);
    ASSERT_TRUE(shortcuts) << shortcuts.error();
    Fired fired;
    (*shortcuts)->set_handler([&](const GlobalShortcut&, bool pressed) { fired.add(pressed ? "press" : "release"); });
    const auto shortcut = *parse_accelerator("Ctrl+Shift+V");
    ASSERT_TRUE((*shortcuts)->register_shortcut(shortcut));

    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    fake_key(d, XK_Control_L, true);
    fake_key(d, XK_Shift_L, true);
    fake_key(d, XK_v, true);
    // A second press without a release is an auto-repeat; the handler must still report a single
    // press.
    fake_key(d, XK_v, true);  // held: the key repeats
    fake_key(d, XK_v, false);
    fake_key(d, XK_Shift_L, false);
    fake_key(d, XK_Control_L, false);
    // V alone is not the shortcut.
    fake_key(d, XK_v, true);
    fake_key(d, XK_v, false);
    const std::vector<std::string> expected{"press", "release"};
    // Waits for the first two events, then the sleep leaves time for any extra event from the
    // repeat or the bare V to show up before the exact comparison.
    EXPECT_TRUE(testing::wait_until([&] { return fired.get().size() >= 2; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fired.get(), expected);

    // Unregistered, the keys go nowhere near us.
    ASSERT_TRUE((*shortcuts)->unregister_shortcut(shortcut));
    fake_key(d, XK_Control_L, true);
    fake_key(d, XK_Shift_L, true);
    fake_key(d, XK_v, true);
    fake_key(d, XK_v, false);
    fake_key(d, XK_Shift_L, false);
    fake_key(d, XK_Control_L, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still exactly press and release: the combination reached nothing after unregistering.
    EXPECT_EQ(fired.get(), expected);
    XCloseDisplay(d);
}

TEST(GlobalShortcuts, AnotherClientsGrabMakesRegistrationFail) {
    MIVORA_REQUIRE_X_SERVER();
    const std::string display = testing::shared_x_server().display;
    Display* other = XOpenDisplay(display.c_str());
    ASSERT_NE(other, nullptr);
    // Another connection takes Ctrl+Alt+K on the root first, so the server refuses the grab we ask
    // for.
    XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);

    auto shortcuts = X11GlobalShortcuts::open(display);
    ASSERT_TRUE(shortcuts) << shortcuts.error();
    auto refused = (*shortcuts)->register_shortcut(*parse_accelerator("Ctrl+Alt+K"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the combination is already taken by another application");
    // Nothing of the attempt is left: once the other client lets go, the combination is free.
    XCloseDisplay(other);
    EXPECT_TRUE((*shortcuts)->register_shortcut(*parse_accelerator("Ctrl+Alt+K")));
}

}  // namespace
}  // namespace mivora::platform
