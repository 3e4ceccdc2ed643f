#pragma once
// The voice overlay strip: brought up near the user's work by whichever window asks, taken down
// only by the window that brought it up.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "host/app.hpp"
#include "platform/display_platform.hpp"

namespace mivora {

inline constexpr std::int32_t kVoiceOverlayWidth = 520;
inline constexpr std::int32_t kVoiceOverlayHeight = 88;
inline constexpr std::int32_t kVoiceOverlayBottomOffset = 192;

class VoiceOverlayState {
public:
    std::optional<std::string> owner() const;
    void set_owner(std::string label);
    // Clears the owner when it is `label` (one hold of the lock); true when it did.
    bool release_owner(const std::string& label);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> owner_;
};

// The overlay's top-left corner in a monitor's work area: centred horizontally, its top 192 pixels
// above the work area's bottom but never above its top.
std::pair<std::int32_t, std::int32_t> voice_overlay_position(const WorkArea& area);

// The registered display, else a process-wide headless one.
std::shared_ptr<DisplayPlatform> display_platform_of(host::App& app);

// The monitor for the overlay when `caller` asks (see the source for the preference order).
Result<MonitorInfo> place_voice_overlay(DisplayPlatform& display, host::Window& caller);

Unit ensure_voice_overlay_window(std::shared_ptr<host::Window> caller, VoiceOverlayState& state, host::App& app);
Unit hide_voice_overlay_window(std::shared_ptr<host::Window> caller, VoiceOverlayState& state, host::App& app);

}  // namespace mivora
