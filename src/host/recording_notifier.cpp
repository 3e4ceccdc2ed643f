/*
 * Keeps every notification as a Record with an increasing id, stores the handler of any toast that
 * has one, and emits kRecordedNotificationEvent on the app. activate runs a stored handler by id.
 * The mutex guards the counter and both lists, nothing else.
 */
#include "host/recording_notifier.hpp"

namespace mivora::host {

RecordingNotifier::Record RecordingNotifier::add(std::string kind, const std::string& title, const std::string& body,
                                                 std::function<void()> on_activated) {
    Record record;
    {
        // The lock is released before the event is emitted, so a listener that calls records() or
        // activate() does not wait on mutex_.
        std::lock_guard lock(mutex_);
        record = Record{next_id_++, std::move(kind), title, body};
        records_.push_back(record);
        // Plain notifications pass an empty function, so only toasts with a handler can be
        // activated.
        if (on_activated) handlers_.emplace_back(record.id, std::move(on_activated));
    }
    (void)app_.emit(kRecordedNotificationEvent,
                    json{{"id", record.id}, {"kind", record.kind}, {"title", record.title}, {"body", record.body}});
    return record;
}

Unit RecordingNotifier::show_session_toast(const std::string& title, const std::string& body,
                                           std::function<void()> on_activated) {
    // The emit result is discarded, so showing always succeeds.
    add("toast", title, body, std::move(on_activated));
    return {};
}

Unit RecordingNotifier::show_plain_notification(const std::string& title, const std::string& body) {
    add("plain", title, body, {});
    return {};
}

std::vector<RecordingNotifier::Record> RecordingNotifier::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool RecordingNotifier::activate(std::uint64_t id) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        for (auto& [hid, h] : handlers_)
            if (hid == id) handler = h;
    }
    // The handler is copied and run outside the lock, so it may itself add notifications. Ids are
    // unique because next_id_ only grows.
    if (!handler) return false;
    handler();
    return true;
}

}  // namespace mivora::host
