// The hook route under load from a loopback client: events per second and p50/p99 latency, with
// and without status readers taking the table lock beside it, over one kept-alive connection and
// with a new connection per event (as the hook scripts post).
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

#include "hook_endpoint.hpp"

namespace {

using namespace mivora;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

using Endpoint = bench::HookEndpoint;

// Takes the status table's lock as the interface's commands do, as fast as it can.
class StatusReaders {
public:
    // Each of the `count` threads loops until stop, querying sessions s0 to s63 starting from its
    // own index, and adds its call count to reads_ once, when it leaves the loop.
    StatusReaders(HookStatusRuntime& runtime, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, &runtime, i] {
                std::uint64_t n = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    const std::string session = "s" + std::to_string((n + i) % 64);
                    benchmark::DoNotOptimize(runtime.entry(session));
                    benchmark::DoNotOptimize(runtime.infer_user_response(session, 0, "waiting_input"));
                    ++n;
                }
                reads_ += n;
            });
    }
    ~StatusReaders() { stop(); }
    // Sets the flag, joins and gives the total over all threads; a second call, as from the
    // destructor, joins nothing and gives the same total.
    std::uint64_t stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        return reads_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reads_{0};
    std::vector<std::thread> threads_;
};

// n % 64 picks the session and (n / 64) % 2 flips the state every 64 events, so a session's
// successive events alternate: s5 gets running at n = 5, waiting at n = 69 and running again at n
// = 133. event_id and created_at both grow with n, so no two events repeat.
std::string event_body(std::uint64_t n) {
    // Alternating states across 64 sessions, so that every event is applied and announced.
    static const char* states[][2] = {{"running", "pre_tool_use"}, {"waiting", "waiting_input"}};
    const auto& [state, type] = states[(n / 64) % 2];
    return json{{"agent", "claude"},
                {"state", state},
                {"event_type", type},
                {"event_id", "bench:" + std::to_string(n)},
                {"session_id", "s" + std::to_string(n % 64)},
                {"project_path", "/work/project"},
                {"created_at", static_cast<std::int64_t>(1'000'000 + n)}}
        .dump();
}

// Builds an HTTP/1.1 POST to the session events route carrying the endpoint's token; with
// keep_alive false it asks the server to close after answering, and prepare_payload sets the body
// length.
http::request<http::string_body> event_request(const Endpoint& endpoint, std::uint64_t n, bool keep_alive) {
    http::request<http::string_body> req{http::verb::post, std::string(kSessionEventsRoute), 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.set("X-MIVORA-TOKEN", endpoint.config->token);
    req.keep_alive(keep_alive);
    req.body() = event_body(n);
    req.prepare_payload();
    return req;
}

// Sorts the samples in place and picks the median and the 99th percentile by index: 1,000 samples
// give indices 500 and 990, and min() keeps the index in range for small counts (one sample gives
// 0 for both). With no samples only the item count, zero, is set.
void report(benchmark::State& state, std::vector<double>& micros, std::uint64_t reads, double seconds) {
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        state.counters["max_us"] = micros.back();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
    if (seconds > 0) state.counters["status_reads_per_s"] = static_cast<double>(reads) / seconds;
}

// Arg: number of status reader threads.
void BM_HookRouteKeepAlive(benchmark::State& state) {
    Endpoint endpoint;
    std::string error;
    if (!endpoint.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), endpoint.config->port));
    beast::flat_buffer buffer;
    std::vector<double> micros;
    std::uint64_t n = 0;
    // The readers start after the connection is made, so `started` and the loop cover only the
    // measured requests with readers running.
    StatusReaders readers(*endpoint.runtime, static_cast<int>(state.range(0)));
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto req = event_request(endpoint, n++, true);
        // t0 is taken after the request is built, so latency counts only the write and the read of
        // the answer.
        const auto t0 = std::chrono::steady_clock::now();
        http::write(stream, req);
        http::response<http::string_body> res;
        // The same buffer serves every read on this stream, since a read may take in bytes past
        // one message.
        http::read(stream, buffer, res);
        const auto t1 = std::chrono::steady_clock::now();
        if (res.result_int() != 200) {
            state.SkipWithError("the hook route did not answer 200");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // stop joins the readers before report, so their count is complete.
    report(state, micros, readers.stop(), seconds);
}
// Real time is used because the server and the readers work on other threads.
BENCHMARK(BM_HookRouteKeepAlive)->Arg(0)->Arg(2)->UseRealTime();

// Arg: number of status reader threads.
void BM_HookRouteNewConnectionPerEvent(benchmark::State& state) {
    Endpoint endpoint;
    std::string error;
    if (!endpoint.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    boost::asio::io_context ioc;
    std::vector<double> micros;
    std::uint64_t n = 0;
    StatusReaders readers(*endpoint.runtime, static_cast<int>(state.range(0)));
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto req = event_request(endpoint, n++, false);
        const auto t0 = std::chrono::steady_clock::now();
        // A new stream each round, closed when it leaves scope at the end of the body; the connect
        // falls between t0 and t1, so latency includes it.
        beast::tcp_stream stream(ioc);
        stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), endpoint.config->port));
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        const auto t1 = std::chrono::steady_clock::now();
        if (res.result_int() != 200) {
            state.SkipWithError("the hook route did not answer 200");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report(state, micros, readers.stop(), seconds);
}
BENCHMARK(BM_HookRouteNewConnectionPerEvent)->Arg(0)->Arg(2)->UseRealTime();

// Several writers at once (Arg: clients), each on its own kept-alive connection, readers beside.
void BM_HookRouteConcurrentWriters(benchmark::State& state) {
    Endpoint endpoint;
    std::string error;
    if (!endpoint.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 2000;
    std::vector<double> micros;
    std::uint64_t reads = 0;
    double seconds = 0;
    for (auto _ : state) {
        // The readers are made inside the iteration, so their reads count only over this pass's
        // writing.
        StatusReaders readers(*endpoint.runtime, 2);
        std::vector<std::vector<double>> per_client(clients);
        std::vector<std::thread> threads;
        // One counter shared by all clients keeps event numbers unique, so sessions and states
        // interleave across the connections.
        std::atomic<std::uint64_t> next{0};
        const auto started = std::chrono::steady_clock::now();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                boost::asio::io_context ioc;
                beast::tcp_stream stream(ioc);
                stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), endpoint.config->port));
                beast::flat_buffer buffer;
                for (int i = 0; i < kPerClient; ++i) {
                    auto req = event_request(endpoint, next++, true);
                    const auto t0 = std::chrono::steady_clock::now();
                    http::write(stream, req);
                    http::response<http::string_body> res;
                    http::read(stream, buffer, res);
                    // Each client appends only to its own vector, so no lock is needed; the
                    // vectors are merged after all joins.
                    per_client[c].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                }
            });
        for (auto& t : threads) t.join();
        // The span runs from before the first connect to the last join, so connection set-up is
        // included in events_per_s.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        reads += readers.stop();
        for (auto& v : per_client) micros.insert(micros.end(), v.begin(), v.end());
    }
    report(state, micros, reads, seconds);
    state.counters["events_per_s"] = seconds > 0 ? static_cast<double>(micros.size()) / seconds : 0;
}
// With 8 clients and one iteration, a run posts 8 × 2000 = 16,000 events.
BENCHMARK(BM_HookRouteConcurrentWriters)->Arg(8)->Iterations(1)->UseRealTime();

}  // namespace
