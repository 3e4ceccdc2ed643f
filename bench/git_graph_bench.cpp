// The commit graph's first page, a page at depth 10,000 and a file filter on a history of
// MIVORA_BENCH_GIT_COMMITS commits (default 100,000), each beside `git log --topo-order
// --format=%H%x00%P%x00%s -n 200` (with the same skip or path) in the same run; and the branch
// listing on 1,000 branches beside `git rev-list --left-right --count` per branch. The first page is
// measured twice: as the panel reloads it (the walk's order kept) and after a reference moved.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "features/git/git_branch.hpp"
#include "features/git/git_graph.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivora;

std::size_t commit_count() {
    // Parsed as a decimal count; a value that does not parse gives 0.
    if (const char* value = std::getenv("MIVORA_BENCH_GIT_COMMITS")) return std::strtoull(value, nullptr, 10);
    return 100'000;
}

bool run(const fs::path& dir, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    platform::SpawnOptions options;
    options.program = "git";
    options.args = std::move(args);
    options.cwd = dir;
    options.stdout_mode = platform::Stdio::Null;
    // Stdin is piped only when input is given, as fast-import needs; standard output is discarded
    // in every case.
    if (input) options.stdin_mode = platform::Stdio::Pipe;
    platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(30);
    limits.input = std::move(input);
    auto done = platform::run_captured(options, limits);
    return done && done->status.success();
}

// A linear history where every 10th commit touches "hot.txt", plus 1,000 branches with upstreams.
const fs::path& bench_repo() {
    // Built once per process; every graph and branch benchmark reads this same repository.
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "mivora-git-graph-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return fs::path{};
        const fs::path repo = fs::path(pattern) / "repo";
        fs::create_directories(repo);
        run(repo, {"init", "-q", "-b", "main"});
        std::string script;
        const std::size_t n = commit_count();
        for (std::size_t i = 1; i <= n; ++i) {
            // Commit i carries mark :i and committer time 1,000,000 + i, so times rise along the
            // history and later lines can refer to any commit by its mark.
            script += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter B <b@example.invalid> " +
                      std::to_string(1'000'000 + i) + " +0000\ndata 3\nc\n\n";
            // The data length is counted from the body: commit 10 writes "10\n", so "data 3".
            const std::string body = std::to_string(i) + "\n";
            // Every 10th commit (10, 20, …) writes hot.txt and the rest write n.txt, so a filter
            // on hot.txt matches one commit in ten.
            script += "M 100644 inline " + std::string(i % 10 == 0 ? "hot.txt" : "n.txt") + "\ndata " +
                      std::to_string(body.size()) + "\n" + body + "\n";
        }
        for (int b = 0; b < 1000; ++b) {
            // Branch b points at commit n - (b % 50) and its remote at n - 60, so each is ahead of
            // its upstream and never behind: b7 is 60 - 7 = 53 ahead.
            const std::size_t at = n - static_cast<std::size_t>(b % 50);
            script += "reset refs/heads/b" + std::to_string(b) + "\nfrom :" + std::to_string(at) + "\n\n";
            script += "reset refs/remotes/origin/b" + std::to_string(b) + "\nfrom :" + std::to_string(n - 60) + "\n\n";
        }
        // The whole stream goes to fast-import on stdin in one run instead of a git process per
        // commit.
        run(repo, {"fast-import", "--quiet"}, script);
        std::string config;
        // Gives each branch an upstream so the listing has ahead and behind counts to work out.
        for (int b = 0; b < 1000; ++b)
            config += "[branch \"b" + std::to_string(b) + "\"]\n\tremote = origin\n\tmerge = refs/heads/b" +
                      std::to_string(b) + "\n";
        config += "[remote \"origin\"]\n\turl = /nowhere\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
        std::ofstream(repo / ".git/config", std::ios::app) << config;
        // Checks out main so the work tree matches the imported tip.
        run(repo, {"reset", "-q", "--hard", "main"});
        return repo;
    }();
    return root;
}

std::string oid_at_depth(std::size_t depth) {
    auto page = git::read_graph_history(bench_repo().string(), 1, std::nullopt, std::nullopt);
    // The tip from a one-commit page is the fallback cursor, returned only if git cannot be run.
    std::string cursor = page && !page->empty() ? page->front().oid : "";
    // The commit `depth` steps below the tip, through git itself.
    platform::SpawnOptions options;
    options.program = "git";
    // The tip counts as depth 1, so depth 10,000 asks for main~9999.
    options.args = {"rev-parse", "main~" + std::to_string(depth - 1)};
    options.cwd = bench_repo();
    auto done = platform::run_captured(options, {});
    if (!done) return cursor;
    std::string out = done->stdout_bytes;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void BM_GraphFirstPage(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(git::read_graph_history(bench_repo().string(), 200, std::nullopt, std::nullopt));
}
// The first page after a reference moved: the kept order cannot serve, the walk sorts again.
void BM_GraphFirstPageCold(benchmark::State& state) {
    int moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration points the tag at a different commit (main~1, main~2, …), so the refs
        // differ from the previous read; the pause keeps update-ref out of the figure.
        run(bench_repo(), {"update-ref", "refs/tags/bench-cold", "main~" + std::to_string(++moved)});
        state.ResumeTiming();
        benchmark::DoNotOptimize(git::read_graph_history(bench_repo().string(), 200, std::nullopt, std::nullopt));
    }
    // Removes the tag so the later benchmarks see the repository's own refs.
    run(bench_repo(), {"update-ref", "-d", "refs/tags/bench-cold"});
}
void BM_AnchorGitLogFirstPage(benchmark::State& state) {
    // --all starts the walk from every ref, including the 1,000 branches and their remotes.
    for (auto _ : state) run(bench_repo(), {"log", "--topo-order", "--format=%H%x00%P%x00%s", "-n", "200", "--all"});
}
void BM_GraphPageAtDepth10000(benchmark::State& state) {
    const std::string cursor = oid_at_depth(10'000);
    // The cursor is worked out once before timing, so the git call in oid_at_depth is not
    // measured.
    for (auto _ : state) benchmark::DoNotOptimize(git::read_graph_history(bench_repo().string(), 200, cursor, std::nullopt));
}
void BM_AnchorGitLogAtDepth10000(benchmark::State& state) {
    for (auto _ : state)
        run(bench_repo(), {"log", "--topo-order", "--format=%H%x00%P%x00%s", "-n", "200", "--skip", "10000", "--all"});
}
void BM_GraphFileFilter(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(git::read_graph_history(bench_repo().string(), 200, std::nullopt, std::string("hot.txt")));
}
void BM_AnchorGitLogFileFilter(benchmark::State& state) {
    for (auto _ : state)
        run(bench_repo(), {"log", "--topo-order", "--format=%H%x00%P%x00%s", "-n", "200", "--all", "--", "hot.txt"});
}
void BM_ListBranches1000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(git::list_git_branches(bench_repo().string()));
}
void BM_AnchorRevListPerBranch1000(benchmark::State& state) {
    for (auto _ : state)
        for (int b = 0; b < 1000; ++b)
            run(bench_repo(), {"rev-list", "--left-right", "--count", "b" + std::to_string(b) + "...origin/b" + std::to_string(b)});
}

// Iteration counts are fixed and small because each call walks the whole generated history.
BENCHMARK(BM_GraphFirstPage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GraphFirstPageCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorGitLogFirstPage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GraphPageAtDepth10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorGitLogAtDepth10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GraphFileFilter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorGitLogFileFilter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListBranches1000)->Unit(benchmark::kMillisecond)->Iterations(2);
// One iteration, since each already spawns 1,000 git processes.
BENCHMARK(BM_AnchorRevListPerBranch1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
