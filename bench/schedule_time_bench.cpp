// Next-run computation at its worst: a daily time resolved on 371 consecutive local dates in
// Europe/Berlin (both daylight-saving shifts inside), beside Python's zoneinfo resolving the same
// 371 local times (the anchor, timed inside one python3 process; manual time per 371 resolutions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "features/scheduler/schedule_time.hpp"

namespace {

using namespace mivora::scheduler;

// 2025-01-01T00:00:00Z.
constexpr std::int64_t kStart = 1735689600000;

void BM_ComputeNextRun371Daily(benchmark::State& state) {
    const Schedule schedule = DailySchedule{"02:30"};
    for (auto _ : state) {
        std::int64_t after = kStart;
        for (int i = 0; i < 371; ++i) {
            auto next = compute_next_run_at(schedule, "Europe/Berlin", after);
            if (!next || !*next) state.SkipWithError("no next run");
            after = **next;
        }
        benchmark::DoNotOptimize(after);
    }
}

void BM_PythonZoneinfo371Anchor(benchmark::State& state) {
    const char* script =
        "python3 -c \""
        "import time,datetime as d;from zoneinfo import ZoneInfo as Z\n"
        "z=Z('Europe/Berlin');s=d.date(2025,1,1);n=200\n"
        "t=time.perf_counter()\n"
        "for _ in range(n):\n"
        " for i in range(371):\n"
        "  x=d.datetime.combine(s+d.timedelta(days=i),d.time(2,30),tzinfo=z).timestamp()\n"
        "print((time.perf_counter()-t)/n)\"";
    for (auto _ : state) {
        FILE* pipe = ::popen(script, "r");
        double seconds = 0;
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("python3 zoneinfo unavailable");
        if (pipe) ::pclose(pipe);
        state.SetIterationTime(seconds);
    }
}

BENCHMARK(BM_ComputeNextRun371Daily)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PythonZoneinfo371Anchor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
