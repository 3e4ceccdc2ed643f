#pragma once
// The loopback hook endpoint: the HTTP/1.1 server on the listener that start-up bound, to which the
// agents' hook scripts post their status events and Claude's status line its rate limits, and which
// hands runtime RPC requests to the runtime workers.
//
// Connections are read on an I/O thread of their own; complete hook requests are applied one at a
// time, in the order they arrived, on the server thread. A slow client therefore holds only its own
// connection, never the others.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "agents/hook_ingest/runtime_request_queue.hpp"

namespace mivora {

namespace host {
class App;
}
class HookStatusRuntime;
class ClaudeRateLimitStore;

inline constexpr std::string_view kSessionEventsRoute = "/internal/session-events";
inline constexpr std::string_view kClaudeRateLimitsRoute = "/internal/claude-rate-limits";
inline constexpr std::string_view kRuntimeRoute = "/api/v1/runtime";
inline constexpr std::string_view kIngestTokenHeader = "x-mivora-token";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=UTF-8";
inline constexpr std::string_view kRuntimeBusyBody = R"({"protocolVersion":1,"ok":false,"error":{"code":"runtime_busy"}})";

struct HookIngestLimits {
    std::size_t max_body_bytes = 1024 * 1024;             // hook routes, declared or chunked
    std::chrono::milliseconds request_deadline{10'000};   // to read one request's body, and its head at most
    // To receive a whole request head, from the accept or from the previous answer: a silent or
    // dripping client gives its connection up then.
    std::chrono::milliseconds head_deadline{3'000};
    // Open at once (fewer under a low descriptor limit). Beyond it the oldest connection that has not
    // sent a request head makes way; without one the newcomer is closed at once.
    std::size_t max_connections = 256;
};

// Lets the owner stop a running server (the request loop ends, connections close, the runtime
// queue closes so that its workers end).
class HookIngestServerControl {
public:
    void stop();
    bool stop_requested() const;

private:
    friend class HookIngestServerLoop;
    // Returns false when a stop was already requested.
    bool attach(std::function<void()> stopper);
    void detach();

    mutable std::mutex mutex_;
    std::function<void()> stopper_;
    bool stop_requested_ = false;
};

// Everything the server thread owns once it starts.
struct HookIngestServerState {
    host::App* app = nullptr;
    int listener_fd = -1;  // bound and listening; owned by the server from now on
    std::shared_ptr<const HookIngestConfig> config;
    std::shared_ptr<HookStatusRuntime> status_runtime;
    std::shared_ptr<ClaudeRateLimitStore> rate_limits;
    // Starts the runtime workers on the runtime queue. Empty: there is no worker, and every runtime
    // request is answered 503 "runtime_busy".
    RuntimeWorkerLauncher start_runtime_workers;
    HookIngestLimits limits;
    std::shared_ptr<HookIngestServerControl> control;  // optional
};

// The server thread's body: returns when the server fails or is stopped. When the listener cannot
// be used, it emits the system "session-event" of a failed start and returns at once.
void run_hook_ingest_server(HookIngestServerState state);

// Starts `run_hook_ingest_server` on a thread of its own; an error text when the thread cannot be
// started (the listener is then closed).
Unit start_hook_ingest_server(HookIngestServerState state);

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool is_valid_session_id(std::string_view id);

}  // namespace mivora
