#pragma once
// The loopback bridge: HTTP for the embedded pages and one WebSocket per window for calls, events
// and web messages (see docs/bridge-protocol.md).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "host/asset_server.hpp"

namespace mivora::host {

class App;

inline constexpr std::size_t kMaxInboundFrame = 16 * 1024 * 1024;

class BridgeSession;

class Bridge {
public:
    // Binds 127.0.0.1 (the preferred port, else a free one) and starts serving.
    static Result<std::unique_ptr<Bridge>> start(App& app, std::uint16_t preferred_port);
    ~Bridge();

    std::uint16_t port() const { return port_; }
    const AssetServer& assets() const { return *assets_; }
    App& app() { return app_; }
    void stop();

private:
    Bridge(App& app);
    void accept();

    // The I/O context, the listener and the signal set (Boost.Asio's), kept out of this header.
    struct Io;

    App& app_;
    std::unique_ptr<Io> io_;
    std::uint16_t port_ = 0;
    std::unique_ptr<AssetServer> assets_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopped_{false};
};

// Outbound side of one window's socket; safe to call from any thread.
class BridgeSession {
public:
    virtual ~BridgeSession() = default;
    virtual void send_text(std::string frame) = 0;
    virtual void send_binary(std::string frame) = 0;
    virtual bool listens_to(const std::string& event) const = 0;
    // Ends the socket with `close_code`; 0 drops the connection without a closing handshake.
    virtual void close(std::uint16_t close_code = 0) = 0;
};

// Close codes for sockets the back end ends on purpose; the page does not reconnect after them.
inline constexpr std::uint16_t kCloseReplaced = 4001;    // another page took the window over
inline constexpr std::uint16_t kCloseWindowGone = 4002;  // the window was destroyed

// `[u32 big-endian header length][header][body]`
std::string make_binary_frame(const std::string& header_json, std::string_view body);

}  // namespace mivora::host
