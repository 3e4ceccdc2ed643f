// The quota readers' cost.
//
// - An answer from the Codex reader's cache (fingerprint of auth.json, lookup, copy, the record
//   written as JSON text) beside a bare JSON write of the same record (aim: at most 2x).
// - A whole Codex query through a fake app server (start, three messages, the answer, teardown)
//   beside that fake program's own run to its end with the same input (the session's overhead).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agents/rate_limits/codex_rate_limits.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace mivora;
namespace fs = std::filesystem;

// A fake app server: answers initialize, then the rate-limits request, then ends with its input.
constexpr const char* kFakeCodex = R"JS(#!/usr/bin/env node
let buffer = '';
process.stdin.on('data', (d) => {
  buffer += d;
  let nl;
  while ((nl = buffer.indexOf('\n')) >= 0) {
    const msg = JSON.parse(buffer.slice(0, nl)); buffer = buffer.slice(nl + 1);
    if (msg.id === 1) process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: 1, result: {}}) + '\n');
    if (msg.id === 2) process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: 2, result: {rateLimits: {
      primary: {usedPercent: 30, windowDurationMins: 300, resetsAt: 1700000000},
      secondary: {usedPercent: 60, windowDurationMins: 10080, resetsAt: 1700000000}}}}) + '\n');
  }
});
process.stdin.on('end', () => process.exit(0));
)JS";

constexpr const char* kRequests =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"mivora\",\"version\":\"1.0.0\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"account/rateLimits/read\",\"params\":{}}\n";

struct Setup {
    mivora::testing::TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path auth = dir.path() / "auth.json";
    Setup() {
        fs::create_directories(bin);
        std::ofstream(bin / "codex") << kFakeCodex;
        fs::permissions(bin / "codex", fs::perms::owner_all);
        std::ofstream(auth) << R"({"tokens": {"account_id": "bench"}})";
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }
};

void BM_CodexCachedAnswer(benchmark::State& state) {
    Setup setup;
    CodexRateLimitReader reader(CodexReaderOptions{std::chrono::seconds(10), setup.auth});
    auto first = reader.read(reader.now(), false);
    if (!first || first->data.status != "ok") {
        state.SkipWithError("the fake app server gave no figures");
        return;
    }
    for (auto _ : state) {
        auto answer = reader.read(reader.now(), false);
        std::string text = to_json_text(JsonCodec<CodexRateLimitSnapshot>::write(*answer));
        benchmark::DoNotOptimize(text);
    }
}

void BM_JsonWriteAnchor(benchmark::State& state) {
    Setup setup;
    CodexRateLimitReader reader(CodexReaderOptions{std::chrono::seconds(10), setup.auth});
    auto answer = reader.read(reader.now(), false);
    if (!answer) {
        state.SkipWithError("no answer");
        return;
    }
    for (auto _ : state) {
        std::string text = to_json_text(JsonCodec<CodexRateLimitSnapshot>::write(*answer));
        benchmark::DoNotOptimize(text);
    }
}

void BM_CodexQuery(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        // A new reader each time: nothing cached.
        CodexRateLimitReader reader(CodexReaderOptions{std::chrono::seconds(10), setup.auth});
        auto answer = reader.read(reader.now(), true);
        if (!answer || answer->data.status != "ok") {
            state.SkipWithError("the query failed");
            break;
        }
    }
}

void BM_FakeCodexOwnRunAnchor(benchmark::State& state) {
    Setup setup;
    const std::string program = (setup.bin / "codex").string();
    const std::string input = (setup.dir.path() / "input.txt").string();
    std::ofstream(input) << kRequests;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("the fake did not start");
            posix_spawn_file_actions_destroy(&actions);
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
}

}  // namespace

BENCHMARK(BM_CodexCachedAnswer);
BENCHMARK(BM_JsonWriteAnchor);
BENCHMARK(BM_CodexQuery)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FakeCodexOwnRunAnchor)->Unit(benchmark::kMillisecond)->Iterations(20);
