/*
 * Tests how session titles are produced: the request key and prompt text, the checks on a model's
 * answer, running a fake `claude` script on a temporary PATH, the shared TitleGenerationState that
 * joins identical requests, caches titles, limits runs and queues the rest, and the
 * generate_session_title command. The state tests replace the generator with ScriptedGenerator,
 * whose runs block until the test releases them. They also give the state a clock that only moves
 * when the test advances it, so cache expiry can be driven second by second. Receiver plays a
 * waiting call, recording each delivered Outcome and reporting itself gone when the test says so.
 */
#include "agents/session_titles/session_title_generation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/agent_process.hpp"
#include "agents/fake_programs.hpp"
#include "agents/session_titles/session_title_commands.hpp"
#include "core/random.hpp"
#include "support/file_text.hpp"
#include "support/invocation.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = TitleGenerationState::Outcome;

// Hex form of a key, so a mismatch prints readably and the key can be compared with a fixed digest
// string.
std::string hex(const TitleRequestKey& key) { return to_hex(key.data(), key.size()); }

TEST(TitleRequestKey, HashesTheLengthThePathAndThePrompt) {
    // SHA-256 of the path's length as 8 little-endian bytes, the normalised path, the prompt.
    EXPECT_EQ(hex(title_request_key("修复登录", "/home/me/project")),
              "4095fa311a7caa00c2f4f326d615a21fa91975067cfa51802481d7ea09db95b8");
    // Backslashes count as slashes and trailing separators are dropped, while letter case is kept:
    // the first pair below matches, the differently cased pair does not.
    EXPECT_EQ(title_request_key("p", "C:\\Work\\Projekt\\ÄÖ\\"), title_request_key("p", "C:/Work/Projekt/ÄÖ"));
    EXPECT_NE(title_request_key("p", "/home/me/Project"), title_request_key("p", "/home/me/project"));
    // A run of trailing slashes is removed whole, not just one of them.
    EXPECT_EQ(title_request_key("p", "/a/b///"), title_request_key("p", "/a/b"));
    EXPECT_NE(title_request_key("p", "/a/b"), title_request_key("p", "/a/c"));
    // The prompt is taken as received, and the length keeps path and prompt apart.
    EXPECT_NE(title_request_key(" p", "/a"), title_request_key("p", "/a"));
    // Without the length prefix both calls would hash the same bytes, "/ab" then "c" against "/a"
    // then "bc"; with it the leading length field differs, 3 against 2.
    EXPECT_NE(title_request_key("c", "/ab"), title_request_key("bc", "/a"));
}

TEST(TitleRequestText, ListsTheInstructionsThenThePromptTrimmed) {
    // The blanks and the line feed around the prompt are trimmed before it is appended under the
    // instructions.
    const std::string text = title_request_text("  修复登录  \n");
    EXPECT_TRUE(text.starts_with("请根据下面这段用户首条输入，生成一个简短自然的中文会话标题。\n标题必须是"));
    EXPECT_TRUE(text.ends_with("6. 只输出标题本身，不要解释，不要换行前后附加内容\n\n用户输入：\n修复登录")) << text;
    // The count pins the instruction layout; had the prompt's trailing line feed survived the
    // trim, it would be twelve.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

TEST(TitleAnswerChecks, RefuseRefusalsAndLabels) {
    // Each pair is an answer and whether it should pass; the trailing comments name the rule a
    // case probes: label words counted against length, phrases checked after lowercasing, commas
    // only mattering in longer answers, and blank input.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"修复登录问题", true},
        {"会话内容问题的建议处理方案汇总", false},  // four of the label words in 15 characters
        {"这里没有足够信息", false},
        {"Title: fix", false},  // lowercased before the phrase list
        {"请提供更多细节", false},
        {"会话输入问题", true},                       // three words, but only 6 characters
        {"登录页面样式错位修复与回归测试补充", true},  // 17 characters, "补充" alone
        {"请求内容输入校验与补充提供接口字段说明", false},  // 19 characters with five of the second list
        {"修复登录页面样式,并提交", false},           // 12 characters with a comma
        {"修复登录页面,并提交", true},                // 10 characters: punctuation is not looked at
        {"根据需要调整登录页面样式", false},          // 12 characters with "根据" and "需要"
        {"根据需要调整样式", true},                   // the same words in 8 characters
        {"   ", false},
    };
    for (const auto& [title, accepted] : cases) EXPECT_EQ(passes_title_answer_checks(title), accepted) << title;
}

// A fake `claude` on a temporary PATH.
class ClaudeTitleRun : public ::testing::Test {
protected:
    // Writes the fake program's shell body; a later call replaces it, which the outcome table
    // relies on between cases.
    void claude(const std::string& body) { programs_.script("claude", body); }

    testing::FakePrograms programs_;
    // The fake bin folder comes first, so `claude` resolves to the script while the system folders
    // still supply the shell tools it uses; programs_ is declared first so it exists before path_
    // and project_ read from it.
    testing::ScopedEnv path_{"PATH", programs_.bin().string() + ":/usr/bin:/bin"};
    fs::path project_ = programs_.root();
};

TEST_F(ClaudeTitleRun, AsksClaudeOnceWithTheRequestInTheProjectFolder) {
    const fs::path args = programs_.root() / "args";
    // The script writes each argument NUL-terminated, records its working folder and prints a
    // blank-padded title plus a second line, so the test can check argument order, the folder, and
    // that only the trimmed first line is kept.
    claude("for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + args.string() + "'\npwd > '" +
           (programs_.root() / "cwd").string() + "'\nprintf '  修复登录问题  \\n第二行\\n'\n");
    auto title = generate_claude_title("  帮我修复登录 ", project_.string());
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "修复登录问题");
    // The prompt goes through title_request_text already trimmed as the `-p` value, then text
    // output and a single turn; NUL separators keep arguments that contain line feeds apart.
    const std::string expected = std::string("-p") + '\0' + title_request_text("帮我修复登录") + '\0' + "--output-format" +
                                 '\0' + "text" + '\0' + "--max-turns" + '\0' + "1" + '\0';
    EXPECT_EQ(testing::file_text(args), expected);
    EXPECT_EQ(testing::file_text(programs_.root() / "cwd"), fs::canonical(project_).string() + "\n");
}

TEST_F(ClaudeTitleRun, TurnsEachOutcomeIntoThePartsText) {
    struct Case {
        std::string script;
        std::string error;
    };
    // Each script maps to its expected error: a plain non-zero exit gives the generic failure,
    // stderr text is trimmed and used instead, blank output is "no title", refusals, label-heavy
    // answers, a fence or a bare link are invalid, and a kill by signal counts as failure.
    const std::vector<Case> cases = {
        {"exit 1\n", "Claude 标题提炼失败"},
        {"echo '  not logged in  ' >&2; exit 3\n", "not logged in"},
        {"printf ' \\n\\t '\n", "Claude 未返回标题"},
        {"echo '没有足够信息，无法生成标题'\n", "Claude 返回了无效标题"},
        {"echo '会话内容问题的建议处理方案汇总'\n", "Claude 返回了无效标题"},
        {"echo '```'\n", "Claude 返回了无效标题"},
        {"echo 'https://example.com/x'\n", "Claude 返回了无效标题"},
        {"kill -9 $$\n", "Claude 标题提炼失败"},
    };
    for (const auto& c : cases) {
        claude(c.script);
        auto title = generate_claude_title("修复登录", project_.string());
        // On an unexpected success, *title is streamed so the message shows what came back.
        ASSERT_FALSE(title) << c.script << " gave " << *title;
        EXPECT_EQ(title.error(), c.error) << c.script;
    }
}

// The script backgrounds a sleep and waits on it, so ending only the shell would leave the sleeper
// behind; the test expects every process the run started to be gone.
TEST_F(ClaudeTitleRun, EndsARunPastItsLimitWithEverythingItStarted) {
    const fs::path pid_file = programs_.root() / "pid";
    claude("sleep 30 & echo $! > '" + pid_file.string() + "'\nwait\n");
    const auto started = std::chrono::steady_clock::now();
    auto title = generate_claude_title("修复登录", project_.string(), {.timeout = 300ms});
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error(), kClaudeTitleTimedOut);
    // The call must return shortly after its 300 ms limit, long before the 30 s the child would
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const pid_t sleeper = std::stoi(testing::file_text(pid_file));
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!testing::process_gone(sleeper) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(testing::process_gone(sleeper));
}

TEST_F(ClaudeTitleRun, DrainsHugeOutputWhileClaudeRuns) {
    // 5 MiB on each stream would stall a child whose pipes are read only after it ends.
    claude("head -c 5242880 /dev/zero | tr '\\0' e >&2\nhead -c 5242880 /dev/zero | tr '\\0' x\n");
    auto title = generate_claude_title("修复登录", project_.string(), {.timeout = 20s});
    // substr keeps the failure message short when stderr carries megabytes.
    ASSERT_TRUE(title) << title.error().substr(0, 200);
    // The 5 MiB line of x has no boundary to cut at and is cut to 24 characters.
    EXPECT_EQ(*title, std::string(24, 'x'));
}

TEST_F(ClaudeTitleRun, ReportsAMissingProgramOrFolder) {
    // No script has been written yet, so PATH holds no `claude` and the missing-program error
    // comes back.
    auto missing = generate_claude_title("修复登录", project_.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kClaudeCliMissing);

    claude("echo 修复登录问题\n");
    // The folder does not exist, so the process cannot start and the start error carries the fixed
    // prefix.
    auto no_folder = generate_claude_title("修复登录", (project_ / "gone").string());
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("启动 Claude 标题提炼失败: ")) << no_folder.error();
    // A blank path runs in our own folder.
    EXPECT_EQ(generate_claude_title("修复登录", "  "), "修复登录问题");
}

// ---- the shared state -------------------------------------------------------------------------

// A generator that the test controls: each run waits until the test lets it finish.
class ScriptedGenerator {
public:
    // Records the prompt and the number of runs in progress, then blocks until a release credit
    // exists or the generator is open; a released run consumes one credit, an open run none.
    // Prompts starting with "fail" return an error Outcome, "throw" raises, and anything else
    // yields "title of " plus the prompt.
    Outcome run(const std::string& prompt, const std::string&) {
        std::unique_lock lock(mutex_);
        started_.push_back(prompt);
        ++running_;
        // The peak is kept so a test can check the concurrency limit after all runs end.
        max_running_ = std::max(max_running_, running_);
        // Wakes wait_started callers counting started runs.
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ > 0 || open_; });
        if (!open_) --released_;
        --running_;
        cv_.notify_all();
        if (prompt.starts_with("fail")) return fail("boom");
        if (prompt.starts_with("throw")) throw std::runtime_error("exploded");
        return "title of " + prompt;
    }
    // Lets `n` waiting runs finish.
    void release(int n = 1) {
        std::lock_guard lock(mutex_);
        released_ += n;
        cv_.notify_all();
    }
    // Lets every current and later run finish without credits; TearDown calls it so no run stays
    // blocked during shutdown.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits up to 10 s for at least n starts and returns false on timeout, so a test fails instead
    // of hanging.
    bool wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int max_running() {
        std::lock_guard lock(mutex_);
        return max_running_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> started_;
    int running_ = 0;
    int max_running_ = 0;
    int released_ = 0;
    bool open_ = false;
};

// One waiting call's outcome.
class Receiver {
public:
    // deliver stores the outcome and bumps the count, gone reports the flag the test sets; both
    // lambdas capture this, so the Receiver must outlive any delivery.
    TitleGenerationState::Waiter waiter() {
        return {.deliver = [this](Outcome o) {
                    std::lock_guard lock(mutex_);
                    outcome_ = std::move(o);
                    ++count_;
                    cv_.notify_all();
                },
                .gone = [this] { return gone_.load(); }};
    }
    // Waits up to 10 s and returns whatever arrived, an empty optional on timeout.
    std::optional<Outcome> wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return outcome_.has_value(); });
        return outcome_;
    }
    // Counts deliveries, so a test can show a waiter was never answered.
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Set by a test to mark the waiting call as ended; atomic because the state reads it from its
    // own threads.
    std::atomic<bool> gone_{false};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Outcome> outcome_;
    int count_ = 0;
};

class TitleGenerationStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        TitleGenerationState::Options options;
        // Time stands still except through advance, which makes the five-minute expiry exact.
        options.clock = [this] { return std::chrono::steady_clock::time_point(now_.load()); };
        state_ = TitleGenerationState::create(
            runtime_, [this](const std::string& p, const std::string& d) { return generator_.run(p, d); }, options);
    }
    void TearDown() override {
        // Opening first releases any run still blocked in ScriptedGenerator before the runtime
        // shuts down.
        generator_.open();
        runtime_.shutdown();
    }
    void advance(std::chrono::steady_clock::duration d) { now_ = now_.load() + d; }

    TaskRuntime runtime_{2, 32};
    ScriptedGenerator generator_;
    // Atomic because the clock is read from the runtime's threads while the test thread advances
    // it.
    std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
    std::shared_ptr<TitleGenerationState> state_;
};

TEST_F(TitleGenerationStateTest, IdenticalRequestsShareOneRunAndTheCacheAnswersForFiveMinutes) {
    Receiver first, second;
    EXPECT_FALSE(state_->request("修复登录", "/p", first.waiter()).has_value());
    // The backslash spelling with a trailing separator gives the same key as "/p", so this joins
    // the pending run instead of starting another.
    EXPECT_FALSE(state_->request("修复登录", "\\p\\", second.waiter()).has_value());
    ASSERT_TRUE(generator_.wait_started(1));
    EXPECT_EQ(state_->pending_keys(), 1u);
    generator_.release();
    EXPECT_EQ(first.wait(), Outcome("title of 修复登录"));
    EXPECT_EQ(second.wait(), Outcome("title of 修复登录"));
    EXPECT_EQ(generator_.started().size(), 1u);

    Receiver unused;
    // At 299 s the cached title is returned directly and the waiter is never used.
    advance(299s);
    EXPECT_EQ(state_->request("修复登录", "/p", unused.waiter()), Outcome("title of 修复登录"));
    advance(1s);  // 300 s old: dropped, and Claude runs again
    Receiver third;
    EXPECT_FALSE(state_->request("修复登录", "/p", third.waiter()).has_value());
    generator_.release();
    EXPECT_EQ(third.wait(), Outcome("title of 修复登录"));
    EXPECT_EQ(generator_.started().size(), 2u);
    EXPECT_EQ(unused.count(), 0);
}

TEST_F(TitleGenerationStateTest, ErrorsReachEveryWaiterAndAreNotCached) {
    Receiver a, b;
    state_->request("fail once", "/p", a.waiter());
    state_->request("fail once", "/p", b.waiter());
    generator_.release();
    EXPECT_EQ(a.wait(), Outcome(fail("boom")));
    EXPECT_EQ(b.wait(), Outcome(fail("boom")));
    // Errors are delivered but not stored, so the next identical request starts a fresh run.
    EXPECT_EQ(state_->cached_titles(), 0u);

    Receiver again;
    EXPECT_FALSE(state_->request("fail once", "/p", again.waiter()).has_value());
    generator_.release();
    EXPECT_EQ(again.wait(), Outcome(fail("boom")));
    EXPECT_EQ(generator_.started().size(), 2u);

    Receiver thrown;
    state_->request("throw", "/p", thrown.waiter());
    generator_.release();
    // A thrown exception reaches the waiter as a failure holding its message after a fixed prefix.
    EXPECT_EQ(thrown.wait(), Outcome(fail("标题生成任务失败: exploded")));
}

TEST_F(TitleGenerationStateTest, AtMostTwoRunsAtOnceAndTheOthersWaitInArrivalOrder) {
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < 5; ++i) {
        receivers.push_back(std::make_unique<Receiver>());
        state_->request("prompt " + std::to_string(i), "/p", receivers.back()->waiter());
    }
    ASSERT_TRUE(generator_.wait_started(2));
    // The pause gives a wrongly started third run time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(generator_.started().size(), 2u) << "a third run started while two were running";
    // Waiting for a permit holds no thread: the runtime's two task workers stay free.
    std::promise<void> ran;
    // If waiting requests held workers, both would be busy and this task could not run within 5 s.
    runtime_.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

    // Each finished run lets exactly the next waiting key start.
    for (std::size_t next = 2; next < 5; ++next) {
        generator_.release();
        ASSERT_TRUE(generator_.wait_started(next + 1));
        EXPECT_EQ(generator_.started()[next], "prompt " + std::to_string(next));
    }
    // The last two runs are released together; every receiver must then hold an outcome and the
    // peak stays two.
    generator_.release(2);
    for (auto& r : receivers) EXPECT_TRUE(r->wait());
    EXPECT_EQ(generator_.max_running(), 2);
}

TEST_F(TitleGenerationStateTest, BoundsPendingKeysAndWaitersPerKey) {
    std::vector<std::unique_ptr<Receiver>> receivers;
    auto add = [&](const std::string& prompt) {
        receivers.push_back(std::make_unique<Receiver>());
        return state_->request(prompt, "/p", receivers.back()->waiter());
    };
    // Sixteen distinct keys fill the pending limit; the seventeenth key is refused at once with
    // the busy error.
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(add("key " + std::to_string(i)).has_value());
    EXPECT_EQ(add("key 16"), Outcome(fail("title-generation-busy")));

    for (int i = 1; i < 16; ++i) EXPECT_FALSE(add("key 0").has_value());  // 16 waiters on "key 0"
    EXPECT_EQ(add("key 0"), Outcome(fail("title-generation-busy")));
    // A waiter whose call has ended no longer counts.
    receivers[0]->gone_ = true;
    // Marking one waiter gone frees a place, so a seventeenth waiter on "key 0" is accepted.
    EXPECT_FALSE(add("key 0").has_value());

    generator_.open();
    // receivers.back() is the waiter just added to "key 0".
    EXPECT_EQ(receivers.back()->wait(), Outcome("title of key 0"));
    for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(receivers[i]->wait(), Outcome("title of key " + std::to_string(i)));
    EXPECT_EQ(receivers[0]->count(), 0) << "a gone waiter was answered";
}

TEST_F(TitleGenerationStateTest, TheSixtyFifthTitleEvictsTheOldest) {
    generator_.open();
    for (int i = 0; i < 65; ++i) {
        Receiver r;
        state_->request("key " + std::to_string(i), "/p", r.waiter());
        ASSERT_TRUE(r.wait());
        // Each title is stored one second after the previous, so key 0 is the oldest entry.
        advance(1s);
    }
    EXPECT_EQ(state_->cached_titles(), 64u);
    Receiver newest, oldest;
    EXPECT_EQ(state_->request("key 64", "/p", newest.waiter()), Outcome("title of key 64"));
    // key 1 and key 64 are still cached: the 65th insert removed only key 0, and the waiter passed
    // here is never used.
    EXPECT_EQ(state_->request("key 1", "/p", newest.waiter()), Outcome("title of key 1"));
    // key 0 misses and runs again, which makes 65 starts plus this one.
    EXPECT_FALSE(state_->request("key 0", "/p", oldest.waiter()).has_value());
    EXPECT_TRUE(oldest.wait());
    EXPECT_EQ(generator_.started().size(), 66u);
}

// ---- the command ----------------------------------------------------------------------------

class SessionTitleCommand : public ::testing::Test {
protected:
    // Runs the command against a probe and returns the recorded answer; an error returned instead
    // of a body is sent as a rejection. The state getter counts its uses, so a test can tell
    // whether the shared state was reached.
    testing::RecordedAnswer call(std::optional<std::string> kind, const std::string& prompt = "帮我修复登录页面的样式问题。然后提交") {
        testing::AnswerProbe probe;
        ipc::Answer<std::string> answer(probe.responder("generate_session_title"));
        auto body = generate_session_title(answer, prompt, "/p", std::move(kind), [this]() -> TitleGenerationState& {
            ++state_uses_;
            return *state_;
        });
        if (!body) answer.reject(body.error());
        return probe.wait();
    }
    void TearDown() override { runtime_.shutdown(); }

    TaskRuntime runtime_{2, 4};
    std::atomic<int> runs_{0};
    // The generator counts runs and always gives the same title, so a body of "from claude" shows
    // the state answered; runtime_ is declared before state_ so it exists when the state is
    // created.
    std::shared_ptr<TitleGenerationState> state_ = TitleGenerationState::create(
        runtime_, [this](const std::string&, const std::string&) -> Outcome {
            ++runs_;
            return "from claude";
        });
    int state_uses_ = 0;
};

TEST_F(SessionTitleCommand, TerminalSessionsAreTitledLocally) {
    auto answer = call("terminal");
    EXPECT_TRUE(answer.ok);
    // The local title is the first sentence with the request wording removed.
    EXPECT_EQ(answer.body, "\"修复登录页面的样式问题\"");
    // A leading line feed leaves an empty first segment, so no title can be derived and the
    // command rejects with a fixed message.
    auto refused = call("terminal", "\n修复");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body, "\"无法从当前输入提炼标题\"");
    EXPECT_EQ(state_uses_, 0);
    EXPECT_EQ(runs_.load(), 0);
}

TEST_F(SessionTitleCommand, EveryOtherKindAsksClaude) {
    for (std::optional<std::string> kind : {std::optional<std::string>(), std::optional<std::string>("Terminal"),
                                            std::optional<std::string>("terminal "), std::optional<std::string>("claude")}) {
        // Only the exact string "terminal" stays local; a missing kind, a capitalised form, a
        // trailing blank or another kind all reach the generator. Each kind gets its own prompt,
        // so the cache cannot answer and all four run.
        auto answer = call(kind, "prompt " + kind.value_or("none"));
        EXPECT_TRUE(answer.ok) << answer.body;
        EXPECT_EQ(answer.body, "\"from claude\"");
    }
    EXPECT_EQ(runs_.load(), 4);
}

TEST(SessionTitleCommands, TheTableRowsAnswerThroughTheSharedState) {
    testing::FakePrograms programs;
    programs.script("claude", "echo '登录页样式修复'\n");
    testing::ScopedEnv path("PATH", programs.bin().string() + ":/usr/bin:/bin");
    ipc::CommandTable table;
    register_session_title_commands(table);
    TaskRuntime runtime(2, 4);
    testing::AnswerProbe probe;
    // A random prompt makes the request key new, so the title has to come from the fake script.
    auto inv = testing::make_invocation(nullptr, "generate_session_title",
                                        {{"prompt", random_hex128()}, {"path", programs.root().string()}}, probe);
    ASSERT_TRUE(table.dispatch(inv, runtime));
    // Allows up to 20 s, since a real process is started.
    auto answer = probe.wait(20s);
    EXPECT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "\"登录页样式修复\"");
    runtime.shutdown();
}

}  // namespace
}  // namespace mivora
