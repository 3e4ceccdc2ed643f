#pragma once
// The refresh cache of one quota source: entries keyed by a fingerprint of the account (in the
// Claude store: by session), each following the discipline of quota_refresh.hpp, behind one lock
// that a reader holds from the decision through its whole query to the recording. So requests to one reader run one after
// another, and a request that waited behind a check is answered by that check (it was recorded
// after the request began), even when forced.
//
// At most 2048 entries: a new fingerprint in a full cache evicts the entry checked longest ago.
// A check that throws leaves the cache poisoned for good: every later request then fails with
// "Usage cache lock poisoned", and nothing is changed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agents/rate_limits/quota_refresh.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace mivora {

inline constexpr std::string_view kUsageCacheLockPoisoned = "Usage cache lock poisoned";

// A reader's answer: its snapshot data, the next timed refresh (none when never) and when the
// answer was made.
template <class Data>
struct QuotaAnswer {
    Data data;
    std::optional<std::int64_t> next_retry_at;
    std::int64_t checked_at = 0;
};

// The 64-bit FNV-1a hash that fingerprints and stamps are made of; the values never leave the
// process.
class Fingerprint {
public:
    Fingerprint& add(std::string_view bytes) {
        for (unsigned char c : bytes) {
            hash_ ^= c;
            hash_ *= 0x100000001b3ULL;
        }
        // The length ends each part, so ("ab", "c") and ("a", "bc") differ.
        return add_number(bytes.size());
    }
    Fingerprint& add_number(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            hash_ ^= static_cast<unsigned char>(value >> (i * 8));
            hash_ *= 0x100000001b3ULL;
        }
        return *this;
    }
    // Present and absent values of the same bytes differ.
    Fingerprint& add_optional(const std::optional<std::string>& bytes) {
        add_number(bytes ? 1 : 0);
        if (bytes) add(*bytes);
        return *this;
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// `Key`: an account fingerprint in the readers, a session id in the Claude store.
template <class Data, class Key = std::uint64_t>
class QuotaCache {
public:
    static constexpr std::size_t kMaxEntries = 2048;
    using Entry = QuotaRefreshEntry<Data>;

    // `clock` gives the current Unix ms (now_unix_ms when empty); `poisoned_text` is the error of
    // every request once a holder of the lock failed.
    explicit QuotaCache(std::function<std::int64_t()> clock = {},
                        std::string poisoned_text = std::string(kUsageCacheLockPoisoned))
        : clock_(std::move(clock)), poisoned_text_(std::move(poisoned_text)) {
        if (!clock_) clock_ = [] { return now_unix_ms(); };
    }

    std::int64_t now() const { return clock_(); }

    // One request made at `requested_at_ms`. Answers from the entry of `key` when it may;
    // otherwise runs `check()` under the lock. `check` gives the new data, or an error text that
    // discards the check (the entry stays as it was) and becomes the reader's error. `rule` is the
    // reader's use of the last good data on a failure (record_quota_refresh).
    template <class Check, class Rule>
    Result<QuotaAnswer<Data>> request(const Key& key, std::uint64_t stamp, std::int64_t requested_at_ms, bool force,
                                      Check&& check, Rule&& rule) {
        return with_entry(key, [&](Entry& entry) -> Result<QuotaAnswer<Data>> {
            const std::int64_t now = clock_();
            if (entry.latest && entry.source_stamp == stamp && !quota_refresh_due(entry, requested_at_ms, force, now))
                return answer(entry, *entry.latest);
            Result<Data> fresh = check();
            if (!fresh) return fail(std::move(fresh.error()));
            const auto& recorded = record_quota_refresh(entry, std::move(*fresh), clock_(), rule);
            entry.source_stamp = stamp;
            return answer(entry, recorded);
        });
    }

    // Runs `fn(entry)` under the lock with the entry of `key`, made when missing (evicting the
    // entry checked longest ago when the cache is full). `fn` returns a Result; a throw poisons
    // the cache.
    template <class Fn>
    auto with_entry(const Key& key, Fn&& fn) -> decltype(fn(std::declval<Entry&>())) {
        std::lock_guard lock(mutex_);
        if (poisoned_) return fail(poisoned_text_);
        try {
            return fn(entry_for(key));
        } catch (...) {
            poisoned_ = true;
            return fail(poisoned_text_);
        }
    }

    // The answer for `data` of `entry`: its next refresh (none when never), checked now.
    QuotaAnswer<Data> answer(const Entry& entry, const Data& data) const {
        QuotaAnswer<Data> out{data, std::nullopt, clock_()};
        if (entry.next_refresh_at_ms != kRefreshNever) out.next_retry_at = entry.next_refresh_at_ms;
        return out;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    bool contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return entries_.contains(key);
    }

private:
    Entry& entry_for(const Key& key) {
        if (auto it = entries_.find(key); it != entries_.end()) return it->second;
        if (entries_.size() >= kMaxEntries) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.last_checked_at_ms < oldest->second.last_checked_at_ms) oldest = it;
            entries_.erase(oldest);
        }
        return entries_[key];
    }

    std::function<std::int64_t()> clock_;
    std::string poisoned_text_;
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::unordered_map<Key, Entry> entries_;
};

}  // namespace mivora
