/*
 * Shows the voice overlay strip on the monitor the user is working on and records which window
 * label brought it up. ensure_voice_overlay_window sizes and places the overlay only while it is
 * hidden. On every call it then reasserts always-on-top and click-through, shows the overlay and
 * records the caller as owner. hide_voice_overlay_window hides the overlay only for its current
 * owner, so the latest caller takes ownership and an earlier caller's hide is ignored.
 */
#include "features/voice_overlay/voice_overlay.hpp"

namespace mivora {

std::optional<std::string> VoiceOverlayState::owner() const {
    std::lock_guard lock(mutex_);
    return owner_;
}

void VoiceOverlayState::set_owner(std::string label) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(label);
}

bool VoiceOverlayState::release_owner(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!owner_ || *owner_ != label) return false;
    owner_.reset();
    return true;
}

std::pair<std::int32_t, std::int32_t> voice_overlay_position(const WorkArea& area) {
    // For a work area at x=0, y=0, 1920x1040: x = (1920-520)/2 = 700 and y = 1040-192 = 848. A
    // work area less than 192 high clamps y to its top.
    const std::int32_t x = area.x + (area.width - kVoiceOverlayWidth) / 2;
    const std::int32_t below = area.y + area.height - kVoiceOverlayBottomOffset;
    return {x, below > area.y ? below : area.y};
}

std::shared_ptr<DisplayPlatform> display_platform_of(host::App& app) {
    if (auto registered = app.try_state<DisplayPlatform>()) return registered;
    // One headless instance per process, shared by every app that has no registered display.
    static const std::shared_ptr<DisplayPlatform> headless = std::make_shared<HeadlessDisplay>();
    return headless;
}

Result<MonitorInfo> place_voice_overlay(DisplayPlatform& display, host::Window& caller) {
    // For the worker window, the monitor under the centre of the foreground window is tried first,
    // then the primary monitor, and only then the worker's own monitor.
    if (caller.label() == "voice-worker") {
        // The worker has no place of its own: follow the window the user works in.
        std::optional<MonitorInfo> monitor;
        // An absent or zero-sized foreground rectangle is skipped; the centre is computed with
        // floating-point halves.
        if (auto rect = display.foreground_window_rect(); rect && rect->width > 0 && rect->height > 0)
            monitor = display.monitor_from_point(rect->x + rect->width * 0.5, rect->y + rect->height * 0.5);
        if (!monitor) monitor = display.primary_monitor();
        if (!monitor) {
            // For the worker, a failed lookup of its own monitor counts as "no monitor", whereas
            // other callers have the lookup error returned.
            if (auto own = display.current_monitor(caller.label()); own) monitor = *own;
        }
        if (!monitor) return fail("未找到当前显示器");
        return *monitor;
    }
    auto own = display.current_monitor(caller.label());
    if (!own) return fail_with("获取显示器信息失败: ", own.error());
    // Any other caller uses only its own monitor; a lookup error and a lookup that finds none fail
    // with different texts.
    if (!*own) return fail("未找到当前显示器");
    return **own;
}

Unit ensure_voice_overlay_window(std::shared_ptr<host::Window> caller, VoiceOverlayState& state, host::App& app) {
    auto overlay = app.get_window("voice-overlay");
    if (!overlay) return fail("语音悬浮窗未初始化");
    auto display = display_platform_of(app);
    // A visible overlay keeps its size and position, so a second caller does not move it onto its
    // own monitor.
    if (!overlay->is_visible()) {
        auto monitor = place_voice_overlay(*display, *caller);
        if (!monitor) return fail(monitor.error());
        if (auto sized = display->set_size(overlay->label(), kVoiceOverlayWidth, kVoiceOverlayHeight); !sized)
            return fail_with("Failed to size voice overlay: ", sized.error());
        const auto [x, y] = voice_overlay_position(monitor->work_area);
        if (auto placed = display->set_position(overlay->label(), x, y); !placed)
            return fail_with("Failed to position voice overlay: ", placed.error());
    }
    // These steps run on every call, visible or not, and any failure returns before the owner
    // changes.
    if (auto on_top = display->set_always_on_top(overlay->label(), true); !on_top)
        return fail_with("Failed to keep voice overlay on top: ", on_top.error());
    if (auto through = display->set_ignore_cursor_events(overlay->label(), true); !through)
        return fail_with("Failed to make voice overlay click-through: ", through.error());
    if (auto shown = overlay->show(); !shown) return fail_with("Failed to show voice overlay: ", shown.error());
    // Ownership moves to the latest caller even when another window had already shown the overlay.
    state.set_owner(caller->label());
    return {};
}

Unit hide_voice_overlay_window(std::shared_ptr<host::Window> caller, VoiceOverlayState& state, host::App& app) {
    // A hide from a non-owner is a silent success; hide errors are dropped after ownership has
    // been released.
    if (!state.release_owner(caller->label())) return {};
    if (auto overlay = app.get_window("voice-overlay")) (void)overlay->hide();
    return {};
}

}  // namespace mivora
