// The usage overview's readers over generated stores, each beside a plain tool over the same files
// in the same run:
// - Claude and Codex transcripts (MIVORA_USAGE_BENCH_MB, default 256; 1024 for the full figure):
//   read_claude_usage_stats and the Codex log interpretation, cold (pages dropped with
//   posix_fadvise first) and warm, in MB/s, beside `wc -l` of the same files (aim, warm: at least a
//   tenth of its rate);
// - the ledger sync over 10,000 unchanged Codex logs beside `find -printf '%s %T@\n'` (aim ≤ 2×),
//   and the sync after one line was appended to one log, in ms;
// - the context watcher's append-to-event latency with its real 650 ms poll (aim: p95 within one
//   poll plus 50 ms);
// each with the process's peak resident size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/time.hpp"
#include "database/database.hpp"
#include "features/agent_usage/codex_session_log.hpp"
#include "features/agent_usage/usage_ledger.hpp"
#include "features/agent_usage/usage_lines.hpp"
#include "features/claude_config/claude_usage_stats.hpp"
#include "features/claude_usage/claude_usage_watcher.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mivora;

// Kept on the heap and never destroyed, so that the clean-up at exit can still name it.
const fs::path& bench_root() {
    // The lambda runs once, on the first call, so every fixture in the run shares one freshly made
    // directory.
    static const fs::path* root = [] {
        std::string pattern = (fs::temp_directory_path() / "mivora-usage-bench-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place and creates the directory. It returns null
        // on failure, and nothing can be built without the root, so the process aborts.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        auto* path = new fs::path(pattern);
        // The handler calls bench_root() again, which by then only returns the initialised static.
        // Removal errors land in ec instead of throwing during exit.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(bench_root(), ec);
        });
        return path;
    }();
    return *root;
}

// On Linux ru_maxrss is in kibibytes, so dividing by 1024 gives MiB. It is the process-wide peak
// so far, so a later benchmark's counter also reflects earlier benchmarks in the same run.
double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The variable is read as megabytes and shifted left by 20 into bytes: the default 256 gives
// 268,435,456. atoi gives 0 for text that is not a number, which makes the target zero and the
// corpus empty.
std::size_t target_bytes() {
    const char* mb = std::getenv("MIVORA_USAGE_BENCH_MB");
    return static_cast<std::size_t>(mb ? std::atoi(mb) : 256) << 20;
}

// claude and codex are the two store roots handed to the readers. files holds every generated file
// in creation order, and bytes is their combined size.
struct Corpus {
    fs::path claude, codex;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
};

// Half Claude transcripts, half Codex logs, 4 MiB each.
const Corpus& corpus() {
    // Built once on first use and shared by the reader and wc benchmarks, so both measure the same
    // files.
    static Corpus c = [] {
        Corpus out;
        out.claude = bench_root() / "claude";
        out.codex = bench_root() / "codex";
        const std::size_t per_file = 4u << 20;
        std::size_t n = 0;
        // Whole files are added until the target is passed. At the default 256 MiB that comes to
        // about 64 files, 32 of each kind.
        while (out.bytes < target_bytes()) {
            // Even indices make Claude transcripts and odd ones Codex logs, so the two kinds
            // alternate and their counts differ by at most one.
            bool claude = n % 2 == 0;
            // Claude transcripts are spread over 16 project folders, p0 to p15. Codex logs sit
            // flat in sessions/.
            auto path = claude ? out.claude / "projects" / fmt::format("p{}", n % 16) / fmt::format("s{}.jsonl", n)
                               : out.codex / "sessions" / fmt::format("rollout-{}.jsonl", n);
            fs::create_directories(path.parent_path());
            std::ofstream f(path, std::ios::binary);
            std::size_t written = 0;
            // A line is always finished even if it passes per_file, so each file ends slightly
            // over 4 MiB. written, not per_file, is what goes into the total.
            for (std::size_t i = 0; written < per_file; ++i) {
                // Claude lines get an id and uuid unique to each (file, line) pair and an input
                // count that cycles over 50 values. Codex lines carry totals that grow with i.
                std::string line =
                    claude ? fmt::format(R"({{"type":"assistant","timestamp":"2025-03-{:02}T{:02}:{:02}:00.000Z","uuid":"u{}-{}","message":{{"id":"msg_{}_{}","model":"claude-sonnet-4-5","usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":0}},"content":[{{"type":"text","text":"{}"}}]}}}})",
                                         i % 28 + 1, i % 24, i % 60, n, i, n, i, 1000 + i % 50, 200, 5000, std::string(180, 'x'))
                           : fmt::format(R"({{"timestamp":"2025-03-{:02}T{:02}:{:02}:00.000Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":{}}},"last_token_usage":{{"input_tokens":1000,"output_tokens":100}}}}}}}})",
                                         i % 28 + 1, i % 24, i % 60, 1000 * (i + 1), 100 * (i + 1));
                line += '\n';
                f << line;
                written += line.size();
            }
            out.bytes += written;
            out.files.push_back(path);
            ++n;
        }
        return out;
    }();
    return c;
}

// Asks the kernel to drop each file's cached pages, so the next read has to go to disk. Files that
// fail to open are skipped.
void drop_pages(const Corpus& c) {
    for (const auto& f : c.files) {
        int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Seconds spent in each reader, over all iterations, to say where the time goes.
struct ReaderSplit {
    double claude_s = 0, codex_s = 0;
};

// One call reads the whole Claude store. Each Codex log is then read through its own reader. The
// three clock readings split the elapsed time between the two parts.
void read_overview_sources(const Corpus& c, ReaderSplit& split) {
    auto t0 = std::chrono::steady_clock::now();
    auto claude = read_claude_usage_stats(c.claude);
    benchmark::DoNotOptimize(claude);
    auto t1 = std::chrono::steady_clock::now();
    for (const auto& f : c.files) {
        // Codex logs are picked out by the /codex/ path segment. The Claude files were already
        // read by the single call above.
        if (f.string().find("/codex/") == std::string::npos) continue;
        // A fresh reader per log, since each log is interpreted and finished on its own.
        CodexSessionLogReader reader(std::nullopt);
        (void)read_usage_lines(f, [&](std::string_view line, std::uint64_t) {
            reader.add_line(line);
            return true;
        });
        auto stats = reader.finish();
        benchmark::DoNotOptimize(stats);
    }
    auto t2 = std::chrono::steady_clock::now();
    split.claude_s += std::chrono::duration<double>(t1 - t0).count();
    split.codex_s += std::chrono::duration<double>(t2 - t1).count();
}

// Argument 0 runs warm and 1 runs cold. Dropping pages happens with timing paused, so only the
// reads are counted.
void BM_OverviewReaders(benchmark::State& state) {
    const auto& c = corpus();
    bool cold = state.range(0) == 1;
    ReaderSplit split;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            drop_pages(c);
            state.ResumeTiming();
        }
        read_overview_sources(c, split);
    }
    // The byte rate covers the whole corpus per iteration, so it is the two readers' combined
    // throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
    // Each reader's own rate over its half of the corpus.
    double half_mb = static_cast<double>(c.bytes) / 2 / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["claude_mb_s"] = split.claude_s > 0 ? half_mb / split.claude_s : 0;
    state.counters["codex_mb_s"] = split.codex_s > 0 ? half_mb / split.codex_s : 0;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The command lists every corpus file and is built once, outside the timed loop. Paths are
// single-quoted for the shell, and a nonzero exit marks the run as errored.
void BM_WcAnchor(benchmark::State& state) {
    const auto& c = corpus();
    bool cold = state.range(0) == 1;
    std::string command = "wc -l";
    for (const auto& f : c.files) command += " '" + f.string() + "'";
    command += " > /dev/null";
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            drop_pages(c);
            state.ResumeTiming();
        }
        if (std::system(command.c_str()) != 0) state.SkipWithError("wc failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
}

struct LedgerFixture {
    std::shared_ptr<Database> db;
    fs::path home;
    std::vector<fs::path> files;
};

// Makes 10,000 one-line Codex logs, 100 in each of d0 to d99, opens a database beside them and
// runs one sync, all before any timing.
LedgerFixture& ledger() {
    static LedgerFixture f = [] {
        LedgerFixture out;
        out.home = bench_root() / "ledger-home";
        for (int i = 0; i < 10'000; ++i) {
            auto path = out.home / "sessions" / fmt::format("d{}", i % 100) / fmt::format("rollout-{}.jsonl", i);
            fs::create_directories(path.parent_path());
            std::ofstream(path) << R"({"timestamp":"2025-03-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":10,"output_tokens":1}}}})"
                                << "\n";
        }
        out.db = *open_database(bench_root() / "ledger-data");
        out.files = codex_usage_log_files({out.home});
        (void)sync_agent_usage_history(*out.db, out.files, now_unix_ms());
        return out;
    }();
    return f;
}

// Each iteration holds the lock from lock_codex_usage_sync until its end, lists the logs again and
// syncs them.
void BM_LedgerUnchanged(benchmark::State& state) {
    auto& f = ledger();
    for (auto _ : state) {
        auto lock = lock_codex_usage_sync();
        auto files = codex_usage_log_files({f.home});
        auto merged = sync_agent_usage_history(*f.db, files, now_unix_ms());
        benchmark::DoNotOptimize(merged);
    }
    state.counters["logs"] = static_cast<double>(f.files.size());
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_FindStatAnchor(benchmark::State& state) {
    auto& f = ledger();
    // find prints each log's size and modification time. The doubled backslash reaches the shell
    // as \n.
    auto command = fmt::format("find '{}' -name '*.jsonl' -printf '%s %T@\\n' > /dev/null", (f.home / "sessions").string());
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
}

// The append runs with timing paused, so each iteration measures one sync after one log grew by
// exactly one line.
void BM_LedgerAfterOneAppend(benchmark::State& state) {
    auto& f = ledger();
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(f.files[0], std::ios::app)
            << R"({"timestamp":"2025-03-01T11:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":10,"output_tokens":1}}}})"
            << "\n";
        state.ResumeTiming();
        // Uses the list made at setup rather than listing again, unlike BM_LedgerUnchanged.
        auto merged = sync_agent_usage_history(*f.db, f.files, now_unix_ms());
        benchmark::DoNotOptimize(merged);
    }
}

void BM_WatcherAppendToEvent(benchmark::State& state) {
    auto claude = bench_root() / "watcher-claude";
    auto transcript = claude / "projects" / "-p" / "w1.jsonl";
    fs::create_directories(transcript.parent_path());
    // Creates an empty transcript before the watcher starts, so every line written in the loop is
    // an append to a file that already exists.
    std::ofstream(transcript).close();
    std::vector<double> latencies;
    // active is read by the watcher's keep-running callback. seen_ns holds the steady-clock time
    // of the latest update event, and 0 means none yet.
    std::atomic<bool> active{true};
    std::atomic<std::int64_t> seen_ns{0};
    ClaudeUsageWatcherOptions options;
    options.claude_dir = [claude] { return Result<fs::path>(claude); };
    std::thread watcher([&] {
        run_claude_usage_watcher(ClaudeUsageWatcher("w1", "/p", options), [&] { return active.load(); },
                                 [&](const SessionUsageUpdatePayload&) {
                                     seen_ns = std::chrono::steady_clock::now().time_since_epoch().count();
                                 },
                                 kClaudeUsagePollInterval);
    });
    std::uint64_t tokens = 1;
    for (auto _ : state) {
        // Cleared before each append, so an event from an earlier iteration is not taken as this
        // one's.
        seen_ns = 0;
        auto start = std::chrono::steady_clock::now();
        std::ofstream(transcript, std::ios::app)
            << fmt::format(R"({{"message":{{"role":"assistant","model":"claude-x","usage":{{"input_tokens":{}}}}}}})", tokens++) << "\n";
        while (seen_ns == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A steady-clock nanosecond difference divided by 1e6 gives milliseconds. SetIterationTime
        // takes seconds, hence the further division by 1000.
        latencies.push_back(static_cast<double>(seen_ns - start.time_since_epoch().count()) / 1e6);
        state.SetIterationTime(latencies.back() / 1000.0);
        // Appends land at random points of the poll cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + (tokens * 137) % 500));
    }
    active = false;
    watcher.join();
    std::sort(latencies.begin(), latencies.end());
    // With 20 latencies the median is index 10 of the sorted list.
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    // With 20 latencies, 20 * 95 / 100 = 19, the last index, so p95 is the slowest sample. min
    // keeps the index in range for other counts.
    state.counters["p95_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    // The watcher's 650 ms poll plus 50 ms, reported beside p95 for comparison.
    state.counters["poll_plus_50_ms"] = 700;
}

// Wall-clock time throughout: the anchors' work happens in child processes.
BENCHMARK(BM_OverviewReaders)->Arg(0)->Arg(1)->ArgName("cold")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WcAnchor)->Arg(0)->Arg(1)->ArgName("cold")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LedgerUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FindStatAnchor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LedgerAfterOneAppend)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Manual time reports the measured latencies rather than the loop's wall time, which is mostly
// sleeping.
BENCHMARK(BM_WatcherAppendToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
