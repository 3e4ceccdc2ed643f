#pragma once
// The runtime RPC served by the real hook server on a loopback listener, with a real terminal
// manager and window registry behind it, and a client that posts requests the way `mivora cli`
// and the kit's helper do.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/hook_ingest/hook_client.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/hook_ingest/status_test_support.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "app/startup.hpp"
#include "features/project_windows/window_registry.hpp"
#include "features/runtime_link/runtime_rpc.hpp"
#include "support/test_app.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/runtime_terminal.hpp"

namespace mivora::testing {

struct RuntimeReply {
    long status = 0;
    std::string content_type;
    std::string body;
    json envelope;  // the parsed body (null when it is no JSON)
};

class RuntimeRpcTest : public ::testing::Test {
protected:
    RuntimeRpcTest()
        : app_(make_test_app()),
          status_runtime_(std::make_shared<HookStatusRuntime>(HookStatusRuntimeOptions{scheduler_.scheduler()})),
          control_(std::make_shared<HookIngestServerControl>()) {}

    void TearDown() override {
        control_->stop();
        if (thread_.joinable()) thread_.join();
    }

    // Starts the server with the runtime workers; `services` are completed with the fixture's
    // manager, registry and token.
    void start(HookIngestLimits limits = {}, RuntimeRpcServices services = {}) {
        auto listener = HookListener::bind_loopback();
        ASSERT_TRUE(listener) << listener.error();
        port_ = listener->port();
        *config_ = HookIngestConfig{port_, make_hook_token()};
        services.config = config_;
        services.ptys = ptys_;
        services.windows = windows_;
        if (services.pid == 0) services.pid = 4242;
        auto workers = runtime_worker_launcher(std::move(services));
        HookIngestServerState state;
        state.app = app_.get();
        state.listener_fd = listener->release();
        state.config = config_;
        state.status_runtime = status_runtime_;
        state.rate_limits = std::make_shared<ClaudeRateLimitStore>();
        state.start_runtime_workers = [this, workers](const std::shared_ptr<RuntimeRequestQueue>& queue) {
            {
                std::lock_guard lock(queue_mutex_);
                queue_ = queue;
            }
            workers(queue);
        };
        state.limits = limits;
        state.control = control_;
        thread_ = std::thread(run_hook_ingest_server, std::move(state));
    }

    // Requests waiting for a worker (0 before the server started its workers).
    std::size_t queued() {
        std::lock_guard lock(queue_mutex_);
        return queue_ ? queue_->queued() : 0;
    }

    std::string token_header() const { return "x-mivora-token: " + config_->token; }

    RuntimeReply send(HookRequest request) {
        if (request.target.empty()) request.target = std::string(kRuntimeRoute);
        HookReply reply = send_hook_request(port_, request);
        EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        RuntimeReply out{reply.status, reply.content_type, reply.body, nullptr};
        try {
            out.envelope = json::parse(reply.body);
        } catch (const std::exception&) {
        }
        return out;
    }

    // A POST of `body` with the token.
    RuntimeReply call_text(const std::string& body) {
        HookRequest request;
        request.body = body;
        request.headers = {token_header(), "Content-Type: application/json"};
        return send(std::move(request));
    }
    RuntimeReply call(const std::string& method, std::optional<json> params = std::nullopt) {
        json body = {{"method", method}};
        if (params) body["params"] = *params;
        return call_text(body.dump());
    }
    // The data of a successful call (fails the test otherwise).
    json data_of(const std::string& method, std::optional<json> params = std::nullopt) {
        auto reply = call(method, std::move(params));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.envelope.value("ok", false), true) << reply.body;
        return reply.envelope.value("data", json());
    }
    // The error code of a call that failed at method level (HTTP 200).
    std::string error_of(const std::string& method, std::optional<json> params = std::nullopt) {
        auto reply = call(method, std::move(params));
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.envelope.value("ok", true), false) << reply.body;
        if (!reply.envelope.contains("error")) return "(no error) " + reply.body;
        return reply.envelope["error"].value("code", "");
    }

    // A retained terminal of `project` holding `output` (as the filter keeps it).
    std::shared_ptr<RuntimeTerminal> add_terminal(const std::string& project, RuntimeTerminalKind kind,
                                                  const std::string& session, const std::string& output = "",
                                                  const std::string& label = "") {
        auto record = std::make_shared<RuntimeTerminal>();
        record->id = ptys_->runtime_terminal_id(ptys_->take_instance_id());
        record->session_id = session;
        record->project_path = project;
        record->label = label.empty() ? session : label;
        record->kind = kind;
        record->agent_id = kind == RuntimeTerminalKind::Agent ? "claude" : "";
        record->pid = 100;
        record->started_at = 1'700'000'000'000;
        if (!output.empty()) append_runtime_terminal_output(*record, output);
        ptys_->retain_runtime_terminal(record);
        return record;
    }

    std::unique_ptr<host::App> app_;
    ManualNoticeScheduler scheduler_;
    std::shared_ptr<HookStatusRuntime> status_runtime_;
    std::shared_ptr<HookIngestServerControl> control_;
    std::shared_ptr<HookIngestConfig> config_ = std::make_shared<HookIngestConfig>();
    std::shared_ptr<PtyManager> ptys_ = std::make_shared<PtyManager>(config_);
    std::shared_ptr<WindowRegistry> windows_ = std::make_shared<WindowRegistry>();
    std::mutex queue_mutex_;
    std::shared_ptr<RuntimeRequestQueue> queue_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace mivora::testing
