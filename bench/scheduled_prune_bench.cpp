// Log retention over 10,000 logged runs (each file resolved, checked against the folder and
// measured; nothing old enough or large enough to delete), beside `du -sb` of the same folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "features/scheduler/scheduler_service.hpp"
#include "features/scheduler/scheduler_sql.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace mivora;
using namespace mivora::scheduler;

// Built once through folder(), so both benchmarks share one database and one log folder; if the
// database cannot be opened, the constructor returns early and db stays empty.
struct Folder {
    Folder() {
        auto opened = open_database(dir.path() / "data");
        if (!opened) return;
        db = *opened;
        logs = dir.path() / "logs";
        std::filesystem::create_directories(logs);
        auto conn = db->lock();
        // The task row and all 10,000 run rows go in one transaction, so set-up does not commit
        // per row; each run row refers to the task 't' inserted next.
        sqlite3_exec(conn.get(), "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_exec(conn.get(),
                     "INSERT INTO scheduled_tasks VALUES ('t', '/p', 'p', 'n', 'command', NULL, NULL, 'true', 'cmd', "
                     "'{\"kind\":\"daily\",\"time\":\"09:00\"}', 'UTC', 0, NULL, 60000, 'skip', 'none', 0, 0, NULL)",
                     nullptr, nullptr, nullptr);
        for (int i = 0; i < 10'000; ++i) {
            const auto file = logs / ("scheduled-run-" + std::to_string(i) + ".log");
            // Each log file is written before its row is inserted, so every stored log_path names
            // an existing file that the prune has to resolve and measure.
            std::ofstream(file) << "status: succeeded\nexitCode: 0\n\n--- output ---\nok";
            Statement s(conn.get(), "INSERT INTO scheduled_task_runs (id, task_id, trigger, status, config_snapshot_json, "
                                    "completed_at_ms, log_path, created_at_ms) VALUES (?1, 't', 'manual', 'succeeded', '{}', ?2, ?3, 0)");
            s.bind(1, "r" + std::to_string(i));
            // Completion times run from 4,000,000,000,000 to 4,000,000,009,999 ms; against the
            // clock fixed below, run 0 is 100,000 ms old and run 9,999 is 90,001 ms old.
            s.bind(2, static_cast<std::int64_t>(4'000'000'000'000 + i));
            s.bind(3, file.string());
            s.step();
        }
        sqlite3_exec(conn.get(), "COMMIT", nullptr, nullptr, nullptr);
    }
    mivora::testing::TempDir dir;
    std::shared_ptr<Database> db;
    std::filesystem::path logs;
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_PruneTenThousandLogs(benchmark::State& state) {
    auto& f = folder();
    ServiceHooks hooks;
    // The clock is pinned so that every iteration sees the same run ages, not ages that drift with
    // real time.
    hooks.now_ms = [] { return std::int64_t(4'000'000'100'000); };
    SchedulerService service(f.db, f.logs, std::move(hooks));
    for (auto _ : state) {
        if (auto pruned = prune_scheduled_task_logs(service); !pruned) state.SkipWithError(pruned.error().c_str());
    }
}

void BM_DuFolderAnchor(benchmark::State& state) {
    const std::string command = "du -sb '" + folder().logs.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
    }
}

BENCHMARK(BM_PruneTenThousandLogs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DuFolderAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
