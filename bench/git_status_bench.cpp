// git_status on a large repository beside `git status --porcelain=v2` on the same tree in the same
// run (the anchor: git's own status, which our reader runs plus two numstat passes and the
// untracked files' line counts), and the watcher: the time from a file write to its
// "git:file-change" and the number of kernel watches for the tree.
//
// The tree: MIVORA_BENCH_GIT_FILES files (default 100,000) in folders of 100, 1 % of them changed
// and 10 % more untracked. It is made once per run under the temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "features/git/git_status.hpp"
#include "features/git/git_watcher.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivora;

std::size_t file_count() {
    if (const char* value = std::getenv("MIVORA_BENCH_GIT_FILES")) return std::strtoull(value, nullptr, 10);
    return 100'000;
}

bool run(const fs::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = "git";
    options.args = std::move(args);
    options.cwd = dir;
    auto env = platform::current_environment();
    env.push_back("GIT_AUTHOR_NAME=Bench");
    env.push_back("GIT_AUTHOR_EMAIL=bench@example.invalid");
    env.push_back("GIT_COMMITTER_NAME=Bench");
    env.push_back("GIT_COMMITTER_EMAIL=bench@example.invalid");
    env.push_back("GIT_OPTIONAL_LOCKS=0");
    options.env = std::move(env);
    options.stdout_mode = platform::Stdio::Null;
    platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(30);
    auto done = platform::run_captured(options, limits);
    return done && done->status.success();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

fs::path folder_of(const fs::path& root, std::size_t i) { return root / ("d" + std::to_string(i / 100)); }

// The tree, made once.
const fs::path& bench_repo() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "mivora-git-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return fs::path{};
        const fs::path repo = fs::path(pattern) / "repo";
        fs::create_directories(repo);
        const std::size_t n = file_count();
        for (std::size_t i = 0; i < n; ++i) {
            fs::create_directories(folder_of(repo, i));
            write(folder_of(repo, i) / ("f" + std::to_string(i) + ".txt"), "line one\nline two " + std::to_string(i) + "\n");
        }
        run(repo, {"init", "-q"});
        run(repo, {"add", "-A"});
        run(repo, {"commit", "-q", "-m", "base"});
        for (std::size_t i = 0; i < n; i += 100)
            write(folder_of(repo, i) / ("f" + std::to_string(i) + ".txt"), "line one\nchanged\nadded\n");
        for (std::size_t i = 0; i < n / 10; ++i)
            write(folder_of(repo, i * 10) / ("u" + std::to_string(i) + ".txt"), "untracked\n");
        run(repo, {"status", "-q"});  // refreshes the index once, as any earlier git use would
        return repo;
    }();
    return root;
}

void BM_GitStatus(benchmark::State& state) {
    const fs::path& repo = bench_repo();
    std::size_t records = 0;
    for (auto _ : state) {
        auto listed = git::collect_git_status(repo.string());
        if (!listed) {
            state.SkipWithError(listed.error().c_str());
            break;
        }
        records = listed->size();
    }
    state.counters["files"] = static_cast<double>(file_count());
    state.counters["records"] = static_cast<double>(records);
}

void BM_GitStatusPorcelainAnchor(benchmark::State& state) {
    const fs::path& repo = bench_repo();
    for (auto _ : state)
        if (!run(repo, {"status", "--porcelain=v2", "-z", "-uall"})) {
            state.SkipWithError("git status failed");
            break;
        }
}

// From a write of one tracked file to the watcher's event for the project.
void BM_WatcherWriteToEvent(benchmark::State& state) {
    const fs::path& repo = bench_repo();
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t events = 0;
    git::GitWatcherState watcher([&](const std::string&, const json&) {
        std::lock_guard lock(mutex);
        ++events;
        arrived.notify_all();
    });
    if (auto started = watcher.start(repo.string()); !started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    const fs::path file = folder_of(repo, 1) / "f1.txt";
    std::size_t round = 0;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const std::size_t before = events;
        lock.unlock();
        write(file, "round " + std::to_string(++round) + "\n");
        lock.lock();
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return events > before; })) {
            state.SkipWithError("no event within 30 s");
            break;
        }
        lock.unlock();
        // Let the write's remaining events pass before the next round.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
    state.counters["watches"] = static_cast<double>(watcher.watch_count());
    watcher.stop(repo.string());
}

BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GitStatusPorcelainAnchor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WatcherWriteToEvent)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
