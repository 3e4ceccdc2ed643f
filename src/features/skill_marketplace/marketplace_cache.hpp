#pragma once
// The process-wide caches of the marketplace: a map from a key text to a value and the monotonic
// time it was stored. An entry is fresh while less than 600 s old; a stale entry stays until the
// next store, which first removes every stale entry and then, when 64 or more remain, all of them.
// One mutex per cache, held only for a lookup (the value is copied out) or a store; a mutex left
// unusable by a failed holder makes lookups misses and stores no-ops.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mivora {

using MarketClock = std::function<std::chrono::steady_clock::time_point()>;

template <class V>
class MarketplaceCache {
public:
    static constexpr auto kLifetime = std::chrono::seconds(600);
    static constexpr std::size_t kMostEntries = 64;

    explicit MarketplaceCache(MarketClock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    std::optional<V> fresh(const std::string& key) const {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) lock.lock();
        auto it = entries_.find(key);
        if (it == entries_.end() || clock_() - it->second.stored >= kLifetime) return std::nullopt;
        return it->second.value;
    }
    void store(const std::string& key, V value) {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.stored >= kLifetime; });
        if (entries_.size() >= kMostEntries) entries_.clear();
        entries_[key] = Entry{now, std::move(value)};
    }
    void remove(const std::string& key) {
        std::lock_guard lock(mutex_);
        entries_.erase(key);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    void set_clock(MarketClock clock) {
        std::lock_guard lock(mutex_);
        clock_ = std::move(clock);
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point stored;
        V value;
    };
    mutable std::mutex mutex_;
    MarketClock clock_;
    std::map<std::string, Entry> entries_;
};

}  // namespace mivora
