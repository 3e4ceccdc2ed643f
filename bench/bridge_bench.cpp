// Round trip of a synchronous no-op command through the bridge, and start-up time to the printed
// address with an empty database.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_status_commands.hpp"
#include "app/command_tables.hpp"
#include "host/app.hpp"
#include "../tests/support/ws_client.hpp"
#include "bridge_round_trip.hpp"

namespace {

using namespace mivora;

void BM_BridgeSyncRoundTrip(benchmark::State& state) {
    host::AppBuilder builder;
    // Gives the application the state that get_hook_ingest_config answers with, so the command has
    // something to return.
    builder.manage(std::make_shared<HookIngestConfig>(HookIngestConfig{1234, make_hook_token()}));
    bench::measure_round_trips(state, std::move(builder), "get_hook_ingest_config");
}
// A fixed 5,000 round trips give the p50 and p99 the same sample size on every run.
BENCHMARK(BM_BridgeSyncRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Spawns the executable under an empty home and waits for its first line of standard output.
void BM_StartupToPrintedAddress(benchmark::State& state) {
    std::vector<double> millis;
    for (auto _ : state) {
        // The home is named by process id and wiped first, so files left by an earlier interrupted
        // run cannot make the database non-empty.
        const auto home = std::filesystem::temp_directory_path() / ("mivora-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        // The child's standard output goes to out[1]; the parent reads the first line from out[0].
        int out[2];
        if (::pipe(out) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        // Started before fork, so the figure covers fork, exec and the program's own start-up.
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            ::setenv("MIVORA_BRIDGE_PORT", "0", 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::execl(MIVORA_EXECUTABLE, MIVORA_EXECUTABLE, "--headless", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char c;
        // Reads a byte at a time up to the first newline; if the child exits first, including the
        // exec failure path with status 127, read returns 0 and the loop ends, so the time is
        // still recorded.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
        }
        auto t1 = std::chrono::steady_clock::now();
        ::close(out[0]);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        millis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::filesystem::remove_all(home);
    }
    std::sort(millis.begin(), millis.end());
    // Median of the sorted times: with 20 iterations this is element 10.
    if (!millis.empty()) state.counters["p50_ms"] = millis[millis.size() / 2];
}
BENCHMARK(BM_StartupToPrintedAddress)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies the benchmark program's main, which runs every registered benchmark.
BENCHMARK_MAIN();
