// A library command's test run of `true` (read the saved command, expand it, start it under bash
// -lc in its own process group, drain both pipes, see the exit) beside starting and reaping `bash
// -lc true` directly with its output captured, in the same run. Compare
// `BM_CommandTestRunTrue` with `BM_BashLcTrueAnchor`.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "features/quick_commands/command_library.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivora;

struct CommandProject {
    fs::path root;
    CommandProject() {
        root = fs::temp_directory_path() / ("mivora-command-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / ".claude" / "commands");
        std::ofstream(root / ".claude" / "commands" / "t.md") << "---\nshell: bash\n---\ntrue\n";
        ::setenv("SHELL", "/bin/bash", 1);
    }
    ~CommandProject() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void BM_CommandTestRunTrue(benchmark::State& state) {
    CommandProject project;
    for (auto _ : state) {
        auto result = execute_command_test(project.root.string(), "t");
        if (!result || !result->success) {
            state.SkipWithError(result ? "the run failed" : result.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(result->exit_code);
    }
}
BENCHMARK(BM_CommandTestRunTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BashLcTrueAnchor(benchmark::State& state) {
    CommandProject project;
    platform::SpawnOptions options;
    options.program = "/bin/bash";
    options.args = {"-lc", "true"};
    options.cwd = project.root;
    for (auto _ : state) {
        auto done = platform::run_captured(options, platform::RunLimits{});
        if (!done || !done->status.success()) {
            state.SkipWithError("bash -lc true failed");
            return;
        }
        benchmark::DoNotOptimize(done->status.code);
    }
}
BENCHMARK(BM_BashLcTrueAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
