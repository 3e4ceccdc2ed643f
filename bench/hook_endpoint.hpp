/*
 * Runs one hook ingest server per HookEndpoint: start builds an app with one "main" window, binds
 * a loopback listener, writes its port and a fresh token into the shared config, and hands the
 * descriptor and the shared objects to run_hook_ingest_server on `thread`. Callers read `config`
 * only after start gives true; the destructor stops the server through `control`, then joins.
 */
#pragma once
// A running hook endpoint for the benchmarks: its own application, status table (no notice
// threads) and rate-limit store on a fresh loopback listener, optionally with runtime workers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "app/startup.hpp"
#include "host/app.hpp"

namespace mivora::bench {

struct HookEndpoint {
    std::unique_ptr<host::App> app;
    // The callback drops every delay and function it receives, so nothing the runtime schedules
    // through it runs.
    std::shared_ptr<HookStatusRuntime> runtime = std::make_shared<HookStatusRuntime>(
        HookStatusRuntimeOptions{[](std::chrono::milliseconds, std::function<void()>) {}});
    std::shared_ptr<ClaudeRateLimitStore> store = std::make_shared<ClaudeRateLimitStore>();
    std::shared_ptr<HookIngestServerControl> control = std::make_shared<HookIngestServerControl>();
    std::shared_ptr<HookIngestConfig> config = std::make_shared<HookIngestConfig>();
    std::thread thread;

    // `workers` is called with the port and token already in `config`.
    bool start(std::string& error, const std::function<RuntimeWorkerLauncher()>& workers = {}) {
        host::AppConfig app_config;
        app_config.windows.push_back(host::WindowConfig{.label = "main"});
        auto built = host::AppBuilder().build(app_config);
        if (!built) {
            error = built.error();
            return false;
        }
        app = std::move(*built);
        auto listener = HookListener::bind_loopback();
        if (!listener) {
            error = listener.error();
            return false;
        }
        *config = HookIngestConfig{listener->port(), make_hook_token()};
        HookIngestServerState state;
        state.app = app.get();
        // release passes the descriptor to the server state, so the listener object no longer owns
        // or closes it.
        state.listener_fd = listener->release();
        state.config = config;
        state.status_runtime = runtime;
        state.rate_limits = store;
        state.control = control;
        if (workers) state.start_runtime_workers = workers();
        thread = std::thread(run_hook_ingest_server, std::move(state));
        return true;
    }
    // If start failed before the thread was launched, the join is skipped.
    ~HookEndpoint() {
        control->stop();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace mivora::bench
