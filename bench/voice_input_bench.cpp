// Voice input's hot paths beside named anchors in the same run:
// - `BM_XTestType2000Mixed` types 2,000 mixed characters (ASCII, CJK, accented letters, emoji,
//   inner line breaks) through our XTest layer into Xvfb; `BM_XdotoolType2000Anchor` is
//   `xdotool type --delay 0` of the same text on the same server, interleaved.
// - `BM_LiveAsrFinishToFinished` is the time from the last audio chunk (and finish) to the
//   "finished" event of a live session against the loopback fake of the duplex service
//   (web/e2e/fixtures/fake-dashscope.py); `BM_PythonWebsocketsFinishAnchor` is a Python
//   `websockets` client doing the same exchange with the same fake (its own clock, start-up not
//   counted).
// - `BM_LiveAsrRss60s` feeds one live session in real time for 60 s and samples the resident set
//   every second: `rss_first_kib`, `rss_last_kib`, `rss_max_kib`, `rss_growth_kib` (last − first).
// Xvfb is started when there is no DISPLAY; each benchmark skips with its reason when what it
// needs (Xvfb, xdotool, openssl, /usr/bin/python3 with websockets) is missing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_text.hpp"
#include "features/voice/live_asr.hpp"
#include "platform/desktop_input.hpp"
#include "platform/desktop_test_support.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivora;
using Clock = std::chrono::steady_clock;

// The source tree: this file's name is relative to the build folder, which holds the executable.
const fs::path kSourceDir = [] {
    // __FILE__ is either absolute or relative to the build folder. A relative one is anchored at
    // the folder of MIVORA_EXECUTABLE, and two parent_path steps from bench/voice_input_bench.cpp
    // reach the source root.
    fs::path file(__FILE__);
    if (file.is_relative()) file = fs::path(MIVORA_EXECUTABLE).parent_path() / file;
    return file.lexically_normal().parent_path().parent_path();
}();

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 2,000 characters: mostly ASCII words, with Chinese, accented letters, a few emoji and inner
// line breaks, as dictated text is.
std::string mixed_text() {
    const std::vector<std::string> pieces = {"make test ", "运行测试", " café ", "naïve ", "😀", "\n", "git status ",
                                             "先别提交", " über ", "ok, ", "✓", "fix #42; ", "日本語", " déjà "};
    std::string out;
    std::size_t count = 0, i = 0;
    while (count < 2000) {
        const auto& piece = pieces[i++ % pieces.size()];
        // Counts characters, not bytes: a lead byte plus its continuation bytes counts once, so a
        // 3-byte CJK character or a 4-byte emoji is one of the 2,000. The text can stop partway
        // through a piece.
        for (std::size_t at = 0; at < piece.size() && count < 2000;) {
            std::size_t end = at + 1;
            while (end < piece.size() && is_utf8_continuation(static_cast<unsigned char>(piece[end]))) ++end;
            out.append(piece, at, end - at);
            at = end;
            ++count;
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A non-empty DISPLAY already set wins. Otherwise the shared test X server is used and exported
// with setenv, so child processes such as xdotool reach it. An empty name means no server, and the
// benchmarks skip.
const std::string& display_name() {
    static const std::string name = [] {
        if (const char* d = std::getenv("DISPLAY"); d && *d) return std::string(d);
        auto& server = mivora::testing::shared_x_server();
        if (!server.display.empty()) ::setenv("DISPLAY", server.display.c_str(), 1);
        return server.display;
    }();
    return name;
}

// The child's stdout and stderr go to /dev/null, and execvp searches PATH. A failed exec exits
// 127. The return is the exit status, or -1 if the child did not exit normally.
int run_quietly(const std::vector<std::string>& words) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_XTestType2000Mixed(benchmark::State& state) {
    if (display_name().empty()) return state.SkipWithError("no X server (Xvfb is not installed?)");
    platform::X11DesktopInput input(display_name());
    // Keystrokes are planned once, outside the loop, so only typing is timed.
    const auto strokes = platform::plan_key_strokes(mixed_text());
    for (auto _ : state) {
        auto typed = input.type(strokes);
        // The first failure ends the benchmark with the layer's own message.
        if (!typed) return state.SkipWithError(typed.error().c_str());
    }
    state.counters["chars"] = 2000;
}

void BM_XdotoolType2000Anchor(benchmark::State& state) {
    if (display_name().empty()) return state.SkipWithError("no X server (Xvfb is not installed?)");
    mivora::testing::TempDir dir;
    const auto file = (dir.path() / "text").string();
    // The same text goes to a file, so xdotool types the exact bytes the XTest benchmark types.
    std::ofstream(file) << mixed_text();
    if (!platform::find_program("xdotool")) return state.SkipWithError("xdotool is not installed");
    for (auto _ : state) {
        if (run_quietly({"xdotool", "type", "--delay", "0", "--file", file}) != 0)
            return state.SkipWithError("xdotool type failed");
    }
    state.counters["chars"] = 2000;
}

// The loopback fake of the duplex service, run from the end-to-end fixtures, with a throw-away
// certificate for the service's host.
struct FakeService {
    mivora::testing::TempDir dir;
    // pid stays -1 unless the fork ran, and ws_port stays 0 until the fake reports its port. error
    // is empty on success, and the constructor stops at the first failure.
    pid_t pid = -1;
    int ws_port = 0;
    std::string cert, error;

    FakeService() {
        cert = (dir.path() / "cert.pem").string();
        const auto key = (dir.path() / "key.pem").string();
        // Makes a self-signed P-256 certificate valid for one day, with the name and
        // subjectAltName set to the host that endpoint() reports. The client can then verify the
        // loopback server against it as its CA file.
        if (run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-days", "1", "-subj", "/CN=dashscope.aliyuncs.com", "-addext",
                         "subjectAltName=DNS:dashscope.aliyuncs.com", "-keyout", key, "-out", cert}) != 0) {
            error = "openssl could not make a certificate";
            return;
        }
        const auto config = (dir.path() / "fake.json").string();
        std::ofstream(config) << R"({"asrText": "hello world from mivora"})";
        const auto script = (kSourceDir / "web/e2e/fixtures/fake-dashscope.py").string();
        int out[2];
        if (::pipe(out) != 0) {
            error = "pipe failed";
            return;
        }
        // The child's stdout feeds the pipe and its stderr is discarded. The script receives the
        // config, certificate and key paths.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::freopen("/dev/null", "w", stderr);
            ::execl("/usr/bin/python3", "python3", script.c_str(), config.c_str(), cert.c_str(), key.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line names the ports; the rest (one line per exchange) is drained and dropped.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        // atoi stops at the first non-digit, so a fragment like "ws": 8443, yields 8443. If the
        // child exits before writing the key, ws_port stays 0.
        if (auto at = line.find("\"ws\": "); at != std::string::npos) ws_port = std::atoi(line.c_str() + at + 6);
        if (ws_port == 0) {
            error = "the fake did not start (python3-websockets missing?)";
            return;
        }
        // The detached thread keeps reading so the child never blocks on a full pipe. It ends when
        // the child closes its end.
        std::thread([fd = out[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        }).detach();
    }
    // Only a forked child is signalled and reaped. If openssl or pipe failed, pid is still -1.
    ~FakeService() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // TLS uses the service's host name while the TCP connection goes to the fake's loopback port,
    // with the generated certificate as the CA file.
    voice::LiveAsrEndpoint endpoint() const {
        voice::LiveAsrEndpoint e;
        e.host = "dashscope.aliyuncs.com";
        e.connect_host = "127.0.0.1";
        e.connect_port = std::to_string(ws_port);
        e.ca_file = cert;
        return e;
    }
};

// One fake serves every benchmark. It starts on first use and is stopped when statics are
// destroyed.
FakeService& fake() {
    static FakeService service;
    return service;
}

// One chunk of audio as the worker sends it: 4,096 samples of a tone, 16-bit little-endian.
std::vector<std::uint8_t> tone_chunk() {
    // 8,192 bytes hold 4,096 two-byte samples. The wave is a square: 16 samples at +6000, then 16
    // at -6000.
    std::vector<std::uint8_t> out(8192);
    for (std::size_t i = 0; i < 4096; ++i) {
        const auto v = static_cast<std::int16_t>((i % 32) < 16 ? 6000 : -6000);
        // Low byte first: 6000 is 0x1770, stored as 0x70 then 0x17.
        out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
    }
    return out;
}

struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    std::string kind;
    voice::LiveAsrSessions::Emit sink() {
        return [this](const voice::LiveAsrEvent& e) {
            // Only terminal events are kept, and a later one overwrites kind. Any other event is
            // ignored.
            if (e.kind != "finished" && e.kind != "error") return;
            std::lock_guard lock(mutex);
            kind = e.kind;
            changed.notify_all();
        };
    }
    // Returns true once a terminal event has arrived, or false after 60 seconds without one.
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return !kind.empty(); });
    }
};

// Each session gets eight chunks. Seven are sent before the clock starts, and the last is timed
// together with finish.
constexpr int kChunks = 8;

void BM_LiveAsrFinishToFinished(benchmark::State& state) {
    auto& service = fake();
    if (!service.error.empty()) return state.SkipWithError(service.error.c_str());
    const auto endpoint = service.endpoint();
    // The resolver ignores its argument and always returns the fake's endpoint.
    auto sessions = std::make_shared<voice::LiveAsrSessions>(
        voice::LiveAsrTimings{}, [endpoint](std::string_view) { return std::optional(endpoint); });
    const auto chunk = tone_chunk();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Finished finished;
        // A new Finished and a new id each iteration (bench-0, bench-1, ...), so no event from an
        // earlier session reaches this one.
        const std::string id = "bench-" + std::to_string(n++);
        if (auto started = sessions->start(id, "sk-bench", voice::kLiveAsrModel, "beijing", std::nullopt, finished.sink());
            !started)
            return state.SkipWithError(started.error().c_str());
        for (int i = 0; i + 1 < kChunks; ++i) (void)sessions->send_audio(id, chunk);
        // The 50 ms pause, untimed here as in the Python client, lets the first seven chunks go
        // out before timing starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
        (void)sessions->send_audio(id, chunk);
        (void)sessions->finish(id);
        // A timeout or an error event ends the whole benchmark.
        if (!finished.wait() || finished.kind != "finished") return state.SkipWithError("the session did not finish");
    }
}

// Builds the same chunk, runs the same task start, sends seven chunks and pauses 50 ms. It then
// times the last chunk plus finish up to task-finished and prints the milliseconds.
const char* kPythonClient = R"PY(
import asyncio, json, ssl, sys, time, websockets
port, cafile, chunks = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
chunk = b"".join((6000 if (i % 32) < 16 else -6000).to_bytes(2, "little", signed=True) for i in range(4096))
def frame(action):
    return json.dumps({"header": {"action": action, "task_id": "t", "streaming": "duplex"},
                       "payload": {"input": {}} if action == "finish-task" else {"model": "m", "input": {}}})
async def main():
    context = ssl.create_default_context(cafile=cafile)
    async with websockets.connect(f"wss://127.0.0.1:{port}/api-ws/v1/inference", ssl=context,
                                  server_hostname="dashscope.aliyuncs.com",
                                  extra_headers={"authorization": "Bearer sk-bench"}) as ws:
        await ws.send(frame("run-task"))
        while "task-started" not in await ws.recv():
            pass
        for _ in range(chunks - 1):
            await ws.send(chunk)
        await asyncio.sleep(0.05)
        start = time.perf_counter()
        await ws.send(chunk)
        await ws.send(frame("finish-task"))
        while "task-finished" not in await ws.recv():
            pass
        print((time.perf_counter() - start) * 1000)
asyncio.run(main())
)PY";

void BM_PythonWebsocketsFinishAnchor(benchmark::State& state) {
    auto& service = fake();
    if (!service.error.empty()) return state.SkipWithError(service.error.c_str());
    for (auto _ : state) {
        // The script is passed inside single quotes, followed by the port, the certificate path
        // and the chunk count.
        const std::string command = "/usr/bin/python3 -c '" + std::string(kPythonClient) + "' " +
                                    std::to_string(service.ws_port) + " " + service.cert + " " + std::to_string(kChunks);
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return state.SkipWithError("cannot start python3");
        char line[128] = {0};
        // Only the first line of output is read. atof turns it into milliseconds, and
        // SetIterationTime wants seconds.
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        ::pclose(pipe);
        if (!read) return state.SkipWithError("the Python client failed");
        state.SetIterationTime(std::atof(line) / 1000.0);
    }
}

// Reads the VmRSS line of /proc/self/status, in kB. atol skips the spaces after the label. Returns
// 0 if the line is not found.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// One iteration streams for a full minute. The session is finished afterwards and one more sample
// is taken.
void BM_LiveAsrRss60s(benchmark::State& state) {
    auto& service = fake();
    if (!service.error.empty()) return state.SkipWithError(service.error.c_str());
    const auto endpoint = service.endpoint();
    auto sessions = std::make_shared<voice::LiveAsrSessions>(
        voice::LiveAsrTimings{}, [endpoint](std::string_view) { return std::optional(endpoint); });
    const auto chunk = tone_chunk();
    std::vector<long> samples;
    for (auto _ : state) {
        Finished finished;
        if (auto started = sessions->start("rss", "sk-bench", voice::kLiveAsrModel, "beijing", std::nullopt, finished.sink());
            !started)
            return state.SkipWithError(started.error().c_str());
        // 4,096 samples at 16 kHz every 256 ms, as the worker sends them.
        const auto begin = Clock::now();
        // Both deadlines advance by fixed steps from begin, so a late wake-up does not shift later
        // sends. 60 s gives 235 chunks (0 to 59,904 ms) and 60 samples, plus the one after finish.
        auto next_chunk = begin;
        auto next_sample = begin;
        while (Clock::now() - begin < std::chrono::seconds(60)) {
            const auto now = Clock::now();
            if (now >= next_chunk) {
                (void)sessions->send_audio("rss", chunk);
                next_chunk += std::chrono::milliseconds(256);
            }
            if (now >= next_sample) {
                samples.push_back(rss_kib());
                next_sample += std::chrono::seconds(1);
            }
            // Sleeps until whichever of the two deadlines comes first.
            std::this_thread::sleep_until(std::min(next_chunk, next_sample));
        }
        (void)sessions->finish("rss");
        // The wait's result is ignored, and the final sample is taken whether or not the session
        // finished.
        finished.wait();
        samples.push_back(rss_kib());
    }
    // Empty only when the benchmark skipped before any sample was taken.
    if (samples.empty()) return;
    state.counters["rss_first_kib"] = static_cast<double>(samples.front());
    state.counters["rss_last_kib"] = static_cast<double>(samples.back());
    state.counters["rss_max_kib"] = static_cast<double>(*std::max_element(samples.begin(), samples.end()));
    state.counters["rss_growth_kib"] = static_cast<double>(samples.back() - samples.front());
}

}  // namespace

// Interleaved, several repetitions each, so that the ratio compares like with like on a loaded
// machine.
BENCHMARK(BM_XTestType2000Mixed)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_XdotoolType2000Anchor)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_LiveAsrFinishToFinished)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);
// Manual time, because the Python client reports its own clock and its start-up is left out.
BENCHMARK(BM_PythonWebsocketsFinishAnchor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20)->Repetitions(3);
// One iteration, which already takes over 60 seconds.
BENCHMARK(BM_LiveAsrRss60s)->Unit(benchmark::kSecond)->Iterations(1);
