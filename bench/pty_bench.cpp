// Terminal sessions end to end: a shell in a real terminal, its output through the pump and the
// bridge to a page (a WebSocket client on the window's socket that acknowledges every delivery).
//
//   throughput: `cat` of a 200 MB file to the acknowledging page, beside the raw terminal ceiling
//               (`script -qc 'cat FILE' /dev/null > /dev/null`) measured in the same run;
//   latency:    keystroke to echo (`pty_input` over the socket, `cat` in raw mode echoing it, the
//               echo back on the socket), idle and while another terminal of the window floods;
//   memory:     resident memory per idle session and per flooding session.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "terminal/terminal_commands.hpp"
#include "core/task_runtime.hpp"
#include "terminal/pty_manager.hpp"
#include "host/app.hpp"
#include "../tests/support/ws_client.hpp"

namespace {

using namespace mivora;
using Clock = std::chrono::steady_clock;

// A folder of its own for the run, removed with the 200 MB file when the run ends.
class BenchDir {
public:
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mivora-pty-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::filesystem::path bench_dir() {
    static const BenchDir dir;
    return dir.path();
}

// 200 MB of printable lines, made once.
const std::filesystem::path& big_file() {
    static const std::filesystem::path path = [] {
        auto p = bench_dir() / "200mb.txt";
        std::ofstream out(p, std::ios::binary);
        std::string line;
        for (int i = 0; i < 99; ++i) line.push_back(static_cast<char>('!' + (i % 90)));
        line.push_back('\n');
        for (std::size_t written = 0; written < 200'000'000; written += line.size()) out << line;
        return p;
    }();
    return path;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A shell application with the terminal manager, its commands, and one page on window "main".
class Bench {
public:
    Bench() {
        manager = std::make_shared<PtyManager>(std::make_shared<HookIngestConfig>(HookIngestConfig{1, "t"}));
        register_terminal_commands(table);
        host::AppBuilder builder;
        builder.manage(manager);
        builder.invoke_handler([this](host::Invocation& inv) { return table.dispatch(inv, runtime); });
        host::AppConfig config;
        config.headless = false;
        config.windows.push_back(host::WindowConfig{.label = "main"});
        auto built = builder.build(config);
        if (!built) std::abort();
        app = std::move(*built);
        loop = std::thread([this] { app->run(nullptr); });
        const auto port = app->bridge_port();
        client.connect(port, app->get_window("main")->credential(), "http://127.0.0.1:" + std::to_string(port));
        // A browser's socket sends at once (no Nagle delay); so does this page.
        client.set_no_delay();
        client.read_type("hello");
        (void)manager->pty_output_subscribe("main", "bench");
    }

    ~Bench() {
        manager->shutdown();
        app->exit(0);
        loop.join();
    }

    void spawn(const std::string& id, const std::string& command) {
        PtySpawnRequest request;
        request.session_id = id;
        request.project_path = bench_dir().string();
        request.window_label = "main";
        request.agent_id = "cmd";
        request.shell_type = "cmd";
        request.startup_command = command;
        if (auto started = manager->spawn_pty_session(*app, request); !started) std::abort();
    }

    void invoke(const std::string& cmd, const json& args) {
        client.send(json{{"t", "invoke"}, {"id", ++next_id}, {"cmd", cmd}, {"args", args}}.dump());
    }

    // Reads frames, acknowledging every delivery, until `done` says so. Gives false on a socket error.
    template <class Done>
    bool pump(Done done) {
        for (;;) {
            auto frame = client.read();
            if (!frame) return false;
            auto parsed = json::parse(*frame, nullptr, false);
            if (!parsed.is_object() || parsed.value("t", "") != "message") continue;
            const json& message = parsed["payload"];
            const json& payload = message["payload"];
            if (message["event"] == "pty-output")
                invoke("pty_output_ack", {{"subscriptionId", payload["subscription_id"]}, {"deliveryId", payload["delivery_id"]}});
            if (done(message)) return true;
        }
    }

    TaskRuntime runtime{4, 8};
    ipc::CommandTable table;
    std::shared_ptr<PtyManager> manager;
    std::unique_ptr<host::App> app;
    std::thread loop;
    testing::WsClient client;
    std::uint64_t next_id = 0;
};

void BM_PtyThroughputCat200MB(benchmark::State& state) {
    const auto& file = big_file();
    const double megabytes = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    for (auto _ : state) {
        // The raw ceiling: the same cat through a terminal whose far end discards everything.
        const auto raw_start = Clock::now();
        const std::string raw = "script -qc 'cat " + file.string() + "' /dev/null > /dev/null";
        if (std::system(raw.c_str()) != 0) state.SkipWithError("script failed");
        const double raw_seconds = std::chrono::duration<double>(Clock::now() - raw_start).count();

        Bench bench;
        std::uint64_t bytes = 0;
        std::uint64_t deliveries = 0;
        const double cpu_before = cpu_seconds();
        const auto start = Clock::now();
        bench.spawn("cat", "stty -echo; cat " + file.string() + "; exit 0");
        bench.pump([&](const json& message) {
            if (message["event"] == "pty-output") {
                bytes += message["payload"]["data"].get_ref<const std::string&>().size();
                ++deliveries;
            }
            return message["event"] == "pty-exit";
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = cpu_seconds() - cpu_before;
        state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
        state.counters["raw_pty_MB_per_s"] = megabytes / raw_seconds;
        state.counters["delivered_MB"] = static_cast<double>(bytes) / 1e6;
        state.counters["mean_batch_KiB"] = static_cast<double>(bytes) / 1024 / static_cast<double>(std::max<std::uint64_t>(deliveries, 1));
        // Both ends run in this process: the page's JSON parsing is included.
        state.counters["cpu_ms_per_MB"] = cpu * 1000 / (static_cast<double>(bytes) / 1e6);
    }
}
BENCHMARK(BM_PtyThroughputCat200MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keystroke to echo: `pty_input` over the socket, echoed by `cat` in raw mode, seen on the socket.
void echo_latency(benchmark::State& state, bool flood) {
    Bench bench;
    bench.spawn("echo", "stty raw -echo; cat");
    if (flood) bench.spawn("flood", "yes");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> micros;
    int n = 0;
    for (auto _ : state) {
        const std::string key(1, static_cast<char>('a' + (n++ % 26)));
        const auto t0 = Clock::now();
        bench.invoke("pty_input", {{"sessionId", "echo"}, {"data", key}});
        bench.pump([&](const json& message) {
            return message["event"] == "pty-output" && message["payload"]["session_id"] == "echo" &&
                   message["payload"]["data"].get_ref<const std::string&>().find(key) != std::string::npos;
        });
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_ms"] = micros[micros.size() / 2] / 1000;
        state.counters["p99_ms"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)] / 1000;
    }
}

void BM_PtyEchoLatencyIdle(benchmark::State& state) { echo_latency(state, false); }
void BM_PtyEchoLatencyWhileFlooding(benchmark::State& state) { echo_latency(state, true); }
BENCHMARK(BM_PtyEchoLatencyIdle)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PtyEchoLatencyWhileFlooding)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory added per session, each kind in an application of its own: idle shells;
// flooding ones read by an acknowledging page (their retained text fills up to its 1 MiB); flooding
// ones whose page acknowledges nothing (held back by the window's credit).
enum class Load { Idle, FloodingAcked, FloodingUnacked };

double kib_per_session(Load load) {
    constexpr int kSessions = 16;
    ::malloc_trim(0);
    Bench bench;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long base = resident_kib();
    const std::string command = load == Load::Idle ? "" : "yes mivora-flood-line";
    for (int i = 0; i < kSessions; ++i) bench.spawn("s-" + std::to_string(i), command);
    const auto until = Clock::now() + std::chrono::seconds(load == Load::Idle ? 1 : 4);
    if (load == Load::FloodingAcked)
        bench.pump([&](const json&) { return Clock::now() >= until; });
    else
        std::this_thread::sleep_until(until);
    return static_cast<double>(resident_kib() - base) / kSessions;
}

void BM_PtyMemoryPerSession(benchmark::State& state) {
    for (auto _ : state) {
        state.counters["idle_KiB_per_session"] = kib_per_session(Load::Idle);
        state.counters["flooding_unacked_KiB_per_session"] = kib_per_session(Load::FloodingUnacked);
        state.counters["flooding_acked_KiB_per_session"] = kib_per_session(Load::FloodingAcked);
    }
}
BENCHMARK(BM_PtyMemoryPerSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

