/*
 * Implements the headless display: virtual monitors fixed at construction, a foreground rectangle
 * set by its caller, and a per-label record of the geometry requested, all behind one mutex so any
 * thread may call. Monitor lookups take the first monitor, in order, whose work area holds the
 * point; a window's monitor comes from its recorded position, else the primary.
 */
#include "platform/display_platform.hpp"

namespace mivora {

namespace {
// Half-open: the left and top edges belong to the area, the right and bottom do not, so with
// monitors 1920 wide at x 0 and 1920, the point x 1920 falls on the second only. The sum is taken
// in double so it cannot overflow int32.
bool contains(const WorkArea& area, double x, double y) {
    return x >= area.x && y >= area.y && x < static_cast<double>(area.x) + area.width &&
           y < static_cast<double>(area.y) + area.height;
}
}  // namespace

HeadlessDisplay::HeadlessDisplay() : HeadlessDisplay({MonitorInfo{"headless", WorkArea{0, 0, 1920, 1080}}}, 0) {}

HeadlessDisplay::HeadlessDisplay(std::vector<MonitorInfo> monitors, std::optional<std::size_t> primary)
    : monitors_(std::move(monitors)), primary_(primary) {
    // A primary index past the end means no primary monitor, which keeps primary_monitor from
    // indexing out of range.
    if (primary_ && *primary_ >= monitors_.size()) primary_.reset();
}

std::optional<ScreenRect> HeadlessDisplay::foreground_window_rect() {
    std::lock_guard lock(mutex_);
    return foreground_;
}

std::optional<MonitorInfo> HeadlessDisplay::monitor_from_point(double x, double y) {
    std::lock_guard lock(mutex_);
    for (const auto& m : monitors_)
        if (contains(m.work_area, x, y)) return m;
    return std::nullopt;
}

std::optional<MonitorInfo> HeadlessDisplay::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (!primary_) return std::nullopt;
    return monitors_[*primary_];
}

Result<std::optional<MonitorInfo>> HeadlessDisplay::current_monitor(const std::string& window_label) {
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    {
        std::lock_guard lock(mutex_);
        // Only a window with both x and y set counts as placed; a size alone leaves it on the
        // primary.
        if (auto it = geometry_.find(window_label); it != geometry_.end() && it->second.x && it->second.y)
            position = std::make_pair(*it->second.x, *it->second.y);
    }
    // The lock is released before this call because monitor_from_point takes the same
    // non-recursive mutex.
    if (position) return monitor_from_point(position->first, position->second);
    return primary_monitor();
}

Unit HeadlessDisplay::set_size(const std::string& window_label, std::int32_t width, std::int32_t height) {
    std::lock_guard lock(mutex_);
    auto& g = geometry_[window_label];
    g.width = width;
    g.height = height;
    return {};
}

Unit HeadlessDisplay::set_position(const std::string& window_label, std::int32_t x, std::int32_t y) {
    std::lock_guard lock(mutex_);
    auto& g = geometry_[window_label];
    g.x = x;
    g.y = y;
    return {};
}

Unit HeadlessDisplay::set_always_on_top(const std::string& window_label, bool on_top) {
    std::lock_guard lock(mutex_);
    geometry_[window_label].always_on_top = on_top;
    return {};
}

Unit HeadlessDisplay::set_ignore_cursor_events(const std::string& window_label, bool ignore) {
    std::lock_guard lock(mutex_);
    geometry_[window_label].ignore_cursor_events = ignore;
    return {};
}

void HeadlessDisplay::set_foreground_window_rect(std::optional<ScreenRect> rect) {
    std::lock_guard lock(mutex_);
    foreground_ = rect;
}

HeadlessDisplay::Geometry HeadlessDisplay::geometry(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = geometry_.find(label);
    // An unknown label reads as every field unset and both flags false.
    return it == geometry_.end() ? Geometry{} : it->second;
}

}  // namespace mivora
