/*
 * A plug-in whose setup takes the single-instance guard in single_instance_dir() under the
 * identifier plus "-sic". The primary copy serves incoming messages and passes each one, with the
 * app, to on_second_instance. A later copy forwards its message and then calls on_forwarded, or
 * ends the process when there is none. Failing to get the folder, the guard or the server only
 * prints a note, and setup still succeeds, so the app runs unguarded.
 */
#include "host/single_instance_plugin.hpp"

#include <cstdio>
#include <cstdlib>

namespace mivora::host {

namespace {

class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(std::string identifier, SecondInstanceMessage message, SecondInstanceCallback on_second_instance,
                         std::function<void()> on_forwarded)
        : identifier_(std::move(identifier)),
          message_(std::move(message)),
          on_second_instance_(std::move(on_second_instance)),
          on_forwarded_(std::move(on_forwarded)) {}

    std::string name() const override { return "single-instance"; }

    Unit setup(App& app) override {
        auto dir = single_instance_dir();
        if (!dir) return unguarded(dir.error());
        auto guard = SingleInstanceGuard::acquire(*dir, identifier_ + "-sic");
        if (!guard) return unguarded(guard.error());
        guard_ = std::move(*guard);
        if (guard_->role() == SingleInstanceGuard::Role::Primary) {
            App* handle = &app;
            // The lambda keeps a raw pointer to the app and its own copy of the callback. An empty
            // callback drops every message.
            auto deliver = [handle, callback = on_second_instance_](SecondInstanceMessage message) {
                if (callback) callback(*handle, std::move(message));
            };
            if (auto served = guard_->serve(std::move(deliver)); !served) return unguarded(served.error());
            return {};
        }
        auto forwarded = guard_->forward(message_);
        // A failed forward is only reported. When on_forwarded is set, setup still succeeds and
        // this copy keeps running.
        if (!forwarded) std::fprintf(stderr, "Failed to reach the running instance: %s\n", forwarded.error().c_str());
        if (on_forwarded_) {
            on_forwarded_();
            return {};
        }
        // _Exit skips atexit handlers and stdio flushing, hence the explicit flushes. The exit
        // code is 0 when the message reached the running copy, else 1.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(forwarded ? 0 : 1);
    }

private:
    Unit unguarded(const std::string& why) {
        std::fprintf(stderr, "Single-instance guard unavailable, running alone: %s\n", why.c_str());
        return {};
    }

    std::string identifier_;
    SecondInstanceMessage message_;
    SecondInstanceCallback on_second_instance_;
    std::function<void()> on_forwarded_;
    std::unique_ptr<SingleInstanceGuard> guard_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(std::string identifier, SecondInstanceMessage message,
                                                    SecondInstanceCallback on_second_instance,
                                                    std::function<void()> on_forwarded) {
    return std::make_unique<SingleInstancePlugin>(std::move(identifier), std::move(message), std::move(on_second_instance),
                                                  std::move(on_forwarded));
}

}  // namespace mivora::host
