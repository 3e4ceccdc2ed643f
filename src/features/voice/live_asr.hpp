#pragma once
// Live dictation: one websocket session per dictation with DashScope's real-time recognition
// service, fed audio through a command queue and reporting recognised text as
// "voice-live-asr-event" events.
//
// A session is started by `LiveAsrSessions::start`, which registers the id before any network
// activity and returns once the service confirmed the task (or failed, timed out after 15 s, or
// was cancelled through the queue). The session then runs on a thread of its own, the only reader
// of its queue and the only user of its websocket. The feeding calls (`send_audio`, `finish`,
// `cancel`) take the registry lock for one lookup and one push and never wait for the network.
//
// Every end of a running session other than a cancel, a closed queue or the service's own final
// event emits an "error" event. Finishing is bounded (30 s from finish-task), and so is the audio
// waiting in the queue (60 s of 16 kHz 16-bit audio): past it the session fails.
// An entry is removed only by its own session, so a late end never removes a newer session that
// reuses the id.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "network/network_proxy.hpp"

namespace mivora::voice {

inline constexpr std::string_view kLiveAsrEvent = "voice-live-asr-event";
inline constexpr std::string_view kLiveAsrModel = "qwen-audio-3.0-asr-flash-streaming";

struct LiveAsrEvent {
    std::string session_id;
    std::string kind;  // "started", "result", "finished", "error"
    std::optional<std::string> text;
    std::optional<bool> sentence_end;
    std::optional<std::string> message;
};
json live_asr_event_json(const LiveAsrEvent& event);

// What one received text message means: nothing, an event, or an error text.
using ParsedLiveAsrMessage = std::variant<std::monostate, LiveAsrEvent, std::string>;
ParsedLiveAsrMessage parse_live_asr_event(std::string_view session_id, std::string_view message);

std::string build_run_task(std::string_view task_id, const std::optional<std::string>& language_context);
std::string build_finish_task(std::string_view task_id);
// 128 fresh random bits as 8-4-4-4-12 lowercase hex.
std::string make_task_id();

// Where sessions connect; tests point it at a loopback fake.
struct LiveAsrEndpoint {
    std::string host;
    std::string port = "443";
    std::string path = "/api-ws/v1/inference";
    std::string connect_host;  // where the TCP connection goes (empty: host)
    std::string connect_port;
    std::string ca_file;       // the trust anchor in place of the system's (tests)
    std::string problem;       // the test override is unusable: the start fails with this
    // The HTTP proxy the connection is tunnelled through (CONNECT); empty: direct.
    std::string proxy_host;
    std::string proxy_port;
    std::string proxy_authorization;  // "Basic …" when the proxy address carries credentials
};

// Sets `endpoint`'s tunnel from the stored proxy: its HTTPS address unless the host is in the
// no-proxy list. Only http:// proxies can tunnel; any other address fails with a text.
Unit apply_live_asr_proxy(LiveAsrEndpoint& endpoint, const std::optional<std::string>& https_proxy,
                          std::string_view no_proxy);
// The region's endpoint with the test override's connect-to mapping and CA applied; none for an
// unknown region.
std::optional<LiveAsrEndpoint> live_asr_endpoint(std::string_view region);

struct LiveAsrTimings {
    std::chrono::milliseconds start_limit{15'000};
    std::chrono::milliseconds finish_limit{30'000};
    std::size_t max_queued_bytes = 60 * 16'000 * 2;
};

class LiveAsrSessions : public std::enable_shared_from_this<LiveAsrSessions> {
public:
    using Emit = std::function<void(const LiveAsrEvent&)>;
    // `endpoint_for` maps a region to its endpoint (the default: `live_asr_endpoint`).
    explicit LiveAsrSessions(LiveAsrTimings timings = {},
                             std::function<std::optional<LiveAsrEndpoint>(std::string_view)> endpoint_for = {});
    ~LiveAsrSessions();

    // Blocks until the task is confirmed or the start failed.
    // `resolve_proxy` gives the stored proxy (none: direct); it is asked after the argument checks.
    Unit start(const std::string& session_id, std::string_view api_key, std::string_view model,
               std::string_view region, const std::optional<std::string>& language_context, Emit emit,
               const std::function<Result<ResolvedNetworkProxy>()>& resolve_proxy = {});
    Unit send_audio(const std::string& session_id, std::vector<std::uint8_t> audio);
    Unit finish(const std::string& session_id);
    void cancel(const std::string& session_id);

    bool contains(const std::string& session_id) const;

    struct Channel;
    struct Session;

private:
    friend struct Session;
    void remove_if_owned(const std::string& session_id, const std::shared_ptr<Channel>& owner);
    Unit push(const std::string& session_id, int kind, std::vector<std::uint8_t> audio);

    LiveAsrTimings timings_;
    std::function<std::optional<LiveAsrEndpoint>(std::string_view)> endpoint_for_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Channel>> entries_;
};

}  // namespace mivora::voice
