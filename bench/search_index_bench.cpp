// Search in files beside ripgrep on the same corpus in the same run.
//
// Corpus: MIVORA_SEARCH_BENCH_CORPUS names a folder (for example Debian's linux-source-6.1,
// unpacked by hand: `tar xf /usr/src/linux-source-6.1.tar.xz -C /tmp`); otherwise a generated tree
// of MIVORA_SEARCH_BENCH_FILES files (default 100,000) is written once to a temporary folder.
//
// - Indexed search, warm (the index built once before): a literal in few files and a common one,
//   each beside `rg -F --hidden --no-follow` for the same literal (spawned, output discarded).
// - Scan search with the same flags and threads, beside the same rg run, with the time to the
//   first batch as a counter.
// - Full build: files/s, index bytes per MB of source, peak resident memory (VmHWM) beside a bare
//   FTS5 trigram bulk insert of the same texts.
// - Watcher set-up (one inotify watch per folder) beside `inotifywait -r` until it reports
//   "Watches established.".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/task_runtime.hpp"
#include "database/database.hpp"
#include "features/content_search/content_search.hpp"
#include "features/search_index/index_admission.hpp"
#include "features/search_index/index_build.hpp"
#include "features/search_index/index_lifecycle.hpp"
#include "features/search_index/index_storage.hpp"
#include "platform/dir_watcher.hpp"

// Declared for posix_spawnp, which passes this process's environment to rg and inotifywait.
extern char** environ;

namespace {

using namespace mivora;
namespace fs = std::filesystem;

// Written only into generated files where i % 25,000 == 7, so a default tree of 100,000 files
// holds it in four files (7, 25,007, 50,007 and 75,007); kCommon appears in every generated file.
constexpr const char* kRare = "zebrafish_marker";
constexpr const char* kCommon = "return";

// One shared corpus: scratch holds the generated tree, the database and the cache, while host,
// state and project form the index context that the search and build calls take.
struct Corpus {
    fs::path scratch;
    fs::path root;
    IndexHost host;
    SearchIndexState state;
    IndexProject project;
    std::shared_ptr<Database> database;
};

Corpus& corpus() {
    // A function-local static set up by a lambda, so the tree is written and the database opened
    // once, on first use, however many benchmarks run.
    static Corpus c = [] {
        Corpus out;
        out.scratch = fs::temp_directory_path() / ("mivora-search-bench-" + std::to_string(::getpid()));
        fs::create_directories(out.scratch);
        if (const char* given = std::getenv("MIVORA_SEARCH_BENCH_CORPUS")) {
            out.root = fs::canonical(given);
        } else {
            std::size_t files = 100'000;
            // A non-numeric value parses as 0 and gives an empty tree.
            if (const char* n = std::getenv("MIVORA_SEARCH_BENCH_FILES")) files = std::strtoull(n, nullptr, 10);
            out.root = out.scratch / "tree";
            for (std::size_t i = 0; i < files; ++i) {
                // Files spread over 500 × 7 = 3,500 folders; 500 and 7 share no factor, so the
                // first 3,500 files already hit every folder, and only they create one.
                fs::path dir = out.root / ("d" + std::to_string(i % 500)) / ("s" + std::to_string(i % 7));
                if (i < 3500) fs::create_directories(dir);
                std::ofstream f(dir / ("f" + std::to_string(i) + ".c"));
                f << "int f" << i << "(int x) {\n    if (x > " << i << ") return x;\n    return " << i << ";\n}\n";
                for (int k = 0; k < 20; ++k) f << "/* line " << k << " of file " << i << " with some filler text */\n";
                if (i % 25'000 == 7) f << "static const char* tag = \"" << kRare << "\";\n";
            }
        }
        auto db = open_database(out.scratch / "data");
        out.database = *db;
        out.host.database = out.database;
        fs::path cache = out.scratch / "cache";
        out.host.cache_dir = [cache]() -> Result<fs::path> { return cache; };
        // Blocking jobs run on the shared task runtime, so the build that ensure_index starts
        // proceeds while ensure_index polls.
        out.host.spawn_blocking = [](std::function<void()> job) { TaskRuntime::shared().spawn_blocking(std::move(job)); };
        out.project = *normalize_index_project(out.root.string());
        return out;
    }();
    return c;
}

// Builds the index once for the indexed searches: it stores the project's index preference as
// true, starts the build, then polls the status every 50 ms until it reads ready, failed or
// unsupported.
void ensure_index() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& c = corpus();
        (void)save_index_project_preferences(*c.database, c.project.project_key, true);
        auto started = start_project_index_build(c.host, c.state, c.project, true);
        for (;;) {
            auto s = search_index_status_snapshot(*c.state.runtime, c.project.project_key);
            if (s && (s->state == "ready" || s->state == "failed" || s->state == "unsupported")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        (void)started;
    });
}

// Runs a program from PATH with stdout and stderr discarded and returns the raw waitpid status, or
// -1 only when the spawn itself fails.
int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Runs one content search over the corpus, using the index backend when with_index is set and a
// scan otherwise; a failed search yields an empty summary.
ContentSearchSummary search(const char* literal, bool with_index, double* first_batch_ms = nullptr) {
    auto& c = corpus();
    ContentSearchRequest r;
    r.search_id = "bench";
    r.project_path = c.root.string();
    r.query = literal;
    auto start = std::chrono::steady_clock::now();
    bool seen = false;
    std::mutex lock;
    // Only the first batch's time is recorded, because seen flips on the first call; the mutex
    // keeps that single write intact if batches arrive from several search threads at once.
    BatchEmitter emit = [&](const ContentSearchBatch&) {
        std::lock_guard guard(lock);
        if (!seen && first_batch_ms)
            *first_batch_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        seen = true;
    };
    IndexBackendContext ctx{c.host, c.state};
    auto summary = run_content_search(r, std::make_shared<CancelledIds>(), emit, default_search_threads(), with_index ? &ctx : nullptr);
    return summary ? *summary : ContentSearchSummary{};
}

// Only the last iteration's summary is checked: an answer from any backend other than the index
// marks an error, so a fallback to scanning is not reported as an indexed time.
void BM_IndexedSearch(benchmark::State& state, const char* literal) {
    ensure_index();
    ContentSearchSummary s;
    for (auto _ : state) s = search(literal, true);
    if (s.backend != "index") state.SkipWithError(("not answered from the index: " + s.fallback_reason.value_or("")).c_str());
    state.counters["matches"] = static_cast<double>(s.match_count);
    state.counters["candidates"] = static_cast<double>(s.candidate_files.value_or(0));
}

void BM_ScanSearch(benchmark::State& state, const char* literal) {
    ContentSearchSummary s;
    double first = 0;
    for (auto _ : state) s = search(literal, false, &first);
    state.counters["matches"] = static_cast<double>(s.match_count);
    state.counters["first_batch_ms"] = first;
}

// Uses the same thread count as the search, and its time includes process start-up; only a failed
// spawn marks an error, since rg exits non-zero when nothing matches.
void BM_Ripgrep(benchmark::State& state, const char* literal) {
    auto& c = corpus();
    auto threads = std::to_string(default_search_threads());
    for (auto _ : state)
        if (run_program({"rg", "-F", "--hidden", "--no-follow", "-j", threads, literal, c.root.string()}) < 0)
            state.SkipWithError("rg is not installed (Debian ripgrep)");
}

// Peak resident memory in kB from the VmHWM line of /proc/self/status, or 0 if that line is
// absent; it is a process-wide high-water mark, so earlier work counts too.
std::uint64_t peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

void BM_FullBuild(benchmark::State& state) {
    auto& c = corpus();
    std::uint64_t files = 0, bytes = 0, index_bytes = 0;
    for (auto _ : state) {
        // Each iteration takes a new generation and fresh stop and pause flags, and installs a
        // matching runtime entry under the lock before building, so the snapshot read afterwards
        // is this build's.
        IndexBuildInputs in{c.host, c.state, c.project, c.state.next_generation(),
                            std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
        {
            std::lock_guard guard(c.state.runtime->lock);
            c.state.runtime->entries[c.project.project_key] = IndexRuntimeEntry{starting_index_status(c.project.display_path), in.stop, in.pause, in.generation};
        }
        auto built = build_project_index(in);
        if (!built) state.SkipWithError(built.error().c_str());
        auto s = search_index_status_snapshot(*c.state.runtime, c.project.project_key);
        files = s->total_files.value_or(0);
        bytes = s->total_bytes.value_or(0);
        index_bytes = s->index_size_bytes;
    }
    // kIsIterationInvariantRate reports files × iterations ÷ time; the next ratio is index bytes
    // per MiB of source, e.g. a 52,428,800-byte index over 26,214,400 source bytes (25 MiB) gives
    // 2,097,152.
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["index_bytes_per_source_mb"] = bytes ? static_cast<double>(index_bytes) / (static_cast<double>(bytes) / 1'048'576.0) : 0;
    state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void BM_BareFts5Insert(benchmark::State& state) {
    auto& c = corpus();
    std::vector<fs::path> paths;
    // The file list is gathered once with walk_index_project, outside the timed loop, so only
    // reading and inserting are measured.
    walk_index_project(c.root, [&](const IndexWalkItem& item) {
        if (item.regular_file) paths.push_back(item.path);
        return true;
    });
    for (auto _ : state) {
        fs::path file = c.scratch / "bare.sqlite3";
        fs::remove(file);
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // A contentless FTS5 table with the trigram tokenizer keeps the index without the text;
        // the trailing BEGIN opens one transaction around every insert.
        sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = NORMAL; CREATE VIRTUAL TABLE t USING fts5(content, content='', contentless_delete=1, tokenize='trigram'); BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, content) VALUES (?1, ?2)", -1, &st, nullptr);
        std::int64_t id = 0;
        for (const auto& p : paths) {
            std::ifstream in(p, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, ++id);
            // SQLITE_TRANSIENT makes SQLite copy the text, which matters because text is destroyed
            // at the end of each pass.
            sqlite3_bind_text64(st, 2, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
        // The optimize merge runs before the commit, so the timed work includes the final merge.
        sqlite3_exec(db, "INSERT INTO t(t) VALUES ('optimize'); COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(paths.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WatcherSetup(benchmark::State& state) {
    auto& c = corpus();
    std::size_t watches = 0;
    for (auto _ : state) {
        DirWatchOptions options;
        fs::path root = c.root;
        options.skip_folder = [root](const fs::path& f) { return is_internal_index_path(root, f); };
        auto w = start_native_dir_watcher(c.root, options, [](const DirWatchEvent&) {});
        if (!w) {
            state.SkipWithError(w.error().c_str());
            break;
        }
        watches = (*w)->watch_count();
    }
    state.counters["watches"] = static_cast<double>(watches);
}

void BM_InotifywaitSetup(benchmark::State& state) {
    auto& c = corpus();
    for (auto _ : state) {
        int err[2];
        // stderr goes into a pipe because inotifywait prints its readiness message there; stdout
        // is discarded.
        if (::pipe(err) != 0) break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string root = c.root.string();
        char* argv[] = {const_cast<char*>("inotifywait"), const_cast<char*>("-r"), const_cast<char*>("-m"), root.data(), nullptr};
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, "inotifywait", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        if (rc != 0) {
            ::close(err[0]);
            state.SkipWithError("inotifywait is not installed (Debian inotify-tools)");
            break;
        }
        std::string seen;
        char buffer[512];
        // Output accumulates across reads because the readiness text may be split between two
        // reads; end of file or a read error also ends the loop.
        while (seen.find("Watches established.") == std::string::npos) {
            ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
        }
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(err[0]);
    }
}

// Rare searches get nine repetitions and common ones three; ReportAggregatesOnly(false) keeps each
// repetition's row beside the aggregates.
BENCHMARK_CAPTURE(BM_IndexedSearch, rare, kRare)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Ripgrep, rare, kRare)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK_CAPTURE(BM_IndexedSearch, common, kCommon)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_CAPTURE(BM_Ripgrep, common, kCommon)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_CAPTURE(BM_ScanSearch, rare, kRare)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_FullBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_BareFts5Insert)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_WatcherSetup)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_InotifywaitSetup)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
