// A scheduled run capturing 3 GiB of standard output with the 1 MiB cap (the reader drains the
// rest), beside `yes | head -c 3G | wc -c` in the same run (the anchor: the same bytes through a
// pipe into a reader that keeps nothing). One iteration each; compare the two times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "features/scheduler/scheduler_commands.hpp"
#include "features/scheduler/scheduler_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace mivora;
using namespace mivora::scheduler;

void BM_ScheduledRunCapture3GiB(benchmark::State& state) {
    mivora::testing::TempDir dir;
    auto db = open_database(dir.path() / "data");
    if (!db) return state.SkipWithError(db.error().c_str());
    std::filesystem::create_directories(dir.path() / "logs");
    std::filesystem::create_directories(dir.path() / "project");
    std::vector<std::function<void()>> bodies;
    ServiceHooks hooks;
    hooks.start_thread = [&](std::function<void()> body) -> Unit {
        bodies.push_back(std::move(body));
        return {};
    };
    SchedulerService service(*db, dir.path() / "logs", std::move(hooks));
    TaskInput in;
    in.project_path = (dir.path() / "project").string();
    in.name = "capture";
    in.execution_kind = ExecutionKind::Command;
    in.command = "yes | head -c 3G";
    in.shell = "cmd";
    in.schedule = DailySchedule{"09:00"};
    in.timezone = "UTC";
    in.enabled = false;
    in.timeout_ms = 14'400'000;
    auto task = create_scheduled_task(service, in);
    if (!task) return state.SkipWithError(task.error().c_str());
    for (auto _ : state) {
        auto run = run_scheduled_task_now(service, (*task)["id"].get<std::string>());
        if (!run) return state.SkipWithError(run.error().c_str());
        for (auto& body : bodies) body();
        bodies.clear();
    }
}

void BM_YesHeadWcAnchor(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system("yes | head -c 3G | wc -c > /dev/null") != 0) state.SkipWithError("the pipeline failed");
    }
}

BENCHMARK(BM_ScheduledRunCapture3GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YesHeadWcAnchor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
