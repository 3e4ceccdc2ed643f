// The runtime RPC under load with both workers busy: "terminal.read" of 64 KiB and a small
// "context.read", requests per second and p50/p99, each beside the anchor measured in the same run
// and interleaved with it: one hook event posted to the same endpoint by the same clients, a new
// connection per request as the runtime's clients make them. Counters: rps, p50_us, p99_us of the
// case, anchor_rps, anchor_p99_us, and the ratios (case / anchor; below 1 means slower than the
// anchor). With more clients than the workers and their queue hold, busy_share is the share of
// requests answered 503.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "features/project_windows/window_registry.hpp"
#include "features/runtime_link/runtime_rpc.hpp"
#include "hook_endpoint.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/runtime_terminal.hpp"

namespace {

using namespace mivora;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kPhase = std::chrono::milliseconds(400);
constexpr int kRounds = 5;

// The endpoint with its runtime workers, a terminal manager holding retained output and a project
// window.
struct Endpoint {
    bench::HookEndpoint hook;
    std::shared_ptr<HookIngestConfig> config = hook.config;
    std::shared_ptr<PtyManager> ptys = std::make_shared<PtyManager>(config);
    std::shared_ptr<WindowRegistry> windows = std::make_shared<WindowRegistry>();
    std::string read_terminal;

    bool start(std::string& error) {
        fill_terminals();
        return hook.start(error, [this] {
            return runtime_worker_launcher(RuntimeRpcServices{
                .config = config, .ptys = ptys, .windows = windows, .pid = 1, .cli_shim_path = {}, .skill_status = {}});
        });
    }

    // Ten runs of the project, a full mebibyte of log lines in the one that is read.
    void fill_terminals() {
        windows->set_window_project_context("main", "/work/app", "app");
        for (int i = 0; i < 10; ++i) {
            auto record = std::make_shared<RuntimeTerminal>();
            record->id = ptys->runtime_terminal_id(ptys->take_instance_id());
            record->session_id = "s" + std::to_string(i);
            record->project_path = "/work/app";
            record->label = "run " + std::to_string(i);
            record->kind = i % 3 == 0 ? RuntimeTerminalKind::Runner : RuntimeTerminalKind::Terminal;
            std::string output;
            const std::size_t size = i == 0 ? kMaxRetainedBytes : 4096;
            for (std::size_t n = 0; output.size() < size; ++n)
                output += "2026-12-16 12:00:00.123 INFO request " + std::to_string(n) +
                          " handled in 12 ms path=/api/items?page=3 \"ok\"\n";
            append_runtime_terminal_output(*record, output);
            if (i == 0) read_terminal = record->id;
            ptys->retain_runtime_terminal(record);
        }
    }
};

http::request<http::string_body> post(const Endpoint& endpoint, std::string_view target, std::string body) {
    http::request<http::string_body> req{http::verb::post, std::string(target), 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.set("x-mivora-token", endpoint.config->token);
    req.keep_alive(false);
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}

std::string hook_event(std::uint64_t n) {
    return json{{"agent", "claude"},
                {"state", n % 2 ? "running" : "waiting"},
                {"event_type", n % 2 ? "pre_tool_use" : "waiting_input"},
                {"event_id", "bench:" + std::to_string(n)},
                {"session_id", "s" + std::to_string(n % 64)},
                {"project_path", "/work/app"},
                {"created_at", static_cast<std::int64_t>(1'000'000 + n)}}
        .dump();
}

struct Phase {
    std::vector<double> micros;  // answered 200
    std::uint64_t busy = 0;      // answered 503
    std::uint64_t failed = 0;
    double seconds = 0;
};

// `clients` threads posting one request after another on new connections for `length`.
template <class MakeBody>
Phase run_phase(const Endpoint& endpoint, int clients, std::string_view target, MakeBody make_body,
                std::chrono::milliseconds length) {
    std::vector<Phase> per_client(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> next{0};
    const auto started = Clock::now();
    const auto until = started + length;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            boost::asio::io_context ioc;
            Phase& mine = per_client[static_cast<std::size_t>(c)];
            while (Clock::now() < until) {
                auto req = post(endpoint, target, make_body(next++));
                const auto t0 = Clock::now();
                beast::error_code ec;
                beast::tcp_stream stream(ioc);
                stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), endpoint.config->port), ec);
                if (!ec) http::write(stream, req, ec);
                beast::flat_buffer buffer;
                http::response<http::string_body> res;
                if (!ec) http::read(stream, buffer, res, ec);
                const auto t1 = Clock::now();
                if (ec) ++mine.failed;
                else if (res.result_int() == 200) mine.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                else if (res.result_int() == 503) ++mine.busy;
                else ++mine.failed;
            }
        });
    for (auto& t : threads) t.join();
    Phase all;
    all.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (auto& p : per_client) {
        all.micros.insert(all.micros.end(), p.micros.begin(), p.micros.end());
        all.busy += p.busy;
        all.failed += p.failed;
    }
    return all;
}

struct Figures {
    double rps = 0, p50 = 0, p99 = 0, busy_share = 0, failed = 0;
};

Figures figures(std::vector<Phase>& phases) {
    std::vector<double> micros;
    double seconds = 0;
    std::uint64_t busy = 0, failed = 0;
    for (auto& p : phases) {
        micros.insert(micros.end(), p.micros.begin(), p.micros.end());
        seconds += p.seconds;
        busy += p.busy;
        failed += p.failed;
    }
    std::sort(micros.begin(), micros.end());
    Figures f;
    if (micros.empty() || seconds <= 0) return f;
    f.rps = static_cast<double>(micros.size()) / seconds;
    f.p50 = micros[micros.size() / 2];
    f.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    f.busy_share = static_cast<double>(busy) / static_cast<double>(busy + micros.size());
    f.failed = static_cast<double>(failed);
    return f;
}

// Arg 0: which request (0 terminal.read of 64 KiB, 1 small context.read); Arg 1: clients.
void BM_RuntimeRpcBesideHookEvent(benchmark::State& state) {
    Endpoint endpoint;
    std::string error;
    if (!endpoint.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const bool read = state.range(0) == 0;
    const int clients = static_cast<int>(state.range(1));
    const std::string runtime_body =
        read ? json{{"method", "terminal.read"},
                    {"params", {{"terminal", endpoint.read_terminal}, {"cursor", endpoint.read_terminal + ":0"}, {"limit", 65536}}}}
                   .dump()
             : json{{"method", "context.read"}, {"params", {{"project", "/work/app"}, {"sessionId", "s1"}}}}.dump();
    std::vector<Phase> cases, anchors;
    for (auto _ : state) {
        // Interleaved, so that the machine's load falls on both alike.
        for (int round = 0; round < kRounds; ++round) {
            anchors.push_back(run_phase(endpoint, clients, kSessionEventsRoute, hook_event, kPhase));
            cases.push_back(run_phase(endpoint, clients, kRuntimeRoute, [&](std::uint64_t) { return runtime_body; }, kPhase));
        }
    }
    const Figures c = figures(cases), a = figures(anchors);
    state.counters["rps"] = c.rps;
    state.counters["p50_us"] = c.p50;
    state.counters["p99_us"] = c.p99;
    state.counters["busy_share"] = c.busy_share;
    state.counters["failed"] = c.failed;
    state.counters["anchor_rps"] = a.rps;
    state.counters["anchor_p99_us"] = a.p99;
    state.counters["rps_ratio"] = a.rps > 0 ? c.rps / a.rps : 0;
    state.counters["p99_ratio"] = a.p99 > 0 ? c.p99 / a.p99 : 0;
    state.SetLabel(read ? "terminal.read 64 KiB vs hook event" : "context.read vs hook event");
}
BENCHMARK(BM_RuntimeRpcBesideHookEvent)
    ->ArgsProduct({{0, 1}, {2}})
    ->Args({0, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
