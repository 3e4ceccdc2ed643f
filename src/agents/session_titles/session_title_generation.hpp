#pragma once
// Session titles asked of Claude Code: one non-interactive run per title, its answer cleaned and
// vetted, and a process-wide state that answers a repeated request from a five-minute cache, lets
// identical requests in flight share one run and lets at most two runs exist at once.
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/task_runtime.hpp"

namespace mivora {

inline constexpr std::string_view kTitleFromInputFailed = "无法从当前输入提炼标题";
inline constexpr std::string_view kTitleGenerationBusy = "title-generation-busy";
inline constexpr std::string_view kTitleGenerationCancelled = "title-generation-cancelled";
inline constexpr std::string_view kClaudeTitleTimedOut = "Claude 标题提炼超时";
inline constexpr std::string_view kClaudeTitleFailed = "Claude 标题提炼失败";
inline constexpr std::string_view kClaudeTitleEmpty = "Claude 未返回标题";
inline constexpr std::string_view kClaudeTitleInvalid = "Claude 返回了无效标题";

// SHA-256 of the normalised path's length (64-bit little-endian), the path, then the prompt as
// received. The path is normalised with "\" as "/" and without trailing "/" (its letter case is
// kept: paths are compared exactly here).
using TitleRequestKey = std::array<unsigned char, 32>;
TitleRequestKey title_request_key(std::string_view prompt, std::string_view path);

// What Claude is asked: the instructions, a line feed, then the prompt trimmed.
std::string title_request_text(std::string_view prompt);

// False for an answer that reads like a refusal, a question back or a label instead of a title.
bool passes_title_answer_checks(std::string_view title);

struct ClaudeTitleRunOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // Bytes kept of each output stream; the rest is read and dropped.
    std::size_t max_output_bytes = 1024 * 1024;
};

// Runs `claude -p <request> --output-format text --max-turns 1` in `path` (when not blank) to its
// end or the time-out, and returns the vetted title or the error text. Blocks.
Result<std::string> generate_claude_title(std::string_view prompt, std::string_view path,
                                          const ClaudeTitleRunOptions& options = {});

class TitleGenerationState : public std::enable_shared_from_this<TitleGenerationState> {
public:
    using Outcome = Result<std::string>;
    // The blocking step that makes one title (generate_claude_title in the application).
    using Generator = std::function<Outcome(const std::string& prompt, const std::string& path)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        std::size_t permits = 2;
        std::size_t max_pending_keys = 16;
        std::size_t max_waiters_per_key = 16;
        std::size_t max_cache_entries = 64;
        std::chrono::milliseconds cache_ttl{std::chrono::seconds(300)};
        Clock clock;  // empty: the steady clock
    };

    // One waiting call. `deliver` gets the outcome exactly once; `gone`, when given, tells that
    // the call has ended already (it is then dropped from the list instead of counted).
    struct Waiter {
        std::function<void(Outcome)> deliver;
        std::function<bool()> gone;
    };

    static std::shared_ptr<TitleGenerationState> create(TaskRuntime& runtime, Generator generator, Options options);
    static std::shared_ptr<TitleGenerationState> create(TaskRuntime& runtime, Generator generator) {
        return create(runtime, std::move(generator), Options{});
    }
    // The application's state: Claude runs on the shared runtime's blocking pool. Made on first use.
    static TitleGenerationState& shared();

    // A cached title or a refusal comes back at once. Otherwise the call joins the generation of
    // its key, or starts one, and its waiter gets the outcome later: none is returned.
    std::optional<Outcome> request(std::string_view prompt, std::string_view path, Waiter waiter);

    std::size_t cached_titles() const;
    std::size_t pending_keys() const;

    ~TitleGenerationState();

private:
    struct Sender;
    struct Job;
    struct CacheEntry {
        std::chrono::steady_clock::time_point created;
        std::string title;
    };

    TitleGenerationState(TaskRuntime& runtime, Generator generator, Options options);
    std::chrono::steady_clock::time_point now() const;
    void acquire_permit(std::shared_ptr<Job> job);
    void release_permit();
    void launch(std::shared_ptr<Job> job);
    void finish(const TitleRequestKey& key, const Outcome& outcome);

    TaskRuntime& runtime_;
    Generator generator_;
    Options options_;

    mutable std::mutex mutex_;  // pending_ and cache_; only short map work under it
    std::map<TitleRequestKey, std::vector<std::shared_ptr<Sender>>> pending_;
    std::map<TitleRequestKey, CacheEntry> cache_;

    std::mutex permit_mutex_;  // the permits: free ones and the jobs waiting, first come first served
    std::size_t free_permits_ = 0;
    std::deque<std::shared_ptr<Job>> waiting_;
};

}  // namespace mivora
