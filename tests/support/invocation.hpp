/*
 * Tests get host::Invocation values whose responder reports into an AnswerProbe, so code under
 * test can be called the way the bridge calls it and its answer checked afterwards. The
 * responder's callback stores the outcome under the probe's mutex and wakes wait, which blocks up
 * to a limit. current reads without waiting. Only the latest answer is kept, with a running count.
 */
#pragma once
// Builds invocations the way the bridge does and records their single answer.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "host/app.hpp"

namespace mivora::testing {

struct RecordedAnswer {
    bool ok = false;
    bool binary = false;
    std::string body;  // JSON text, or the raw bytes when binary
    // How many times a responder of this probe answered; above one means a later answer overwrote
    // an earlier one.
    int count = 0;
};

class AnswerProbe {
public:
    std::shared_ptr<host::Responder> responder(const std::string& command) {
        // The callback captures this, so the probe has to outlive every responder it hands out.
        return std::make_shared<host::Responder>(command, [this](bool ok, std::string body, bool binary) {
            std::lock_guard lock(mutex_);
            answer_.ok = ok;
            answer_.binary = binary;
            answer_.body = std::move(body);
            ++answer_.count;
            cv_.notify_all();
        });
    }

    // Waits (bounded) for the answer.
    RecordedAnswer wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // On timeout the predicate is still false and the copy returned has count 0.
        cv_.wait_for(lock, limit, [&] { return answer_.count > 0; });
        return answer_;
    }

    RecordedAnswer current() {
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    RecordedAnswer answer_;
};

inline host::Invocation make_invocation(host::App* app, const std::string& command, json payload,
                                         AnswerProbe& probe, std::shared_ptr<host::Window> window = nullptr) {
    host::Invocation inv;
    inv.command = command;
    inv.payload = std::move(payload);
    inv.app = app;
    inv.window = std::move(window);
    inv.responder = probe.responder(command);
    return inv;
}

}  // namespace mivora::testing
