#include <condition_variable>
#include <mutex>

#include "host/front_end.hpp"

namespace mivora::host {

namespace {

class HeadlessFrontEnd final : public FrontEnd {
public:
    bool headless() const override { return true; }
    Unit create_window(App&, const std::shared_ptr<Window>&) override { return {}; }
    void window_changed(App&, const std::shared_ptr<Window>&, WindowOp) override {}

    void run(std::function<void()> drain) override {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return quit_ || woken_; });
                if (quit_) return;
                woken_ = false;
            }
            drain();
        }
    }

    void wake() override {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }

    void quit() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool quit_ = false;
};

}  // namespace

void FrontEnd::choose_folder(App&, const std::shared_ptr<Window>&, const std::optional<std::string>&, FolderChoice done) {
    done(fail(std::string(kFolderPickerUnavailable)));
}

std::unique_ptr<FrontEnd> make_headless_front_end() { return std::make_unique<HeadlessFrontEnd>(); }

}  // namespace mivora::host
