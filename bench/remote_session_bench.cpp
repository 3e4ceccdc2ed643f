// A remote session over a real loopback sshd and the forwarded service socket, beside plain ssh
// doing the same work in the same run:
// - echo: 1,000 keys, one at a time, into a remote `cat` through "sessions.write" and back-to-back
//   "sessions.read" until the key is seen, beside `ssh -tt host cat` (write a key, wait for it).
//   The page adds up to one 150 ms read poll on top when it is idle; that is not in these figures.
// - throughput: `head -c 200M /dev/zero` printed by a session and read back to back in 256 KiB
//   reads, beside `ssh -T host 'head -c 200M /dev/zero'` counted locally.
// - the service daemon's CPU time per MB moved (its utime + stime from /proc).
// Reported: p50/p99 of both echoes and their ratio, both rates in MB/s and their ratio, and the
// bytes a session reader lost to the 8 MiB retention (0 when the reads kept up).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base64.hpp"
#include "features/remote/remote_rpc.hpp"
#include "features/remote/remote_service_files.hpp"
#include "support/loopback_sshd.hpp"

// Passed to posix_spawnp so each spawned ssh inherits this process's environment.
extern char** environ;

namespace mivora {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The byte count of `head -c 200M`, 200 × 1024 × 1024 = 209,715,200; only the plain ssh count is
// checked against it.
constexpr std::uint64_t kBulk = 200ull * 1024 * 1024;

// One loopback sshd plus a manager connected to it, shared by both benchmarks; a null `manager`
// means the connection never came up, and each benchmark then skips.
struct Remote {
    testing::LoopbackSshd sshd;
    std::unique_ptr<RemoteSshManager> manager;
    RemoteHost host;
    std::uint32_t daemon_pid = 0;

    // Polls the connection state every 20 ms for up to 120 s; reaching the error state or the
    // deadline drops the manager, so callers see a null `manager`.
    Remote() {
        if (!sshd.running()) return;
        RemoteSshOptions o;
        o.leading_options = sshd.client_options();
        o.leading_options.insert(o.leading_options.end(), {"-o", "StrictHostKeyChecking=accept-new"});
        // The service script is the embedded file named remote_service.py; if none has that name,
        // `service_script` keeps its default.
        for (const auto& f : embedded_remote_service_files())
            if (f.name == "remote_service.py") o.service_script = std::string(f.text);
        o.socket_folder = sshd.folder();
        o.handshake = remote_service_handshake;
        manager = std::make_unique<RemoteSshManager>(std::move(o));
        host = {"bench", "Bench", sshd.target(), sshd.port(), sshd.client_key().string(), std::nullopt};
        (void)manager->connect(host);
        auto until = Clock::now() + 120s;
        while (Clock::now() < until) {
            auto info = (*manager->get_connection("bench"))->info();
            if (info.state == RemoteConnectionState::connected) {
                // Without server info the pid stays 0, and `cpu_seconds(0)` then finds no /proc
                // entry and returns 0, so the CPU counter reads 0.
                daemon_pid = info.server ? info.server->pid : 0;
                return;
            }
            if (info.state == RemoteConnectionState::error) break;
            std::this_thread::sleep_for(20ms);
        }
        manager.reset();
    }
    // Stops every running session before the server, then shuts the manager down; this runs at
    // static destruction, since `remote()` holds the only instance.
    ~Remote() {
        if (!manager) return;
        if (auto listed = rpc("sessions.list", json::object()))
            for (const auto& s : *listed)
                if (s["processState"] == "running") (void)rpc("sessions.stop", {{"sessionId", s["id"]}, {"instanceId", s["instanceId"]}});
        (void)rpc("server.stop", json::object());
        manager->shutdown_all();
    }
    // Every call targets the host id "bench" given to `connect` in the constructor.
    Result<json> rpc(std::string_view method, const json& params) { return send_remote_rpc(*manager, "bench", method, params); }

    // Every ssh argument before the remote command, as the connection gives them.
    std::vector<std::string> ssh_args(std::vector<std::string> extra) const {
        // "ssh" is argv[0], which posix_spawnp looks up on PATH.
        std::vector<std::string> args = {"ssh"};
        for (const auto& o : sshd.client_options()) args.push_back(o);
        // BatchMode=yes makes ssh fail instead of prompting, since its stdin is a pipe the
        // benchmark writes keys into.
        args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-i", sshd.client_key().string(),
                                 "-p", std::to_string(sshd.port())});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// Returns utime + stime in seconds from /proc/<pid>/stat, or 0 when the file cannot be read.
double cpu_seconds(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name can hold spaces and parentheses, so fields are counted from the last ')';
    // skipping ") " starts the stream at field 3.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are utime and stime in clock ticks; at 100 ticks per second, 150 + 100
    // ticks give 2.5 s.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// -1 marks a pid or descriptor that `finish` must not touch.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
};

// The child reads its stdin from `to` and writes its stdout to `from`; the parent keeps the other
// ends as `in` and `out`.
Child spawn_piped(const std::vector<std::string>& args) {
    int to[2], from[2];
    // If a pipe cannot be made, the returned Child has pid and descriptors at -1.
    if (::pipe(to) != 0 || ::pipe(from) != 0) return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, to[1]);
    ::posix_spawn_file_actions_addclose(&actions, from[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    // A failed spawn sets pid to -1, but the parent's pipe ends are still returned, so `finish`
    // closes them.
    if (::posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    // Once the child's ends are closed here and the parent's ends are closed in the child, a read
    // on `out` sees EOF only after the child exits.
    c.in = to[1];
    c.out = from[0];
    return c;
}

// Closes the pipes, then sends SIGTERM and reaps the child, so an endless `cat` under ssh -tt also
// ends.
void finish(Child& c) {
    if (c.in >= 0) ::close(c.in);
    if (c.out >= 0) ::close(c.out);
    if (c.pid > 0) {
        ::kill(c.pid, SIGTERM);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
    }
}

// Reads from `fd` until `byte` is seen (or 30 s pass).
bool wait_for_byte(int fd, char byte) {
    char buffer[4096];
    auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // The 1 s poll timeout lets the 30 s deadline be checked at least once a second; a poll
        // error also just loops.
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // EOF or a read error ends the wait as a failure.
        if (n <= 0) return false;
        if (std::find(buffer, buffer + n, byte) != buffer + n) return true;
    }
    return false;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // The index is floor(size × p), clamped to the last element: with 1,000 samples, p = 0.99
    // picks index 990 and p = 0.5 picks index 500.
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}

// Built on first use, so the connection setup of up to 120 s runs before the first timed loop and
// is not measured.
Remote& remote() {
    static Remote r;
    return r;
}

void BM_RemoteEchoLatency(benchmark::State& state) {
    auto& r = remote();
    if (!r.manager) return state.SkipWithError("no loopback sshd connection");
    // A raw cat, so each key comes back as soon as the pty passes it.
    auto created = r.rpc("sessions.create", json::parse(R"({"requestId":"echo","agentId":"shell","cwd":"/"})"));
    if (!created) return state.SkipWithError(created.error().c_str());
    const std::string instance = (*created)["instanceId"];
    auto write = [&](const std::string& data) { return r.rpc("sessions.write", {{"sessionId", "echo"}, {"instanceId", instance}, {"data", data}}); };
    // Shared by every `read_until` call, so each read continues after the bytes already consumed.
    std::uint64_t cursor = 0;
    // Reads until a chunk holds `wanted`, with no deadline or sleep; only a failed RPC ends it
    // early.
    auto read_until = [&](char wanted) {
        while (true) {
            auto chunk = r.rpc("sessions.read", {{"sessionId", "echo"}, {"cursor", cursor}, {"maxBytes", 262144}});
            if (!chunk) return false;
            cursor = (*chunk)["nextOffset"].get<std::uint64_t>();
            // A chunk whose data is not valid base64 counts as empty.
            auto bytes = base64_decode_strict((*chunk)["data"].get<std::string>()).value_or("");
            if (bytes.find(wanted) != std::string::npos) return true;
        }
    };
    (void)write("stty raw -echo; exec cat\r");
    // Gives the shell time to run the command before the first key.
    std::this_thread::sleep_for(1s);
    (void)write("!");
    read_until('!');

    // -tt forces a pty although stdin is a pipe, so the remote side runs the same raw `cat` as the
    // session.
    Child ssh = spawn_piped(r.ssh_args({"-tt", r.host.target, "stty raw -echo; exec cat"}));
    std::this_thread::sleep_for(1s);
    ::write(ssh.in, "!", 1);
    wait_for_byte(ssh.out, '!');

    std::vector<double> mivora, plain;
    // Consecutive keys always differ (z is followed by a), so a late echo of the previous key
    // cannot end the wait for the next.
    const char keys[] = "abcdefghijklmnopqrstuvwxyz";
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            char key = keys[i % 26];
            auto start = Clock::now();
            // Each sample covers the write RPC and every read RPC until the key comes back.
            if (!write(std::string(1, key)) || !read_until(key)) return state.SkipWithError("remote echo lost");
            mivora.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            start = Clock::now();
            // The ssh key follows the session key in the same loop, so machine load falls on both
            // alike.
            if (::write(ssh.in, &key, 1) != 1 || !wait_for_byte(ssh.out, key)) return state.SkipWithError("ssh echo lost");
            plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    finish(ssh);
    (void)r.rpc("sessions.stop", {{"sessionId", "echo"}, {"instanceId", instance}});
    state.counters["p50_ms"] = percentile(mivora, 0.5);
    state.counters["p99_ms"] = percentile(mivora, 0.99);
    state.counters["ssh_p50_ms"] = percentile(plain, 0.5);
    state.counters["ssh_p99_ms"] = percentile(plain, 0.99);
    // The 1e-9 floor avoids division by zero when no ssh samples exist.
    state.counters["p99_ratio"] = percentile(mivora, 0.99) / std::max(percentile(plain, 0.99), 1e-9);
}
BENCHMARK(BM_RemoteEchoLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoteThroughput200MB(benchmark::State& state) {
    auto& r = remote();
    if (!r.manager) return state.SkipWithError("no loopback sshd connection");
    auto created = r.rpc("sessions.create", json::parse(R"({"requestId":"bulk","agentId":"shell","cwd":"/"})"));
    if (!created) return state.SkipWithError(created.error().c_str());
    const std::string instance = (*created)["instanceId"];
    (void)r.rpc("sessions.write", {{"sessionId", "bulk"}, {"instanceId", instance}, {"data", "stty raw -echo; echo ready-$((1+1)); sleep 1; head -c 200M /dev/zero; echo; echo bulk-$((2+3))-done\r"}});
    std::uint64_t cursor = 0, read = 0, lost = 0;
    bool started = false, done = false;
    double seconds = 0, cpu = 0, ssh_seconds = 0;
    std::uint64_t ssh_bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        double cpu_start = cpu_seconds(r.daemon_pid);
        while (!done) {
            auto chunk = r.rpc("sessions.read", {{"sessionId", "bulk"}, {"cursor", cursor}, {"maxBytes", 262144}});
            if (!chunk) return state.SkipWithError(chunk.error().c_str());
            auto offset = (*chunk)["offset"].get<std::uint64_t>();
            // A gap between the requested cursor and the returned offset is data the retention
            // dropped; cursor 1,000 and offset 1,500 add 500 lost bytes.
            lost += offset - cursor;
            cursor = (*chunk)["nextOffset"].get<std::uint64_t>();
            auto bytes = base64_decode_strict((*chunk)["data"].get<std::string>()).value_or("");
            if (!started && bytes.find("ready-2") != std::string::npos) {
                started = true;
                // The clock and CPU baseline restart at the marker, so time spent waiting for the
                // shell is not counted, and the marker chunk itself is not added to `read`.
                start = Clock::now();
                cpu_start = cpu_seconds(r.daemon_pid);
                continue;
            }
            // Includes the trailing newline and done marker, so the count runs a few bytes over
            // 200 MiB.
            if (started) read += bytes.size();
            done = started && bytes.find("bulk-5-done") != std::string::npos;
            // Sleeps only after an empty chunk, so an idle session is not polled in a tight loop.
            if (bytes.empty()) std::this_thread::sleep_for(1ms);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = cpu_seconds(r.daemon_pid) - cpu_start;

        // -T runs without a pty, so the zero bytes reach the pipe unchanged.
        Child ssh = spawn_piped(r.ssh_args({"-T", r.host.target, "head -c 200M /dev/zero"}));
        ::close(ssh.in);
        // Marked closed so that `finish` does not close it again.
        ssh.in = -1;
        // Timing starts after the spawn, so the ssh handshake and authentication fall inside
        // `ssh_seconds`.
        auto ssh_start = Clock::now();
        std::vector<char> buffer(1 << 16);
        ssize_t n;
        while ((n = ::read(ssh.out, buffer.data(), buffer.size())) > 0) ssh_bytes += static_cast<std::uint64_t>(n);
        ssh_seconds = std::chrono::duration<double>(Clock::now() - ssh_start).count();
        finish(ssh);
    }
    (void)r.rpc("sessions.stop", {{"sessionId", "bulk"}, {"instanceId", instance}});
    // Bytes lost to retention still count as moved, so a reader that falls behind does not lower
    // the rate.
    const double mb = static_cast<double>(read + lost) / 1e6;
    state.counters["MB_per_s"] = mb / seconds;
    state.counters["ssh_MB_per_s"] = static_cast<double>(ssh_bytes) / 1e6 / ssh_seconds;
    state.counters["throughput_ratio"] = (mb / seconds) / (static_cast<double>(ssh_bytes) / 1e6 / ssh_seconds);
    state.counters["lost_MB"] = static_cast<double>(lost) / 1e6;
    // For example, 0.4 s of daemon CPU over 209.7 MB gives about 1.9 ms per MB.
    state.counters["service_cpu_ms_per_MB"] = cpu * 1000 / mb;
    state.counters["ssh_bytes_ok"] = ssh_bytes == kBulk ? 1 : 0;
}
BENCHMARK(BM_RemoteThroughput200MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mivora
