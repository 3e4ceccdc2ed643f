// Capturing an agent program's output while it runs, and the one-line summary of a failed run.
#include "agents/agent_cli_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <thread>

#include "agents/fake_programs.hpp"
#include "support/process_gone.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::process_gone;

// Concatenates `piece` `times` times. With "é" (two bytes in UTF-8) and 600 the result is 1200
// bytes but 600 characters, which is how the cut tests measure a character limit rather than a
// byte limit.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Counts UTF-8 code points by counting every byte that is not a continuation byte (top two bits
// 10). For "é", 0xC3 counts 1 and 0xA9 counts 0, so the result is 1.
std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(SummarizeCliOutput, Cases) {
    // The error line and its newline take 101 bytes. (10000 - 101) / 8 = 1237 copies of the 8-byte
    // "ok line\n" add 9896 bytes. The error line therefore starts more than 8192 characters before
    // the end, and the summary falls back to the last three lines.
    const std::string long_error = "error: " + std::string(93, 'x');  // 100 characters
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> summary;
    };
    // Each row pairs raw output with the expected summary. std::nullopt marks text where nothing
    // is left once escapes, controls and blank lines are removed.
    const std::vector<Case> cases = {
        {"error lines win", "warning: a\nerror: first\nmore\nerror: second\n", "error: first error: second"},
        {"a repeated line uses up a place", "a\nb\na\n", "a b"},
        {"the last three lines", "1\n2\n3\n4\n5", "3 4 5"},
        {"fatal and 'error ' count, case aside", "x\nFATAL: no repo\nError something\ny\n", "FATAL: no repo Error something"},
        {"'errors' is no error line", "errors: 3\nok\n", "errors: 3 ok"},
        {"only blanks and escapes", "\n  \x1b[31m\x1b[0m\n\t\n\x1b[2K", std::nullopt},
        {"empty", "", std::nullopt},
        {"escape sequences go", "\x1b[1;31merror:\x1b[0m bad \x1b[?25lthing\r\n", "error: bad thing"},
        {"an unfinished sequence loses only its escape", "a \x1b[12", "a [12"},
        {"CR LF lines and trimming", "  one  \r\n\r\n\ttwo\r\n", "one two"},
        {"controls go, C1 included", "a\x01" "b\x7f" "c\u0085d\u009f e", "abcd e"},
        {"the first error line lies outside the last 8192 characters",
         long_error + "\n" + repeat("ok line\n", (10'000 - 101) / 8) + "tail-a\ntail-b\ntail-c",
         "tail-a tail-b tail-c"},
    };
    // The row's name is streamed into the failure message, so a failed expectation says which case
    // broke.
    for (const auto& c : cases) EXPECT_EQ(summarize_cli_output(c.text), c.summary) << c.name;

    // Invalid UTF-8 is read with replacement characters.
    EXPECT_EQ(summarize_cli_output("bad \xff byte"), "bad \uFFFD byte");
}

TEST(SummarizeCliOutput, CutsLongSummariesAtSixHundredCharacters) {
    // 600 two-byte characters sit exactly at the limit and come back unchanged.
    const std::string exact = repeat("é", 600);
    EXPECT_EQ(summarize_cli_output(exact), exact);

    // One character over the limit keeps 599 characters plus the ellipsis U+2026, 600 in all.
    auto cut = summarize_cli_output(repeat("é", 601));
    ASSERT_TRUE(cut);
    EXPECT_EQ(chars(*cut), 600u);
    EXPECT_EQ(*cut, repeat("é", 599) + "\u2026");

    // Three 300-character lines joined by single spaces make 902 characters. The limit therefore
    // applies to the joined summary, not to each line.
    auto joined = summarize_cli_output(repeat("a", 300) + "\n" + repeat("b", 300) + "\n" + repeat("c", 300));
    ASSERT_TRUE(joined);
    EXPECT_EQ(chars(*joined), 600u);
    EXPECT_TRUE(joined->ends_with("\u2026"));
}

// Standard error wins when it has text. Blank standard error falls back to standard output, and
// both empty give none. An invalid byte still counts as text and reads as U+FFFD.
TEST(CliFailureDetail, StandardErrorUnlessItIsBlank) {
    EXPECT_EQ(cli_failure_detail({"out line\n", "error: from stderr\n", 1}), "error: from stderr");
    EXPECT_EQ(cli_failure_detail({"out line\n", " \n\t", 1}), "out line");
    EXPECT_EQ(cli_failure_detail({"", "", 1}), std::nullopt);
    EXPECT_EQ(cli_failure_detail({"", "\xff\n", 1}), "\uFFFD");
}

// Threads of this process named `name`.
int threads_named(const std::string& name) {
    // Reads the name in each /proc/self/task/<id>/comm entry of the directory. When the directory
    // cannot be opened, the loop never runs and the count is 0.
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* d = dir ? ::readdir(dir) : nullptr) {
        std::ifstream in(std::string("/proc/self/task/") + d->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        count += comm == name;
    }
    if (dir) ::closedir(dir);
    return count;
}

// Each pipe pair holds the read end at index 0 and the write end at index 1.
TEST(CliCapture, ThreadsAreNamedAndReportTheirEnd) {
    int out[2], in[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(in), 0);
    auto channel = std::make_shared<CliCaptureChannel>();
    auto buffer = std::make_shared<CliCaptureBuffer>();
    auto reader = spawn_cli_output_capture(platform::UniqueFd(out[0]), buffer, channel, CliStream::Stderr);
    ASSERT_TRUE(reader) << reader.error();
    // The system keeps 15 bytes of a name.
    for (int i = 0; i < 200 && threads_named("agent-text-outp") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(threads_named("agent-text-outp"), 1);

    ASSERT_EQ(::write(out[1], "abc", 3), 3);
    ::close(out[1]);
    auto finished = channel->receive_for(5s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->kind, CliCaptureEvent::Kind::StderrFinished);
    EXPECT_EQ(finished->error, std::nullopt);
    reader->join();
    EXPECT_EQ(read_captured_output(*buffer), "abc");

    // The writer thread takes ownership of the write end of `in` and closes it after writing.
    auto writer = spawn_cli_input_writer(platform::UniqueFd(in[1]), "to the child", channel);
    ASSERT_TRUE(writer) << writer.error();
    auto written = channel->receive_for(5s);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->kind, CliCaptureEvent::Kind::InputWritten);
    EXPECT_EQ(written->error, std::nullopt);
    writer->join();
    char got[64] = {};
    // 12 is the byte length of "to the child", all of it delivered in one read.
    EXPECT_EQ(::read(in[0], got, sizeof got), 12);
    EXPECT_EQ(::read(in[0], got, sizeof got), 0);  // closed by the writer
    ::close(in[0]);

    // Without a pipe the writer thread still starts. It reports the lack of a pipe through the
    // channel with kCliInputPipeUnavailable, not as a failed spawn.
    auto no_pipe = spawn_cli_input_writer(std::nullopt, "x", channel);
    ASSERT_TRUE(no_pipe);
    no_pipe->join();
    auto missing = channel->receive_for(1s);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error, std::string(kCliInputPipeUnavailable));
}

TEST(CliCapture, KeepsTheFirstFourMebibytesAndReadsToTheEnd) {
    testing::FakePrograms programs;
    // The script writes 5242880 bytes (5 MiB) of 'x' to standard output, one mebibyte past what is
    // kept, then one line to standard error.
    const auto chatty = programs.script("chatty", "head -c 5242880 /dev/zero | tr '\\0' x\necho done >&2\n");
    platform::SpawnOptions options;
    options.program = chatty.string();
    auto spawned = platform::spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error();
    auto channel = std::make_shared<CliCaptureChannel>();
    auto out = std::make_shared<CliCaptureBuffer>();
    auto err = std::make_shared<CliCaptureBuffer>();
    auto out_thread = spawn_cli_output_capture(std::move(spawned->stdout_pipe), out, channel, CliStream::Stdout);
    auto err_thread = spawn_cli_output_capture(std::move(spawned->stderr_pipe), err, channel, CliStream::Stderr);
    ASSERT_TRUE(out_thread && err_thread);

    // Each stream sends one finished event, and the truncation report comes on top of those. The
    // loop therefore waits for two finishes and counts truncations apart.
    int truncated = 0, finished = 0;
    while (finished < 2) {
        // The 20 s wait per event bounds the test if a reader ever stops draining its pipe.
        auto event = channel->receive_for(20s);
        ASSERT_TRUE(event) << "the capture stalled";
        EXPECT_EQ(event->error, std::nullopt);
        if (event->kind == CliCaptureEvent::Kind::OutputTruncated) ++truncated;
        else ++finished;
    }
    out_thread->join();
    err_thread->join();
    // Exactly one truncation report, although output kept arriving past the limit.
    EXPECT_EQ(truncated, 1);
    // The child wrote everything: it was never left blocked on a full pipe.
    auto status = spawned->child.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    const std::string kept = read_captured_output(*out);
    EXPECT_EQ(kept.size(), kCliCaptureLimit);
    EXPECT_EQ(kept.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(read_captured_output(*err), "done\n");
}

// The fixture holds the fake programs, so each test's scripts exist for its whole run.
class CliRun : public ::testing::Test {
protected:
    testing::FakePrograms programs;
};

TEST_F(CliRun, FeedsInputAndCollectsBothStreams) {
    const auto echo = programs.script("echo-back", "cat\necho 'error: on stderr' >&2\nexit 3\n");
    // The script copies its input back with cat, writes one line to standard error and exits 3.
    // The non-zero exit still yields a run, not an error.
    auto run = run_cli_captured(cli_command_for_path(echo.string()), "first\nsecond\n", 10s);
    ASSERT_TRUE(run) << run.error().detail;
    EXPECT_EQ(run->stdout_bytes, "first\nsecond\n");
    EXPECT_EQ(run->stderr_bytes, "error: on stderr\n");
    EXPECT_EQ(run->exit_code, 3u);
    EXPECT_EQ(cli_failure_detail(*run), "error: on stderr");

    // With no input given, the child's standard input is at end of file, so `read` fails and the
    // script prints "eof" instead of blocking.
    const auto quiet = programs.script("quiet", "read line || echo eof\n");
    auto without_input = run_cli_captured(cli_command_for_path(quiet.string()), std::nullopt, 10s);
    ASSERT_TRUE(without_input) << without_input.error().detail;
    EXPECT_EQ(without_input->stdout_bytes, "eof\n");
}

TEST_F(CliRun, AbandonedRunsLeaveNothingRunning) {
    // The script starts a background sleep, records its pid beside itself ($0 is the script's
    // path) and waits, so it can only end by the 500 ms timeout.
    const auto hangs = programs.script("hangs", "sleep 1000 &\necho $! > \"$0.pid\"\nwait\n");
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = run_cli_captured(cli_command_for_path(hangs.string()), std::nullopt, 500ms);
    // The 4 s bound shows the timeout is not held up by the background sleep that still has the
    // pipes open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, CliCaptureFailure::Kind::TimedOut);

    // `exec yes` replaces the shell, so the recorded $$ is the flooding process itself. Its
    // endless output must end the run as Truncated.
    const auto flood = programs.script("flood", "echo $$ > \"$0.pid\"\nexec yes\n");
    auto truncated = run_cli_captured(cli_command_for_path(flood.string()), std::nullopt, 20s);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind, CliCaptureFailure::Kind::Truncated);

    // For both scripts the recorded process must disappear within 5 s. Neither a timeout nor a
    // truncation may leave a child running.
    for (const auto& script : {hangs, flood}) {
        pid_t pid = 0;
        std::ifstream(script.string() + ".pid") >> pid;
        // A pid above 1 guards against an unreadable pid file leaving 0, which would make the
        // gone-check meaningless.
        ASSERT_GT(pid, 1) << script;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(process_gone(pid)) << script;
    }

    // A path with no file behind it fails at start, and the detail carries the system's error text
    // with its number.
    auto missing = run_cli_captured(CliCommand{(programs.bin() / "absent").string(), {}}, std::nullopt, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CliCaptureFailure::Kind::Start);
    EXPECT_EQ(missing.error().detail, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mivora
