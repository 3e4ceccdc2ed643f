#pragma once
// Monitors, the foreground window and the window operations the voice overlay needs beyond the
// host's own; windows are named by their labels. A desktop front end registers its implementation
// as shared state under this type; without one the headless display is used.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace mivora {

// Physical pixels.
struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct MonitorInfo {
    std::string name;
    WorkArea work_area;
};

struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

class DisplayPlatform {
public:
    virtual ~DisplayPlatform() = default;
    // The rectangle of the system's foreground window; none when there is no foreground window or
    // its rectangle cannot be read.
    virtual std::optional<ScreenRect> foreground_window_rect() = 0;
    virtual std::optional<MonitorInfo> monitor_from_point(double x, double y) = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    // The monitor the window is on; none when it is on no monitor.
    virtual Result<std::optional<MonitorInfo>> current_monitor(const std::string& window_label) = 0;

    virtual Unit set_size(const std::string& window_label, std::int32_t width, std::int32_t height) = 0;
    virtual Unit set_position(const std::string& window_label, std::int32_t x, std::int32_t y) = 0;
    virtual Unit set_always_on_top(const std::string& window_label, bool on_top) = 0;
    virtual Unit set_ignore_cursor_events(const std::string& window_label, bool ignore) = 0;
};

// Nothing drawn: a set of virtual monitors (by default one 1920 x 1080 monitor, primary, with
// every window on it and no foreground window) and the geometry asked for each window, recorded.
class HeadlessDisplay : public DisplayPlatform {
public:
    struct Geometry {
        std::optional<std::int32_t> width, height, x, y;
        bool always_on_top = false;
        bool ignore_cursor_events = false;
    };

    HeadlessDisplay();
    HeadlessDisplay(std::vector<MonitorInfo> monitors, std::optional<std::size_t> primary);

    std::optional<ScreenRect> foreground_window_rect() override;
    std::optional<MonitorInfo> monitor_from_point(double x, double y) override;
    std::optional<MonitorInfo> primary_monitor() override;
    // A window whose position was set is on the monitor holding that position; any other window
    // is on the primary monitor.
    Result<std::optional<MonitorInfo>> current_monitor(const std::string& window_label) override;

    Unit set_size(const std::string& window_label, std::int32_t width, std::int32_t height) override;
    Unit set_position(const std::string& window_label, std::int32_t x, std::int32_t y) override;
    Unit set_always_on_top(const std::string& window_label, bool on_top) override;
    Unit set_ignore_cursor_events(const std::string& window_label, bool ignore) override;

    void set_foreground_window_rect(std::optional<ScreenRect> rect);
    Geometry geometry(const std::string& label) const;

private:
    mutable std::mutex mutex_;
    std::vector<MonitorInfo> monitors_;
    std::optional<std::size_t> primary_;
    std::optional<ScreenRect> foreground_;
    std::map<std::string, Geometry> geometry_;
};

}  // namespace mivora
