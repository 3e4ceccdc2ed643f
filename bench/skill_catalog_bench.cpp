// `list_skills` over 200 skills in Claude's user folder (one of them holding 200 MB of files, one a
// 20 MB "node_modules" that the fingerprint skips), beside `sha256sum` over the same fingerprinted
// files in the same run, interleaved (both read from the page cache after the first round).
// Reported: the medians in milliseconds, their ratio (Mivora / sha256sum), and how much the
// process's peak resident memory grew while the catalog was read (it streams, so it stays flat).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "features/skills/skill_catalog.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// Declared for posix_spawnp, which hands this process's environment to sha256sum.
extern char** environ;

namespace mivora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sorts a copy and takes the upper middle for an even count (four values give index 2); an empty
// list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Process-wide peak resident set from getrusage; on Linux ru_maxrss is in kilobytes and never
// falls.
long peak_rss_kib() {
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Writes the given number of fill bytes in chunks of at most 1 MiB, so the 200 MiB of data never
// sits in memory at once; 0 bytes leaves an empty file.
void write_file(const fs::path& path, std::size_t bytes, char fill) {
    std::ofstream out(path, std::ios::binary);
    const std::string piece(std::min<std::size_t>(bytes, 1 << 20), fill);
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        out.write(piece.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Hashes every file in one sha256sum process with its output discarded; it returns true only when
// that process exited normally with status 0.
bool run_sha256sum(const std::vector<std::string>& files) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sha256sum"));
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ListSkillsBesideSha256sum(benchmark::State& state) {
    testing::TempDir temp;
    // The environment is redirected so that list_skills sees only this temporary tree.
    testing::ScopedEnv home("HOME", (temp.path() / "home").string());
    testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", (temp.path() / "claude").string());
    testing::ScopedEnv opencode("OPENCODE_CONFIG_DIR", (temp.path() / "opencode").string());
    const fs::path skills = temp.path() / "claude" / "skills";
    // The files sha256sum reads are SKILL.md and run.py for each of the 200 skills plus skill 0's
    // 200 one-MiB parts, 600 files in all; skill 1's node_modules stays out of the list.
    std::vector<std::string> hashed;
    for (int i = 0; i < 200; ++i) {
        const fs::path folder = skills / fmt::format("skill-{:03}", i);
        fs::create_directories(folder / "scripts");
        std::ofstream(folder / "SKILL.md") << fmt::format("---\nname: skill-{:03}\ndescription: Skill {}.\n---\n\n# Skill\n", i, i);
        write_file(folder / "scripts" / "run.py", 4096, 'p');
        hashed.push_back((folder / "SKILL.md").string());
        hashed.push_back((folder / "scripts" / "run.py").string());
        if (i == 0) {
            fs::create_directories(folder / "data");
            for (int f = 0; f < 200; ++f) {
                const fs::path big = folder / "data" / fmt::format("part-{:03}.bin", f);
                write_file(big, 1 << 20, static_cast<char>('a' + f % 26));
                hashed.push_back(big.string());
            }
        }
        if (i == 1) {
            fs::create_directories(folder / "node_modules" / "pkg");
            // 2,000 files of 10 KiB each, about 20 MB, that only list_skills walks past.
            for (int f = 0; f < 2000; ++f) write_file(folder / "node_modules" / "pkg" / fmt::format("m{}.js", f), 10240, 'm');
        }
    }
    std::vector<double> mivora_ms;
    std::vector<double> anchor_ms;
    long rss_growth = 0;
    for (auto _ : state) {
        // Growth is the rise in the peak across one list_skills call, kept as the largest over all
        // iterations; a higher peak set earlier hides growth below it.
        const long before = peak_rss_kib();
        auto start = Clock::now();
        auto catalog = list_skills(std::nullopt);
        mivora_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        rss_growth = std::max(rss_growth, peak_rss_kib() - before);
        // A wrong count or an error ends the benchmark before the anchor runs, so no failed round
        // enters the medians.
        if (!catalog || catalog->skills.size() != 200) {
            state.SkipWithError(catalog ? "wrong skill count" : catalog.error().c_str());
            return;
        }
        start = Clock::now();
        if (!run_sha256sum(hashed)) {
            state.SkipWithError("sha256sum failed");
            return;
        }
        anchor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["mivora_ms"] = median(mivora_ms);
    state.counters["sha256sum_ms"] = median(anchor_ms);
    // The 0.001 ms floor keeps the ratio finite when the anchor median is 0.
    state.counters["ratio"] = median(mivora_ms) / std::max(0.001, median(anchor_ms));
    state.counters["peak_rss_growth_kib"] = static_cast<double>(rss_growth);
}
// Seven iterations, so each median is the fourth of seven sorted timings.
BENCHMARK(BM_ListSkillsBesideSha256sum)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivora
