// One Feishu card sent by `send_remote_notification` (stored proxy setting, stored entry unsealed,
// a fresh client, TLS handshake, POST, answer judged) to a loopback HTTPS fake of the webhook,
// beside the curl program posting the same body to the same fake in the same run, interleaved.
// Reported: the medians of both in milliseconds and their ratio (Mivora / curl). The curl program's
// figure includes starting it (on a loaded machine most of it), so a second anchor is the bare HTTP
// client posting the same body in process (`client_ms`): the command's own cost is the difference.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/time.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"
#include "features/remote_notifications/remote_notification_commands.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mivora {
namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool run_curl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SendRemoteNotificationBesideCurl(benchmark::State& state) {
    testing::LoopbackTlsServer server(
        [](const testing::SeenRequest&) { return testing::CannedResponse{200, {}, R"({"code":0,"msg":"success"})"}; },
        "127.0.0.2", std::string(kFeishuWebhookHost));
    const std::string mapping = fmt::format("{}:443:127.0.0.2:{}", kFeishuWebhookHost, server.port());
    http::OutsideOverride redirection;
    redirection.connect_to = {mapping};
    redirection.ca_file = server.ca_file();
    http::set_outside_override(redirection);

    testing::TempDir dir;
    auto db = open_database(dir.path() / "db");
    if (!db) return state.SkipWithError(db.error().c_str());
    {
        auto conn = (*db)->lock();
        (void)write_setting(conn.get(), "network.proxyMode", "disabled");
    }
    FeishuCredentialStore store(dir.path() / "entry", std::make_shared<platform::DataProtection>(
                                                          std::make_unique<platform::KeyFileKeySource>(dir.path() / "key")));
    const std::string webhook = "https://open.feishu.cn/open-apis/bot/v2/hook/bench-token-0123";
    if (!save_remote_notification_credentials(store, "feishu", webhook, std::string("SECbench")))
        return state.SkipWithError("saving the credentials failed");
    FeishuNotificationPayload payload{"completed", "Build finished", {{"Project", "mivora"}, {"Duration", "42 s"}}};

    // curl posts the very message Mivora sends (signed for the same second).
    json message = build_feishu_card_message(payload);
    add_feishu_signature(message, now_unix_ms() / 1000, "SECbench");
    const auto body_file = dir.path() / "body.json";
    std::ofstream(body_file) << to_json_text(message);
    const std::vector<std::string> curl_args = {
        "curl", "-sS", "-o", "/dev/null", "--fail", "--connect-to", mapping, "--cacert", server.ca_file(),
        "-H", "Content-Type: application/json", "--data-binary", "@" + body_file.string(), webhook};

    TaskRuntime runtime(2, 2);
    auto bare = http::HttpClientBuilder().timeout(std::chrono::seconds(5)).max_redirects(0).build();
    if (!bare) return state.SkipWithError(bare.error().c_str());
    const std::string body = to_json_text(message);
    std::vector<double> ours, anchor, in_process;
    for (auto _ : state) {
        auto start = Clock::now();
        auto sent = send_remote_notification(store, "feishu", payload, **db, runtime);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!sent) return state.SkipWithError(sent.error().c_str());
        start = Clock::now();
        if (!run_curl(curl_args)) return state.SkipWithError("curl failed");
        anchor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        auto posted = bare->post(webhook, {{"Content-Type", "application/json"}}, body);
        in_process.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!posted || posted->status != 200) return state.SkipWithError("the bare post failed");
    }
    state.counters["mivora_ms"] = median(ours);
    state.counters["curl_ms"] = median(anchor);
    state.counters["ratio"] = median(anchor) > 0 ? median(ours) / median(anchor) : 0;
    state.counters["client_ms"] = median(in_process);
    state.counters["ratio_client"] = median(in_process) > 0 ? median(ours) / median(in_process) : 0;
    runtime.shutdown();
    http::set_outside_override(std::nullopt);
}

}  // namespace

BENCHMARK(BM_SendRemoteNotificationBesideCurl)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace mivora
