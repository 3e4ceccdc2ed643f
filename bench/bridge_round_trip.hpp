#pragma once
// One command's round trip over a window's socket, once per benchmark iteration: the call leaves,
// its answer comes back. The figures are the p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <thread>

#include "app/command_tables.hpp"
#include "host/app.hpp"
#include "../tests/support/ws_client.hpp"

namespace mivora::bench {

inline void measure_round_trips(benchmark::State& state, testing::WsClient& client, const std::string& command) {
    std::vector<double> micros;
    std::uint64_t id = 0;
    const std::string tail = R"(,"cmd":")" + command + R"("})";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        client.send(R"({"t":"invoke","id":)" + std::to_string(++id) + tail);
        auto frame = client.read();
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(frame);
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}

// The same in an application of `builder` (given its state; the command table is added here) with
// one window, "main", whose socket is the client's.
inline void measure_round_trips(benchmark::State& state, host::AppBuilder builder, const std::string& command) {
    builder.invoke_handler(dispatch_ipc_command);
    host::AppConfig config;
    config.headless = false;
    config.windows.push_back(host::WindowConfig{.label = "main"});
    auto app = builder.build(config);
    if (!app) {
        state.SkipWithError(app.error().c_str());
        return;
    }
    std::thread loop([&] { (*app)->run(nullptr); });
    {
        testing::WsClient client;
        const auto port = (*app)->bridge_port();
        client.connect(port, (*app)->get_window("main")->credential(), "http://127.0.0.1:" + std::to_string(port));
        client.read_type("hello");
        measure_round_trips(state, client, command);
    }
    (*app)->exit(0);
    loop.join();
}

}  // namespace mivora::bench
