// git_conflict_detail on an 8 MiB conflicted file beside its anchor in the same run: `git show`
// of the three stages plus `sha256sum` of the work-tree file (what the detail reads and hashes).
// And a commit message from an agent that answers at once, on a 50 MB unstaged diff, beside the
// git commands that the message's prompt is read with.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "features/commit_message/commit_message.hpp"
#include "features/git_conflicts/git_conflict.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivora;

// Adds an author and committer identity so the setup commits succeed without any user git
// configuration.
std::vector<std::string> bench_env() {
    auto env = platform::current_environment();
    env.push_back("GIT_AUTHOR_NAME=Bench");
    env.push_back("GIT_AUTHOR_EMAIL=bench@example.invalid");
    env.push_back("GIT_COMMITTER_NAME=Bench");
    env.push_back("GIT_COMMITTER_EMAIL=bench@example.invalid");
    return env;
}

// Runs a program with its output captured (as the commands under test capture theirs).
bool run(const fs::path& dir, const std::string& program, std::vector<std::string> args) {
    // Output is captured instead of discarded, so the anchor pays the same pipe reading as the
    // commands under test; the 30-minute limit leaves room for the large setup commits.
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.cwd = dir;
    options.env = bench_env();
    platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(30);
    auto done = platform::run_captured(options, limits);
    // True only when the program started and exited with success; the setup calls ignore this
    // result.
    return done && done->status.success();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Appends numbered lines until the size reaches `bytes`, so it overshoots by at most one line,
// which the extra 64 reserved bytes cover; the number makes each line distinct and the tag makes
// each side's lines differ from the others'.
std::string lines(std::size_t bytes, const std::string& tag) {
    std::string text;
    text.reserve(bytes + 64);
    for (std::size_t i = 0; text.size() < bytes; ++i) text += tag + " line " + std::to_string(i) + " of some ordinary source text\n";
    return text;
}

// The repository sits one level below the temporary folder so that files such as the agent script
// can live beside it without showing up in git status; an empty path comes back if mkdtemp fails.
fs::path temp_repo(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    const fs::path repo = fs::path(pattern) / "repo";
    fs::create_directories(repo);
    run(repo, "git", {"init", "-q", "-b", "main"});
    return repo;
}

// A merge stopped on an 8 MiB file changed on both sides (every line differs).
const fs::path& conflict_repo() {
    // Built once per process and shared by the detail benchmark and its anchor.
    static const fs::path repo = [] {
        const fs::path r = temp_repo("mivora-conflict-bench");
        // 8 << 20 is 8,388,608 bytes per side.
        write(r / "f.txt", lines(8 << 20, "base"));
        run(r, "git", {"add", "f.txt"});
        run(r, "git", {"commit", "-q", "-m", "base"});
        run(r, "git", {"checkout", "-q", "-b", "topic"});
        write(r / "f.txt", lines(8 << 20, "theirs"));
        run(r, "git", {"commit", "-q", "-am", "theirs"});
        run(r, "git", {"checkout", "-q", "main"});
        write(r / "f.txt", lines(8 << 20, "ours"));
        run(r, "git", {"commit", "-q", "-am", "ours"});
        // The merge stops on the conflict and exits with failure; the result is ignored because
        // the stopped state, with stages 1 to 3 in the index, is what is wanted.
        run(r, "git", {"merge", "-q", "topic"});
        return r;
    }();
    return repo;
}

void BM_ConflictDetail8MiB(benchmark::State& state) {
    const fs::path& repo = conflict_repo();
    for (auto _ : state) {
        auto detail = git::read_conflict_detail(repo.string(), "f.txt");
        // Without has_conflict the detail would be timed on a file that no longer conflicts, so
        // the run is flagged.
        if (!detail || !detail->has_conflict) state.SkipWithError("no conflict detail");
        benchmark::DoNotOptimize(detail);
    }
}
BENCHMARK(BM_ConflictDetail8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConflictDetailAnchor(benchmark::State& state) {
    const fs::path& repo = conflict_repo();
    for (auto _ : state) {
        // The && chain stops at the first failure, so a failed anchor is flagged rather than timed
        // as a shorter run.
        bool ok = run(repo, "git", {"show", ":1:f.txt"}) && run(repo, "git", {"show", ":2:f.txt"}) &&
                  run(repo, "git", {"show", ":3:f.txt"}) && run(repo, "sha256sum", {"f.txt"});
        if (!ok) state.SkipWithError("anchor failed");
    }
}
BENCHMARK(BM_ConflictDetailAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// 50 MB of unstaged changes in 50 files, and an agent that answers at once.
const fs::path& message_repo() {
    static const fs::path repo = [] {
        const fs::path r = temp_repo("mivora-message-bench");
        // Each base file is 1 << 19 = 524,288 bytes; after the rewrite every old line is removed
        // and about 500,000 bytes added per file, so 50 files give roughly 50 MB of diff text.
        for (int i = 0; i < 50; ++i) write(r / ("f" + std::to_string(i) + ".txt"), lines(1 << 19, "old"));
        run(r, "git", {"add", "-A"});
        run(r, "git", {"commit", "-q", "-m", "base"});
        for (int i = 0; i < 50; ++i) write(r / ("f" + std::to_string(i) + ".txt"), lines(500'000, "new"));
        // The agent drains its standard input, so the writer of the prompt never blocks on a full
        // pipe, then prints a fixed message; it sits outside the repository so it is not part of
        // the diff.
        write(r.parent_path() / "agent", "#!/bin/sh\ncat > /dev/null\necho 'chore: bench'\n");
        // owner_all includes execute permission, which the script needs to be run directly.
        fs::permissions(r.parent_path() / "agent", fs::perms::owner_all);
        return r;
    }();
    return repo;
}

void BM_GenerateCommitMessage50MB(benchmark::State& state) {
    const fs::path& repo = message_repo();
    AgentTextRunHooks hooks;
    const std::string agent = (repo.parent_path() / "agent").string();
    // Any agent name resolves to the script, so "claude" below runs it instead of an installed
    // agent.
    hooks.resolve = [agent](std::string_view) -> Result<std::string> { return agent; };
    const ResolvedNetworkProxy proxy{"disabled", "disabled", std::nullopt, std::nullopt, "", std::nullopt};
    for (auto _ : state) {
        auto message = run_commit_message_agent(repo.string(), "claude", "Conventional commits", proxy, hooks);
        if (!message) state.SkipWithError("no message");
    }
}
BENCHMARK(BM_GenerateCommitMessage50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateCommitMessageAnchor(benchmark::State& state) {
    const fs::path& repo = message_repo();
    for (auto _ : state) {
        // The same six git reads the prompt is built from; nothing is staged, so the three
        // --cached ones stay small.
        bool ok = run(repo, "git", {"diff", "--cached", "--name-only"}) && run(repo, "git", {"status", "--short"}) &&
                  run(repo, "git", {"diff", "--cached", "--stat=160,120", "--summary"}) &&
                  run(repo, "git", {"diff", "--cached", "--unified=3"}) &&
                  run(repo, "git", {"diff", "--stat=160,120", "--summary"}) && run(repo, "git", {"diff", "--unified=3"});
        if (!ok) state.SkipWithError("anchor failed");
    }
}
BENCHMARK(BM_GenerateCommitMessageAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
