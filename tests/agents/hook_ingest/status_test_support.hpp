#pragma once
// What the status tests share: a real host app whose emitted events are recorded, a notice
// scheduler that runs held-back notices when the test says so, and payload builders.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "host/app.hpp"
#include "support/test_app.hpp"

namespace mivora::testing {

// Records every task instead of sleeping; `run_all` delivers them.
class ManualNoticeScheduler {
public:
    NoticeScheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> task) {
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
            tasks_.push_back(std::move(task));
        };
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    std::size_t run_all() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
        return tasks.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<std::chrono::milliseconds> delays_;
};

// The payloads an app emitted under one event name, in order.
class EmittedEvents {
public:
    EmittedEvents(host::App& app, const std::string& event) {
        app.listen(event, [this](const json& payload, const std::string&) {
            std::lock_guard lock(mutex_);
            payloads_.push_back(payload);
            cv_.notify_all();
        });
    }
    std::vector<json> all() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return payloads_.size();
    }
    // Waits (bounded) until at least `n` payloads arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return payloads_.size() >= n; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        payloads_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> payloads_;
};

inline const std::string kActorA(64, 'a');
inline const std::string kActorB(64, 'b');
inline const std::string kToolX(64, 'c');
inline const std::string kToolY(64, 'd');
inline const std::string kPermissionP(64, 'e');

// A hook body as the writers send it.
inline json hook_body(const std::string& agent, const std::string& state, const std::string& event_type,
                      std::int64_t created_at, json payload = json::object(), const std::string& session = "s1") {
    static std::uint64_t counter = 0;
    return json{{"version", "1.0"},
                {"agent", agent},
                {"state", state},
                {"event_type", event_type},
                {"event_id", agent + ":" + session + ":" + event_type + ":" + std::to_string(++counter)},
                {"session_id", session},
                {"session_name", "Session " + session},
                {"project_path", "/work/project"},
                {"source", "hook"},
                {"created_at", created_at},
                {"payload", std::move(payload)}};
}

// The correlation object of a tool call.
inline json tool_payload(const std::string& tool, const std::string& actor = kActorA, bool explicit_actor = false,
                         std::optional<std::string> tool_use_id = std::nullopt) {
    json p = {{"toolFingerprint", tool}, {"actorFingerprint", actor}, {"hasExplicitActor", explicit_actor}};
    if (tool_use_id) p["toolUseId"] = *tool_use_id;
    return p;
}

inline json actor_payload(const std::string& actor) { return {{"actorFingerprint", actor}, {"hasExplicitActor", true}}; }

}  // namespace mivora::testing
