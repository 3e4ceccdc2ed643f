/*
 * Tests for the voice overlay window: the pure placement function that centres a 520×88 overlay
 * near the bottom of a work area, and the ensure and hide commands that show, position and hand
 * the overlay between calling windows. OverlayFixture builds an app with three ordinary windows
 * plus a hidden, non-focusable "voice-overlay" window, and registers a TestDisplay as the
 * DisplayPlatform. TestDisplay wraps the headless display so a test can force the reported monitor
 * or inject errors into the monitor and position steps. The tests then read back geometry,
 * visibility and the overlay's recorded owner.
 */
#include "features/voice_overlay/voice_overlay.hpp"

#include <gtest/gtest.h>

#include "features/project_windows/window_test_support.hpp"

namespace mivora {
namespace {

using testing::WindowApp;

// Two monitors side by side; the second one is primary unless told otherwise.
class TestDisplay : public HeadlessDisplay {
public:
    // Monitor 0 is "left" at the origin and monitor 1 is "right" beside it; the default primary
    // index 0 makes "left" primary, and std::nullopt means no primary at all.
    TestDisplay(std::optional<std::size_t> primary = 0)
        : HeadlessDisplay({MonitorInfo{"left", WorkArea{0, 0, 1920, 1040}}, MonitorInfo{"right", WorkArea{1920, 0, 2560, 1400}}},
                          primary) {}

    // An injected error wins over a forced monitor, which wins over the headless lookup.
    Result<std::optional<MonitorInfo>> current_monitor(const std::string& window_label) override {
        if (monitor_error) return fail(*monitor_error);
        if (window_monitor) return *window_monitor;
        return HeadlessDisplay::current_monitor(window_label);
    }
    Unit set_position(const std::string& window_label, std::int32_t x, std::int32_t y) override {
        if (position_error) return fail(*position_error);
        return HeadlessDisplay::set_position(window_label, x, y);
    }

    std::optional<std::string> monitor_error;
    // The outer optional says whether to override; an engaged but empty inner value makes the
    // display report that the window is on no monitor.
    std::optional<std::optional<MonitorInfo>> window_monitor;
    std::optional<std::string> position_error;
};

struct OverlayFixture {
    // The display is shared with the app so the test can keep changing its knobs after the overlay
    // commands start using it.
    explicit OverlayFixture(std::optional<std::size_t> primary = 0) : display(std::make_shared<TestDisplay>(primary)) {
        // The WindowApp constructor receives the three caller labels; the callback runs during app
        // building so the platform is registered before any command can query it.
        w = std::make_unique<WindowApp>(std::vector<std::string>{"main", "project:a", "voice-worker"},
                                        [this](host::AppBuilder& b) { b.manage<DisplayPlatform>(display); });
        host::WindowConfig overlay;
        overlay.label = "voice-overlay";
        overlay.visible = false;
        overlay.focusable = false;
        // The overlay window starts hidden, which the ownership and failure tests rely on when
        // they check visibility.
        w->app->create_window(overlay).value();
    }
    // The label is the window issuing the command, and it is what becomes the overlay's owner on
    // success.
    testing::RecordedAnswer ensure(const std::string& label) { return w->call("ensure_voice_overlay_window", json(nullptr), label); }
    testing::RecordedAnswer hide(const std::string& label) { return w->call("hide_voice_overlay_window", json(nullptr), label); }
    std::pair<std::int32_t, std::int32_t> position() {
        auto g = display->geometry("voice-overlay");
        // A coordinate that was never set reads as -1, so an unpositioned overlay cannot match any
        // expected position.
        return {g.x.value_or(-1), g.y.value_or(-1)};
    }
    bool visible() { return w->app->get_window("voice-overlay")->is_visible(); }

    std::shared_ptr<TestDisplay> display;
    std::unique_ptr<WindowApp> w;
};

// Worked numbers: x = area.x + (area.width − 520) / 2 and y = area.y + area.height − 192, pushed
// up to area.y when the area is shorter than 192. For 1920×1040 that is x = 700 and y = 848; for
// the 150-high area at y = 50, 50 + 150 − 192 = 8 falls below the top, so y becomes 50.
TEST(VoiceOverlay, PositionInTheWorkArea) {
    struct Case {
        WorkArea area;
        std::pair<std::int32_t, std::int32_t> at;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1920, 1040}, {700, 848}},
        {{1920, 0, 2560, 1400}, {1920 + 1020, 1208}},
        {{0, 50, 1920, 150}, {700, 50}},            // lower than 192 pixels: the top edge
        {{-1280, -200, 1280, 1024}, {-900, 632}},   // left of and above the primary monitor
        {{0, 0, 400, 300}, {-60, 108}},             // narrower than the overlay
        {{0, 0, 1921, 1040}, {700, 848}},           // odd widths round toward zero
    };
    for (const auto& c : cases) EXPECT_EQ(voice_overlay_position(c.area), c.at) << c.area.x << "," << c.area.width;
}

TEST(VoiceOverlay, AWindowBringsItUpOnItsOwnMonitor) {
    OverlayFixture f;
    f.display->window_monitor = MonitorInfo{"right", WorkArea{1920, 0, 2560, 1400}};
    // A successful command answers with a JSON null body.
    EXPECT_EQ(f.ensure("project:a").body, "null");
    EXPECT_TRUE(f.visible());
    // 2940 = 1920 + (2560 − 520) / 2 and 1208 = 1400 − 192, placing it on the caller's "right"
    // monitor.
    EXPECT_EQ(f.position(), std::make_pair(2940, 1208));
    auto g = f.display->geometry("voice-overlay");
    EXPECT_EQ(g.width, 520);
    EXPECT_EQ(g.height, 88);
    EXPECT_TRUE(g.always_on_top);
    EXPECT_TRUE(g.ignore_cursor_events);
    EXPECT_EQ(f.w->overlay->owner(), "project:a");

    // Asked again while visible: it stays where it is and changes hands.
    f.display->window_monitor = MonitorInfo{"left", WorkArea{0, 0, 1920, 1040}};
    // The monitor is switched to "left" first to prove a second ensure on a visible overlay does
    // not reposition it.
    EXPECT_EQ(f.ensure("main").body, "null");
    EXPECT_EQ(f.position(), std::make_pair(2940, 1208));
    EXPECT_EQ(f.w->overlay->owner(), "main");

    // Only the owner takes it down.
    EXPECT_EQ(f.hide("project:a").body, "null");
    EXPECT_TRUE(f.visible());
    EXPECT_EQ(f.hide("main").body, "null");
    EXPECT_FALSE(f.visible());
    EXPECT_FALSE(f.w->overlay->owner());
    // Hiding with no owner is accepted and still answers null.
    EXPECT_EQ(f.hide("main").body, "null");
}

// For the "voice-worker" caller the monitor comes from the foreground window's rectangle; an empty
// or off-screen rectangle, or none, falls back to the primary monitor, then to the worker's own
// monitor, and with none of these the command fails.
TEST(VoiceOverlay, TheWorkerFollowsTheForegroundWindow) {
    struct Case {
        std::string name;
        std::optional<ScreenRect> foreground;
        std::optional<std::size_t> primary;
        std::optional<std::optional<MonitorInfo>> worker_monitor;
        std::string expected;  // "left", "right" or an error text
    };
    const MonitorInfo right{"right", WorkArea{1920, 0, 2560, 1400}};
    const std::vector<Case> cases = {
        {"typing on the second monitor", ScreenRect{2000, 100, 800, 600}, 0, {}, "right"},
        {"no foreground window: the primary", std::nullopt, 1, {}, "right"},
        {"an empty foreground rectangle: the primary", ScreenRect{2000, 100, 0, 600}, 0, {}, "left"},
        {"foreground off every monitor: the primary", ScreenRect{-5000, -5000, 10, 10}, 1, {}, "right"},
        {"no primary: the worker's own", std::nullopt, std::nullopt, std::optional<MonitorInfo>(right), "right"},
        {"nothing at all", std::nullopt, std::nullopt, std::optional<MonitorInfo>(), "未找到当前显示器"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, since each case needs its own primary index.
        OverlayFixture f(c.primary);
        f.display->set_foreground_window_rect(c.foreground);
        if (c.worker_monitor) f.display->window_monitor = *c.worker_monitor;
        auto answer = f.ensure("voice-worker");
        if (c.expected == "left" || c.expected == "right") {
            ASSERT_EQ(answer.body, "null");
            // Only x is checked: 700 is the centred x on "left" and 2940 on "right".
            EXPECT_EQ(f.position().first, c.expected == "left" ? 700 : 2940);
            EXPECT_EQ(f.w->overlay->owner(), "voice-worker");
        } else {
            // An error answer's body is the JSON-encoded error text, and the overlay stays hidden.
            EXPECT_EQ(answer.body, json(c.expected).dump());
            EXPECT_FALSE(f.visible());
        }
    }
}

TEST(VoiceOverlay, FailuresStopTheStepsAndKeepTheOwner) {
    {
        OverlayFixture f;
        f.display->monitor_error = "no screen";
        // The display's error text is appended to a fixed prefix.
        EXPECT_EQ(f.ensure("main").body, json("获取显示器信息失败: no screen").dump());
        f.display->monitor_error.reset();
        f.display->window_monitor = std::optional<MonitorInfo>();
        EXPECT_EQ(f.ensure("main").body, json("未找到当前显示器").dump());
    }
    OverlayFixture f;
    // An owner set beforehand shows that a failed ensure leaves ownership untouched.
    f.w->overlay->set_owner("project:a");
    f.display->position_error = "refused";
    EXPECT_EQ(f.ensure("main").body, json("Failed to position voice overlay: refused").dump());
    // Sizing runs before positioning and is not rolled back when positioning fails.
    EXPECT_EQ(f.display->geometry("voice-overlay").width, 520) << "the size step before it stays done";
    EXPECT_FALSE(f.visible());
    EXPECT_EQ(f.w->overlay->owner(), "project:a");

    ASSERT_TRUE(f.w->app->get_window("voice-overlay")->destroy());
    // Once the overlay window is destroyed, ensure fails with its own error text.
    EXPECT_EQ(f.ensure("main").body, json("语音悬浮窗未初始化").dump());
}

}  // namespace
}  // namespace mivora
