#pragma once
// The process-wide settings revision: a lock and a counter that starts at 0 with the process and
// grows by one with every stored change of the persistent settings. Every settings event carries it,
// so windows can drop an event older than what they already hold.
//
// Lock order: this lock first, the Database lock inside it.
#include <cstdint>
#include <limits>
#include <mutex>

namespace mivora {

class PersistentSettingsRevision {
public:
    // The held lock; the counter is read and moved only through it.
    class Held {
    public:
        std::uint64_t value() const { return revision_->counter_; }
        // Adds one, staying at the largest value once there; returns the new value.
        std::uint64_t increment() {
            auto& c = revision_->counter_;
            if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
            return c;
        }

    private:
        friend class PersistentSettingsRevision;
        explicit Held(PersistentSettingsRevision& r) : revision_(&r), guard_(r.mutex_) {}
        PersistentSettingsRevision* revision_;
        std::unique_lock<std::mutex> guard_;
    };

    PersistentSettingsRevision() = default;
    explicit PersistentSettingsRevision(std::uint64_t start) : counter_(start) {}
    PersistentSettingsRevision(const PersistentSettingsRevision&) = delete;
    PersistentSettingsRevision& operator=(const PersistentSettingsRevision&) = delete;

    [[nodiscard]] Held lock() { return Held(*this); }

    // The one revision of this process.
    static PersistentSettingsRevision& shared() {
        static PersistentSettingsRevision revision;
        return revision;
    }

private:
    std::mutex mutex_;
    std::uint64_t counter_ = 0;
};

}  // namespace mivora
