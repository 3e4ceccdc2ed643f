// The clean-up's scan of /proc for this user's agent processes (program name, command line and
// starting environment of each), beside `pgrep -f claude` run to its end in the same run: the
// usual tool for the same question, which reads every command line once (spawned with posix_spawn
// and reaped, output to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "terminal/session_process_cleanup.hpp"

namespace {

using namespace mivora;

void BM_AgentProcessScan(benchmark::State& state) {
    std::size_t found = 0;
    for (auto _ : state) {
        auto listed = list_agent_processes();
        found = listed ? listed->size() : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["agents"] = static_cast<double>(found);
}

void BM_PgrepAnchor(benchmark::State& state) {
    auto pgrep = platform::find_program("pgrep");
    if (!pgrep) {
        state.SkipWithError("pgrep is not installed (Debian procps)");
        return;
    }
    // Spawned and reaped directly, so that the figure is pgrep's own and not our runner's.
    const std::string program = pgrep->string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-f"), const_cast<char*>("claude"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("pgrep did not start");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(BM_AgentProcessScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgrepAnchor)->Unit(benchmark::kMillisecond);

}  // namespace
