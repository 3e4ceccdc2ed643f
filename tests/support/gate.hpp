#pragma once
// A gate that a test opens: whoever passes it waits until then. Stands in for a slow service, a
// busy disk or a long query.
#include <condition_variable>
#include <mutex>

namespace mivora::testing {

class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace mivora::testing
