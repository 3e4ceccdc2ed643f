/*
 * Exercises the watcher that follows one session's transcript and reports its context usage. Each
 * poll reads the whole lines appended since the last poll and takes the usage on the last of them.
 * It works out a context window from telemetry or from the model name, and returns an update only
 * when the figures changed. The options supply the directory to read and a fixed clock, so
 * updatedAt is 1000. run_claude_usage_watcher repeats the poll on a thread until its activity
 * check turns false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "features/claude_usage/claude_usage_watcher.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// One assistant line ending in a newline, with output fixed at zero and cache reads optional.
std::string assistant_line(const char* model, std::uint64_t input, std::uint64_t cache_read = 0) {
    return fmt::format(R"({{"type":"assistant","message":{{"role":"assistant","model":"{}","usage":{{"input_tokens":{},"output_tokens":0,"cache_read_input_tokens":{}}}}}}})",
                       model, input, cache_read) + "\n";
}

void append(const fs::path& path, const std::string& bytes) {
    // Binary append writes the bytes unchanged, so a test can stop in the middle of a line or a
    // character.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

class ClaudeUsageWatcherTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path claude = dir.path() / "claude";
    ClaudeUsageWatcherOptions options() {
        ClaudeUsageWatcherOptions o;
        // Points the watcher at the temporary directory. now_ms is fixed, so the payload's
        // updatedAt is 1000.
        o.claude_dir = [c = claude] { return Result<fs::path>(c); };
        o.now_ms = [] { return std::int64_t{1000}; };
        return o;
    }
    // Creates an empty transcript at projects/<folder>/<session>.jsonl.
    fs::path transcript(const std::string& folder, const std::string& session) {
        auto path = claude / "projects" / folder / (session + ".jsonl");
        fs::create_directories(path.parent_path());
        testing::write_text(path, "");
        return path;
    }
};

TEST_F(ClaudeUsageWatcherTest, LinesAreReadOnceWholeAndRepeatsAreNotEmitted) {
    // The folder is what claude_project_folder_name gives for /home/u/my_app: the slashes and the
    // underscore become dashes.
    auto path = transcript("-home-u-my-app", "s1");
    ClaudeUsageWatcher w("s1", "/home/u/my_app", options());
    // An empty transcript yields nothing.
    EXPECT_FALSE(w.poll());

    auto line = assistant_line("claude-opus-4-1", 50000);
    append(path, line.substr(0, 30));  // the first half of a line
    // Without its newline, the partial line is held back.
    EXPECT_FALSE(w.poll());
    append(path, line.substr(30));
    auto first = w.poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->used_tokens, 50000u);
    EXPECT_EQ(first->context_window, 200000u);
    // 50000 tokens of an estimated 200000-token window gives a ratio of 0.25.
    EXPECT_DOUBLE_EQ(*first->usage_ratio, 0.25);
    EXPECT_EQ(first->context_window_source, "model-estimate");
    EXPECT_EQ(write_json_of(*first).dump(),
              R"({"sessionId":"s1","usedTokens":50000,"contextWindow":200000,"usageRatio":0.25,"model":"claude-opus-4-1","usageSource":"transcript","contextWindowSource":"model-estimate","updatedAt":1000})");

    // A repeat with the same figures, and a line with zero input and no model, produce no update.
    append(path, assistant_line("claude-opus-4-1", 50000));  // same figures
    append(path, R"({"message":{"role":"assistant","usage":{"input_tokens":0}}})" "\n");
    EXPECT_FALSE(w.poll());
}

TEST_F(ClaudeUsageWatcherTest, ASplitMultibyteCharacterIsDecodedWhole) {
    auto path = transcript("-p", "s2");
    ClaudeUsageWatcher w("s2", "/p", options());
    auto line = assistant_line("claude-\xe6\xa8\xa1\xe5\x9e\x8b", 10);  // "claude-模型"
    // Cuts after the first byte of a three-byte character, so the poll ends inside it.
    auto cut = line.find("\xe6\xa8") + 1;                             // inside the first character
    append(path, line.substr(0, cut));
    EXPECT_FALSE(w.poll());
    append(path, line.substr(cut));
    auto update = w.poll();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->model, "claude-\xe6\xa8\xa1\xe5\x9e\x8b");
}

TEST_F(ClaudeUsageWatcherTest, TruncationReadsAgainAndTheProjectScanFindsOtherFolders) {
    // The folder name does not match the project path, so the transcript has to be found by
    // scanning the project folders for the session's file.
    auto path = transcript("somewhere-else", "s3");
    ClaudeUsageWatcher w("s3", "/home/u/app", options());
    append(path, assistant_line("claude-sonnet-4-5[1m]", 100) + assistant_line("claude-sonnet-4-5[1m]", 300));
    auto first = w.poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->used_tokens, 300u);  // the last line of the poll counts
    // The [1m] suffix selects the million-token window.
    EXPECT_EQ(first->context_window, 1000000u);
    EXPECT_EQ(first->model, "claude-sonnet-4-5[1m]");
    // Rewriting the file shorter than what was already read counts as truncation, and the next
    // poll reads from the start.
    testing::write_text(path, assistant_line("mystery", 7));
    auto again = w.poll();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->used_tokens, 7u);
    // An unknown model gives no window, so there is no ratio either.
    EXPECT_EQ(again->context_window, std::nullopt);
    EXPECT_EQ(again->usage_ratio, std::nullopt);
    EXPECT_EQ(again->context_window_source, "unknown");
}

TEST_F(ClaudeUsageWatcherTest, TelemetryBetasGiveTheMillionWindow) {
    auto path = transcript("-p", "s4");
    fs::create_directories(claude / "telemetry");
    // The telemetry file's name carries the session id. The garbage line is skipped, and the betas
    // entry raises the window to a million although the model is unknown.
    testing::write_text(claude / "telemetry" / "1p_failed_events.s4.x.json",
                        "garbage\n" R"({"event_data":{"session_id":"s4","model":"mystery","betas":"foo,Context-1M-2025"}})" "\n");
    append(path, assistant_line("mystery", 10));
    ClaudeUsageWatcher w("s4", "/p", options());
    auto update = w.poll();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->context_window, 1000000u);
    EXPECT_EQ(update->context_window_source, "telemetry-model");
}

TEST_F(ClaudeUsageWatcherTest, InvalidSessionIdsNameNoTranscriptAndMatchNoTelemetry) {
    // A file literally named ".jsonl" and one named after a path escape.
    transcript("-p", "");
    fs::create_directories(claude / "projects" / "-p");
    // A transcript named ".jsonl" really exists, so an empty id that were accepted would find a
    // file.
    append(claude / "projects" / "-p" / ".jsonl", assistant_line("claude-x", 10));
    // Empty ids, path-escaping ids and ids with a space are refused, so no poll gives an update.
    for (const char* id : {"", "../x", "a b"}) {
        ClaudeUsageWatcher w(id, "/p", options());
        EXPECT_FALSE(w.poll()) << id;
    }
}

TEST(ClaudeContextWindow, DetectionRules) {
    // Normalising trims the spaces, drops the [1m] suffix and strips trailing dashes.
    EXPECT_EQ(normalize_claude_model(" claude-sonnet-4-5[1m]-- "), "claude-sonnet-4-5");
    EXPECT_EQ(claude_project_folder_name("/home/u/my_app"), "-home-u-my-app");
    // Each non-alphanumeric character becomes one dash, ü included, so "/ü/" gives three dashes.
    EXPECT_EQ(claude_project_folder_name("/home/ü/a.b"), "-home---a-b");
    // A model from telemetry outranks the transcript's model when the window is decided.
    auto telemetry_model = claude_context_window_source(std::pair{std::optional<std::string>("claude-opus-4"), std::nullopt},
                                                        std::string("other"));
    EXPECT_EQ(telemetry_model.window, 200000u);
    EXPECT_EQ(telemetry_model.source, "telemetry-model");
    // Without telemetry, the transcript's model is normalised and used for the estimate.
    auto fallback = claude_context_window_source(std::nullopt, std::string("claude-sonnet-4-5[1m]"));
    EXPECT_EQ(fallback.model, "claude-sonnet-4-5");
    EXPECT_EQ(fallback.source, "model-estimate");
}

TEST_F(ClaudeUsageWatcherTest, TheThreadEndsAtItsNextPollOnceTheSessionIsGone) {
    auto path = transcript("-p", "s5");
    append(path, assistant_line("claude-x", 10));
    std::atomic<bool> active{true};
    std::atomic<int> emitted{0};
    std::atomic<bool> ended{false};
    // The loop polls every 5 ms and emits each update until the activity check reports that the
    // session is gone.
    std::thread t([&] {
        run_claude_usage_watcher(ClaudeUsageWatcher("s5", "/p", options()), [&] { return active.load(); },
                                 [&](const SessionUsageUpdatePayload&) { ++emitted; }, std::chrono::milliseconds(5));
        ended = true;
    });
    // A generous real-time limit keeps a broken loop from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (emitted == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(emitted, 1);
    // Ending the session must stop the thread at its next poll. No further update is emitted,
    // since the transcript did not change.
    active = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended);
    t.join();
    EXPECT_EQ(emitted, 1);
}

}  // namespace
}  // namespace mivora
