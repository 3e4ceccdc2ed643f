#pragma once
// Desktop notifications. The desktop implementation talks to the session's notification service;
// the headless one records each notification and announces it as an event, and tests activate
// them as a user's click would.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/app.hpp"

namespace mivora {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Makes the application known to the notification service under "com.mivora.desktop" with its
    // display name and icon. Done before every session toast.
    virtual Unit register_app_identity() = 0;
    // A silent, short-lived toast with the title and the body as its two lines; `on_activated` runs
    // (on any thread) when the user clicks it.
    virtual Unit show_session_toast(shell::App& app, const std::string& title, const std::string& body,
                                    std::function<void()> on_activated) = 0;
    // A plain notification without click handling.
    virtual Unit show_plain_notification(shell::App& app, const std::string& title, const std::string& body) = 0;
};

// The event that announces a recorded notification to the pages and back-end listeners:
// {"id": n, "kind": "toast" | "plain", "title": …, "body": …}.
inline constexpr const char* kRecordedNotificationEvent = "mivora:notification-recorded";

// Without a notification service: every notification is kept and announced.
class RecordingNotifier : public Notifier {
public:
    struct Record {
        std::uint64_t id = 0;
        std::string kind;  // "toast" or "plain"
        std::string title;
        std::string body;
    };

    Unit register_app_identity() override { return {}; }
    Unit show_session_toast(shell::App& app, const std::string& title, const std::string& body,
                            std::function<void()> on_activated) override;
    Unit show_plain_notification(shell::App& app, const std::string& title, const std::string& body) override;

    std::vector<Record> records() const;
    // Clicks the toast with this id on the calling thread; false when there is no such toast.
    bool activate(std::uint64_t id);

private:
    Record add(shell::App& app, std::string kind, const std::string& title, const std::string& body,
               std::function<void()> on_activated);

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::vector<Record> records_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
};

}  // namespace mivora
