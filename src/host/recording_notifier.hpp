#pragma once
// Notifications without a notification service: each one is kept and announced as an event, and
// tests activate them as a user's click would.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "host/app.hpp"
#include "platform/notifier.hpp"

namespace mivora::host {

// The event that announces a recorded notification to the pages and back-end listeners:
// {"id": n, "kind": "toast" | "plain", "title": …, "body": …}.
inline constexpr const char* kRecordedNotificationEvent = "mivora:notification-recorded";

// Without a notification service: every notification is kept and announced on `app`, which
// outlives the notifier (it is the application's shared state).
class RecordingNotifier : public Notifier {
public:
    struct Record {
        std::uint64_t id = 0;
        std::string kind;  // "toast" or "plain"
        std::string title;
        std::string body;
    };

    explicit RecordingNotifier(App& app) : app_(app) {}

    Unit register_app_identity() override { return {}; }
    Unit show_session_toast(const std::string& title, const std::string& body,
                            std::function<void()> on_activated) override;
    Unit show_plain_notification(const std::string& title, const std::string& body) override;

    std::vector<Record> records() const;
    // Clicks the toast with this id on the calling thread; false when there is no such toast.
    bool activate(std::uint64_t id);

private:
    Record add(std::string kind, const std::string& title, const std::string& body, std::function<void()> on_activated);

    App& app_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::vector<Record> records_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
};

}  // namespace mivora::host
