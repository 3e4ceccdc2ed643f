/*
 * Produces session titles by running the Claude CLI on a fixed instruction followed by the user's
 * first input, and deduplicates, caches and throttles those runs. request hashes the prompt and
 * normalized path into a key. It then answers from a time-limited cache, joins an in-flight
 * generation for that key, or registers the key and creates a Job. A Job takes a permit from a
 * counter or waits in a queue. launch runs the generator on the blocking pool, releases the permit
 * (which can start the next queued job) and calls finish. finish caches a success and hands the
 * outcome to every waiter of the key through a Sender, which sends at most once.
 */
#include "core/sha256.hpp"
#include "agents/session_titles/session_title_generation.hpp"


#include <algorithm>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "agents/agent_process.hpp"
#include "agents/session_titles/title_derivation.hpp"
#include "agents/session_titles/unicode_properties.hpp"
#include "core/utf8_text.hpp"
#include "platform/process.hpp"

namespace mivora {

namespace {

// Every "\" becomes "/", then trailing "/" go. Paths are compared exactly on this system, so no
// letter case is folded: two folders whose names differ only in case are two projects.
std::string normalized_title_path(std::string_view path) {
    // Example: "C:\proj\" becomes "C:/proj", and "/" alone becomes the empty string.
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
    return slashed;
}

// Counts how many of `words` occur in `text`; each word counts once however often it appears.
std::size_t count_contained(std::u32string_view text, std::initializer_list<std::u32string_view> words) {
    return static_cast<std::size_t>(
        std::count_if(words.begin(), words.end(), [&](std::u32string_view w) { return text.find(w) != std::u32string_view::npos; }));
}

}  // namespace

TitleRequestKey title_request_key(std::string_view prompt, std::string_view path) {
    const std::string normalized = normalized_title_path(path);
    // The path's length enters the hash as 8 little-endian bytes before the path and prompt, so
    // the split is unambiguous: path "ab" with prompt "c" and path "a" with prompt "bc" give
    // different inputs.
    unsigned char length[8];
    std::uint64_t n = normalized.size();
    for (auto& byte : length) {
        byte = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
    return sha256_of({std::string_view(reinterpret_cast<const char*>(length), sizeof length), normalized, prompt});
}

// Builds the request text from a fixed Chinese instruction that asks for a short title summarizing
// the task.
std::string title_request_text(std::string_view prompt) {
    static constexpr std::string_view kLines[] = {
        "请根据下面这段用户首条输入，生成一个简短自然的中文会话标题。",
        "标题必须是对任务意图的语义概括，不是用户原话的节选、复制或简单调换词序。",
        "要求：",
        "1. 输出 8-16 个字，最多不超过 24 个字符",
        "2. 用一个清晰的任务短语概括用户要做什么；保留任务主题和核心对象",
        "3. 不要直接截取、拼接或重排原句；例如“帮我看看开发、调试、代码修改”应概括为“开发调试与代码修改”",
        "4. 不要使用书名号、方括号、引号、emoji 或特殊符号",
        "5. 不要出现“请帮我”“我想”“怎么”“为什么”等口语前缀",
        "6. 只输出标题本身，不要解释，不要换行前后附加内容",
        "",
        "用户输入：",
    };
    // Each fixed line, the empty one included, ends in a newline; the trimmed prompt follows the
    // last label line with no newline after it.
    std::string text;
    for (std::string_view line : kLines) {
        text.append(line);
        text.push_back('\n');
    }
    text.append(trim_unicode_space(prompt));
    return text;
}

// Rejects an answer that contains any phrase of a fixed list, or whose length in code points,
// together with how many words of a list it contains, crosses a threshold.
bool passes_title_answer_checks(std::string_view title) {
    // Phrase checks run on the trimmed, lower-cased text decoded to code points, so "Title:"
    // matches "title:" as well.
    const std::u32string lowered = unicode::decode_utf8(unicode::to_lower(trim_unicode_space(title)));
    if (lowered.empty()) return false;
    static constexpr std::u32string_view kRefusals[] = {
        U"请提供", U"还没有看到", U"未看到", U"无法判断", U"无法提炼", U"无法生成", U"请补充", U"请说明", U"请描述",
        U"请告诉我", U"我还不知道", U"我还没有", U"我无法", U"无法根据", U"根据你提供", U"根据当前内容",
        U"需要更多信息", U"缺少信息", U"缺少内容", U"没有看到", U"没有实际输入", U"没有足够信息", U"请先提供",
        U"请提供问题", U"请提供内容", U"请提供更多", U"根据您的首条输入", U"根据你的首条输入", U"根据首条输入",
        U"根据您的输入", U"根据你的输入", U"这个会话的标题", U"该会话的标题", U"标题建议为", U"标题可以是",
        U"建议标题", U"建议命名为", U"这是对话的第一条消息", U"这是会话的第一条消息", U"这段内容更像",
        U"更合适的标题是", U"可作为标题", U"可以作为标题", U"标题应为", U"标题如下", U"首条消息", U"首条输入",
        U"title:", U"标题:", U"标题：",
    };
    // Any listed phrase found anywhere in the answer rejects it.
    for (auto phrase : kRefusals)
        if (lowered.find(phrase) != std::u32string::npos) return false;

    // The length checks below count code points of the title as given, not bytes.
    const std::u32string text = unicode::decode_utf8(title);
    const std::size_t n = text.size();
    const std::size_t w = count_contained(
        text, {U"根据", U"建议", U"标题", U"会话", U"输入", U"消息", U"内容", U"问题", U"如下", U"应为", U"建议为"});
    // Example: an 11-code-point title that holds three of these words is rejected. "建议为" also
    // contains "建议", so it adds two to the count.
    if (n >= 11 && w >= 3) return false;
    // Titles of 19 or more code points are rejected when two words of this second list occur.
    if (n >= 19 &&
        count_contained(text, {U"请", U"问题", U"内容", U"输入", U"提供", U"看到", U"实际", U"补充"}) >= 2)
        return false;
    if (n >= 12) {
        // From 12 code points on, a full-width or ASCII comma, colon or semicolon, or an
        // ideographic full stop, rejects the title, as do two words of the next list.
        if (text.find_first_of(U"\uFF0C\uFF1A\uFF1B,:;\u3002") != std::u32string::npos) return false;
        const std::size_t f = count_contained(text, {U"根据", U"这是", U"这个", U"可以", U"作为", U"建议", U"因为",
                                                     U"需要", U"如果", U"没有", U"看到", U"提供"});
        if (f >= 2) return false;
    }
    return true;
}

Result<std::string> generate_claude_title(std::string_view prompt, std::string_view path,
                                          const ClaudeTitleRunOptions& options) {
    // If the Claude CLI cannot be located, its error is returned without spawning anything.
    auto executable = locate_claude_cli();
    if (!executable) return fail(executable.error());
    const CliCommand command = claude_command_for_path(*executable);
    platform::SpawnOptions spawn;
    spawn.program = command.program;
    spawn.args = command.args;
    // Claude gets a single prompt argument, plain text output and at most one turn.
    spawn.args.insert(spawn.args.end(),
                      {"-p", title_request_text(prompt), "--output-format", "text", "--max-turns", "1"});
    // A blank path leaves the working directory unset; otherwise Claude runs in the session's
    // folder.
    if (!trim_unicode_space(path).empty()) spawn.cwd = std::filesystem::path(std::string(path));

    // Both outputs are drained while Claude runs, and the time-out ends its whole process tree.
    platform::RunLimits limits;
    limits.timeout = options.timeout;
    limits.max_output_bytes = options.max_output_bytes;
    auto run = platform::run_captured(spawn, limits);
    // Each kind of run failure gets its own message with the platform's detail appended; a
    // time-out uses the fixed time-out text instead.
    if (!run) {
        switch (run.error().kind) {
            case platform::RunError::Kind::Start: return fail_with("启动 Claude 标题提炼失败: ", run.error().detail);
            case platform::RunError::Kind::Wait: return fail_with("等待 Claude 标题提炼进程失败: ", run.error().detail);
            case platform::RunError::Kind::Read: return fail_with("读取 Claude 标题提炼结果失败: ", run.error().detail);
            case platform::RunError::Kind::TimedOut: return fail(std::string(kClaudeTitleTimedOut));
        }
    }
    // An unsuccessful exit reports Claude's trimmed stderr, or the fixed failure text when stderr
    // is blank.
    if (!run->status.success()) {
        const std::string error(trim_unicode_space(decode_utf8_lossy(run->stderr_bytes)));
        return fail(error.empty() ? std::string(kClaudeTitleFailed) : error);
    }
    const std::string answer(trim_unicode_space(decode_utf8_lossy(run->stdout_bytes)));
    if (answer.empty()) return fail(std::string(kClaudeTitleEmpty));
    // The answer goes through the same derivation as a typed title (with true as its flag) and
    // then the answer checks; failing either gives the fixed invalid text.
    auto title = derive_session_title(answer, true);
    if (!title || !passes_title_answer_checks(*title)) return fail(std::string(kClaudeTitleInvalid));
    return *title;
}

// ---- the shared state ---------------------------------------------------------------------------

// The sending end of one waiter's channel: sends once; dropped unsent, it tells the call that the
// generation went away.
struct TitleGenerationState::Sender {
    explicit Sender(Waiter w) : waiter(std::move(w)) {}
    // Destroying a Sender that never sent delivers the cancelled error, for example when pending_
    // is destroyed while still holding senders.
    ~Sender() { send(fail(std::string(kTitleGenerationCancelled))); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void send(Outcome outcome) {
        // The sent flag gates every delivery, so one outcome at most reaches the waiter; code
        // elsewhere sets sent directly to keep a Sender silent.
        if (sent) return;
        sent = true;
        if (!waiter.deliver) return;
        // An exception from deliver is swallowed, so a failing waiter cannot stop finish from
        // answering the key's other waiters.
        try {
            waiter.deliver(std::move(outcome));
        } catch (...) {
            // A waiter that cannot take its answer has nothing left to tell.
        }
    }
    // A waiter without a gone callback is never treated as gone.
    bool gone() const { return waiter.gone && waiter.gone(); }

    Waiter waiter;
    bool sent = false;
};

// One generation: waits for a permit, runs on the blocking pool, hands its outcome to the key's
// waiters. A job that is dropped before it ran (the runtime shut down) still ends its key.
struct TitleGenerationState::Job {
    Job(TitleRequestKey k, std::string p, std::string d, std::weak_ptr<TitleGenerationState> s)
        : key(k), prompt(std::move(p)), path(std::move(d)), state(std::move(s)) {}
    // A job that never ran (dropped from the permit queue or the pool) returns its permit if it
    // held one and fails its key, so the key's waiters are answered and the key leaves pending_.
    // Nothing happens if the state is already gone.
    ~Job() {
        if (finished) return;
        if (auto owner = state.lock()) {
            if (holds_permit) owner->release_permit();
            owner->finish(key, fail("标题生成任务失败: the task was dropped before it ran"));
        }
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    TitleRequestKey key;
    std::string prompt;
    std::string path;
    std::weak_ptr<TitleGenerationState> state;
    // Set in launch and reset when the run ends; this keeps the state alive during the run, which
    // the weak pointer alone would not.
    std::shared_ptr<TitleGenerationState> keep;  // while the job is on the blocking pool
    bool holds_permit = false;
    bool finished = false;
};

TitleGenerationState::TitleGenerationState(TaskRuntime& runtime, Generator generator, Options options)
    : runtime_(runtime), generator_(std::move(generator)), options_(std::move(options)), free_permits_(options_.permits) {}

TitleGenerationState::~TitleGenerationState() = default;

std::shared_ptr<TitleGenerationState> TitleGenerationState::create(TaskRuntime& runtime, Generator generator,
                                                                   Options options) {
    // Made only as a shared_ptr, because request calls weak_from_this and launch calls
    // shared_from_this.
    return std::shared_ptr<TitleGenerationState>(new TitleGenerationState(runtime, std::move(generator), std::move(options)));
}

// The shared state runs generate_claude_title with its default run options on
// TaskRuntime::shared().
TitleGenerationState& TitleGenerationState::shared() {
    // Lives until the process ends; never destroyed, so that a run still going at exit finds it.
    static auto* state = new std::shared_ptr<TitleGenerationState>(
        create(TaskRuntime::shared(),
               [](const std::string& prompt, const std::string& path) { return generate_claude_title(prompt, path); }));
    return **state;
}

std::chrono::steady_clock::time_point TitleGenerationState::now() const {
    // An injected clock replaces steady_clock, so cache ages can be driven without waiting.
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::optional<TitleGenerationState::Outcome> TitleGenerationState::request(std::string_view prompt, std::string_view path,
                                                                           Waiter waiter) {
    // Identical prompts in the same normalized folder share one key, and so share one generation
    // and one cache entry.
    const TitleRequestKey key = title_request_key(prompt, path);
    auto sender = std::make_shared<Sender>(std::move(waiter));
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        // Expired entries are purged on every request before the lookup, so a title at least
        // cache_ttl old is never returned.
        std::erase_if(cache_, [&](const auto& entry) { return at - entry.second.created >= options_.cache_ttl; });
        // Answered here: the call's own channel is never used.
        sender->sent = true;
        // Returning here destroys the Sender; marking it sent first keeps its destructor from
        // sending the cancelled error.
        if (auto cached = cache_.find(key); cached != cache_.end()) return cached->second.title;
        if (auto joined = pending_.find(key); joined != pending_.end()) {
            auto& senders = joined->second;
            // Waiters whose call is already answered are removed before the per-key limit is
            // checked; they are marked sent so that removing them sends nothing.
            std::erase_if(senders, [](const std::shared_ptr<Sender>& s) {
                if (!s->gone()) return false;
                s->sent = true;
                return true;
            });
            // A full key refuses the new waiter with the busy error; the Sender is still marked
            // sent, so destroying it stays silent.
            if (senders.size() >= options_.max_waiters_per_key) return fail(std::string(kTitleGenerationBusy));
            // Reset to unsent so that the eventual outcome, or else the destructor's cancellation,
            // reaches this waiter.
            sender->sent = false;
            senders.push_back(std::move(sender));
            return std::nullopt;
        }
        // A new key is refused once max_pending_keys keys are already in flight.
        if (pending_.size() >= options_.max_pending_keys) return fail(std::string(kTitleGenerationBusy));
        sender->sent = false;
        pending_[key].push_back(std::move(sender));
    }
    // Done after mutex_ is released; the job holds only a weak pointer to the state while it waits
    // for a permit.
    acquire_permit(std::make_shared<Job>(key, std::string(prompt), std::string(path), weak_from_this()));
    return std::nullopt;
}

void TitleGenerationState::acquire_permit(std::shared_ptr<Job> job) {
    {
        std::lock_guard lock(permit_mutex_);
        // With no free permit the job is queued; the count never goes below zero.
        if (free_permits_ == 0) {
            // Waits without a thread: the release of a permit launches it.
            waiting_.push_back(std::move(job));
            return;
        }
        --free_permits_;
    }
    launch(std::move(job));
}

void TitleGenerationState::release_permit() {
    std::shared_ptr<Job> next;
    {
        std::lock_guard lock(permit_mutex_);
        // A released permit passes straight to the oldest queued job and does not return to the
        // counter, so the count rises only when nobody waits.
        if (waiting_.empty()) {
            ++free_permits_;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    launch(std::move(next));
}

void TitleGenerationState::launch(std::shared_ptr<Job> job) {
    // holds_permit and keep are set before spawning, so if the pool drops the closure unrun, the
    // Job destructor can still lock the state, return the permit and fail the key.
    job->holds_permit = true;
    job->keep = shared_from_this();
    runtime_.spawn_blocking([job]() mutable {
        auto& state = *job->keep;
        Outcome outcome;
        try {
            // Any exception from the generator becomes a failed outcome, so the permit and the
            // waiters are always settled.
            outcome = state.generator_(job->prompt, job->path);
        } catch (const std::exception& ex) {
            outcome = fail(fmt::format("标题生成任务失败: {}", ex.what()));
        } catch (...) {
            outcome = fail(std::string("标题生成任务失败: unknown failure"));
        }
        // Set before releasing and finishing, so the Job destructor later does not release the
        // permit or fail the key a second time.
        job->finished = true;
        job->holds_permit = false;
        // The permit is released before the waiters are answered, so a queued job starts without
        // waiting for delivery.
        state.release_permit();
        state.finish(job->key, outcome);
        // Dropping keep lets the state be destroyed once nothing else holds it; the Job itself
        // lives as long as the closure.
        job->keep.reset();
    });
}

void TitleGenerationState::finish(const TitleRequestKey& key, const Outcome& outcome) {
    std::vector<std::shared_ptr<Sender>> senders;
    {
        std::lock_guard lock(mutex_);
        if (outcome) {
            // Only successes are cached. When the cache is full, the entry with the oldest
            // creation time is found by a linear scan and evicted before the insert.
            if (cache_.size() >= options_.max_cache_entries) {
                auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
                    return a.second.created < b.second.created;
                });
                cache_.erase(oldest);
            }
            cache_[key] = CacheEntry{now(), *outcome};
        }
        // The key's waiters are taken out under the lock and answered after it is released, so no
        // deliver callback runs while mutex_ is held.
        if (auto it = pending_.find(key); it != pending_.end()) {
            senders = std::move(it->second);
            pending_.erase(it);
        }
    }
    for (auto& sender : senders) {
        // A waiter whose call was already answered is marked sent and skipped, so its Sender's
        // destructor sends nothing either.
        if (sender->gone()) sender->sent = true;
        else sender->send(outcome);
    }
}

// The count is read under mutex_ and can change as soon as the lock is released.
std::size_t TitleGenerationState::cached_titles() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::size_t TitleGenerationState::pending_keys() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace mivora
