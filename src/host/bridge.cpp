/*
 * Serves the embedded pages over HTTP on a loopback listener, and turns a connection into a
 * per-window WebSocket once its Host, Origin and window credential pass. Bridge::start binds the
 * acceptor, makes SIGINT and SIGTERM exit the app, and runs the io_context on two threads. Each
 * accepted socket gets its own strand, and becomes an HttpSession if the ConnectionLimiter grants
 * it a slot. HttpSession reads one request head at a time and answers with an asset, an evaluation
 * script or a plain error. An upgrade hands the raw socket to WsSession, which turns JSON frames
 * from the page into App calls and sends every outbound frame, its closing handshake included,
 * through one queue on its strand.
 */
#include "host/bridge.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include "core/json.hpp"
#include "host/app.hpp"
#include "platform/connection_limiter.hpp"

namespace mivora::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Prefixes the header with its length as four big-endian bytes, so a 300-byte header starts with
// the bytes 00 00 01 2C. The body follows the header with no separator or length of its own; it
// runs to the end of the frame.
std::string make_binary_frame(const std::string& header_json, std::string_view body) {
    std::string frame;
    frame.reserve(4 + header_json.size() + body.size());
    const auto n = static_cast<std::uint32_t>(header_json.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xff));
    frame.push_back(static_cast<char>((n >> 16) & 0xff));
    frame.push_back(static_cast<char>((n >> 8) & 0xff));
    frame.push_back(static_cast<char>(n & 0xff));
    frame.append(header_json).append(body);
    return frame;
}

namespace {

// Cap on the bytes waiting in one WsSession's outbound queue (256 MiB). A frame that would push
// the running total past it drops the whole connection instead of being queued.
constexpr std::size_t kMaxQueuedBytes = 256u * 1024 * 1024;

// A connection's request head (a page request or the socket's upgrade) arrives within this, counted
// from the accept or from the previous answer; a silent or dripping client is closed then.
constexpr std::chrono::seconds kRequestHeadDeadline{3};
// Where a page fetches the script of an evaluation it was asked for (App::evaluate_script).
constexpr std::string_view kPageEvalPrefix = "/page-eval/";
// An answer is written within this.
constexpr std::chrono::seconds kAnswerDeadline{30};
// Page connections held at once (fewer under a low descriptor limit); open window sockets do not count.
constexpr std::size_t kMaxPageConnections = 256;

// Returns the raw value of the first pair whose key equals name, without percent-decoding. For
// "/bridge?x=1&w=ab" and name "w" it yields "ab". A bare "w" with no "=", an absent key, or a
// target without "?" all yield an empty string.
std::string query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Cuts the target at the first '?' or '#', so "/page-eval/x.js?v=2" compares as "/page-eval/x.js".
// With neither character present, find_first_of gives npos and substr keeps the whole target.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

bool host_allowed(std::string_view host, std::uint16_t port) {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// Applies the same exact match to the Origin of an upgrade, with the http scheme only. An absent
// Origin header reads as an empty string and is refused.
bool origin_allowed(std::string_view origin, std::uint16_t port) {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
}

// Standard base64 with padding; anything else (stray characters, bad length, bits after the end) is refused.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    // The length must be a multiple of 4, so unpadded input such as "YQ" fails here.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Each 4-character group yields 3 bytes, or fewer when padded. Only the final group may hold
    // '=', and only in its last two positions.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // A real character after an '=' is refused, as in "YQ=A".
            if (padding > 0) return std::nullopt;
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Packs the four 6-bit values into 24 bits. For "TWE=" this gives 'M', 'a' and a zero low
        // byte that the padding drops.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // Refuses nonzero bits that the padding would discard. "YQ==" decodes to 'a' and passes,
        // while "YR==" leaves a set bit in the second sextet and fails.
        if ((padding == 2 && (n & 0xffff)) || (padding == 1 && (n & 0xff))) return std::nullopt;
        out.push_back(static_cast<char>(n >> 16));
        if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

// Builds the {"t":"error","message":...} text frame that the page receives for malformed or
// refused input. The JSON library escapes the message.
std::string error_frame(std::string_view message) {
    return to_json_text(json{{"t", "error"}, {"message", message}});
}

// One window's WebSocket. Reads are chained one after another on the stream's strand. Writes pass
// through queue_, so at most one async write or close is in flight. Handlers hold
// shared_from_this, which keeps the session alive. App receives the session in attach_session and
// is told of its end in detach_session.
class WsSession final : public BridgeSession, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(Bridge& bridge, tcp::socket socket, std::shared_ptr<Window> window)
        : bridge_(bridge), ws_(std::move(socket)), window_(std::move(window)) {}

    ~WsSession() override = default;

    // Sets the stream up before the handshake. An inbound message over kMaxInboundFrame fails the
    // read with message_too_big. A peer that stays silent for 30 seconds despite keep-alive pings
    // ends the connection. The upgrade request is passed in because HttpSession has already read
    // it off the socket.
    void start(http::request<http::empty_body> request) {
        ws_.read_message_max(kMaxInboundFrame);
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = std::chrono::seconds(30);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(http::field::server, "mivora");
        }));
        ws_.async_accept(request, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
    }

    // Callable from any thread, because enqueue posts the work onto the stream's executor.
    void send_text(std::string frame) override { enqueue(std::move(frame), false); }
    void send_binary(std::string frame) override { enqueue(std::move(frame), true); }

    // Takes the mutex because handle_frame changes the set on the strand while this may be called
    // from other threads.
    bool listens_to(const std::string& event) const override {
        std::lock_guard lock(subscriptions_mutex_);
        return subscriptions_.contains(event);
    }

    // Dispatch runs this inline when already on the strand and queues it otherwise. A nonzero code
    // on an open stream that is neither closing nor finished is queued as a closing handshake
    // behind the pending frames. Otherwise, including for code 0, the TCP socket is shut down and
    // closed at once, which aborts the pending read and write.
    void close(std::uint16_t close_code) override {
        net::dispatch(ws_.get_executor(), [self = shared_from_this(), close_code] {
            if (close_code != 0 && self->ws_.is_open() && !self->closing_ && !self->finished_) {
                // The closing handshake goes through the queue so it never overlaps a write.
                self->closing_ = true;
                self->queue_.push_back({std::string(), false, close_code});
                // Writing starts only if the queue was empty; otherwise on_write reaches this
                // entry in turn.
                if (self->queue_.size() == 1) self->write_next();
                return;
            }
            beast::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

private:
    // One queued frame. A nonzero close_code marks a closing handshake instead, and data is then
    // unused.
    struct Outbound {
        std::string data;
        bool binary;
        std::uint16_t close_code = 0;
    };

    // After a failed handshake nothing is attached, and the session ends with its last handler.
    // Otherwise it registers with App, sends the page a hello frame with the window label and
    // protocol 1, and starts reading.
    void on_accept(beast::error_code ec) {
        if (ec) return;
        bridge_.app().attach_session(window_, shared_from_this());
        send_text(to_json_text(json{{"t", "hello"}, {"label", window_->label()}, {"protocol", 1}}));
        read();
    }

    void read() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
    }

    // Any read error, including a close from the peer, ends the session through finish. An
    // oversized message also gets a too_big close sent back, whose result is ignored. A binary
    // frame from the page is answered with an error frame, but reading goes on.
    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            if (ec == websocket::error::message_too_big) {
                ws_.async_close(websocket::close_code::too_big, [self = shared_from_this()](beast::error_code) {});
            }
            finish();
            return;
        }
        // Copies the message out and empties the buffer before the next read reuses it.
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (!ws_.got_text()) {
            send_text(error_frame("binary frames are not accepted from the page"));
        } else {
            handle_frame(text);
        }
        // Re-arms the read after every frame, so frames are handled one at a time and in arrival
        // order.
        read();
    }

    // Runs at most once, whichever of a read or write error gets here first. It clears the
    // subscriptions so listens_to answers false from then on, and tells App to drop this window's
    // session. From then on enqueue refuses new frames.
    void finish() {
        if (finished_.exchange(true)) return;
        {
            std::lock_guard lock(subscriptions_mutex_);
            subscriptions_.clear();
        }
        bridge_.app().detach_session(window_, this);
    }

    // Dispatches on the string member "t": invoke, listen or unlisten, emit, and evalResult.
    // Unparsable JSON or any other type gets an error frame, and the socket stays open. Frames are
    // parsed with parse_json_tracking_duplicates, and any payload or value passed on goes through
    // strip_duplicate_markers first.
    void handle_frame(std::string_view text) {
        auto parsed = parse_json_tracking_duplicates(text);
        if (!parsed) {
            send_text(error_frame("malformed frame: " + parsed.error()));
            return;
        }
        json& frame = *parsed;
        if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string()) {
            send_text(error_frame("malformed frame: expected an object with a string member \"t\""));
            return;
        }
        const std::string& type = frame["t"].get_ref<const std::string&>();
        if (type == "invoke") return handle_invoke(frame);
        if (type == "listen" || type == "unlisten") {
            auto it = frame.find("event");
            if (it == frame.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
                send_text(error_frame("malformed frame: " + type + " needs a string member \"event\""));
                return;
            }
            // Subscribing passes the same access check as the host operation named by kEventListen
            // or kEventUnlisten. A refusal leaves the set unchanged.
            if (!admitted(type == "listen" ? kEventListen : kEventUnlisten)) return;
            std::lock_guard lock(subscriptions_mutex_);
            if (type == "listen")
                subscriptions_.insert(it->get<std::string>());
            else
                subscriptions_.erase(it->get<std::string>());
            return;
        }
        if (type == "emit") {
            auto event = frame.find("event");
            if (event == frame.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
                send_text(error_frame("malformed frame: emit needs a string member \"event\""));
                return;
            }
            std::optional<std::string> target;
            // With an absent or null target the emit is checked as kEventEmit. A string target is
            // checked as kEventEmitTo and handed to App.
            if (auto t = frame.find("target"); t != frame.end() && !t->is_null()) {
                if (!t->is_string()) {
                    send_text(error_frame("malformed frame: emit target must be a string"));
                    return;
                }
                target = t->get<std::string>();
            }
            if (!admitted(target ? kEventEmitTo : kEventEmit)) return;
            // A missing payload is passed on as JSON null.
            json payload = frame.contains("payload") ? frame["payload"] : json(nullptr);
            strip_duplicate_markers(payload);
            bridge_.app().deliver_page_emit(window_, event->get<std::string>(), target, payload);
            return;
        }
        if (type == "evalResult") {
            auto id = frame.find("id");
            if (id == frame.end() || !id->is_string()) {
                send_text(error_frame("malformed frame: evalResult needs a string member \"id\""));
                return;
            }
            // An absent "value" reaches App as nullopt. An explicit null is different: it becomes
            // the text "null".
            std::optional<std::string> value;
            if (auto v = frame.find("value"); v != frame.end()) {
                strip_duplicate_markers(*v);
                value = to_json_text(*v);
            }
            bridge_.app().deliver_page_evaluation(window_, id->get<std::string>(), std::move(value));
            return;
        }
        send_text(error_frame("malformed frame: unknown frame type " + json(type).dump()));
    }

    // Whether this window's page may use the host operation; a refusal is answered with an error frame.
    bool admitted(std::string_view operation) {
        // A null access control refuses every operation (see admit_shell_operation), and the
        // refusal text is sent to the page.
        auto ok = admit_shell_operation(bridge_.app().config().access_control.get(), operation, window_->label());
        if (!ok) send_text(error_frame(ok.error()));
        return ok.has_value();
    }

    // Without a valid unsigned id there is nothing to answer, so a plain error frame is sent. Once
    // the id is known, every problem is reported as a failed result for that id. "bytes", as
    // strict base64, takes precedence over "args"; when both are absent the payload stays default.
    void handle_invoke(json& frame) {
        auto id_it = frame.find("id");
        if (id_it == frame.end() || !id_it->is_number_unsigned()) {
            send_text(error_frame("malformed frame: invoke needs a non-negative integer \"id\""));
            return;
        }
        const std::uint64_t id = id_it->get<std::uint64_t>();
        auto cmd_it = frame.find("cmd");
        if (cmd_it == frame.end() || !cmd_it->is_string()) {
            send_result_error(id, json("malformed frame: invoke needs a string member \"cmd\""));
            return;
        }
        Invocation invocation;
        invocation.command = cmd_it->get<std::string>();
        invocation.window = window_;
        invocation.app = &bridge_.app();
        if (auto bytes_it = frame.find("bytes"); bytes_it != frame.end() && !bytes_it->is_null()) {
            if (!bytes_it->is_string()) {
                send_result_error(id, json("malformed frame: \"bytes\" must be a base64 string"));
                return;
            }
            auto decoded = decode_base64_strict(bytes_it->get_ref<const std::string&>());
            if (!decoded) {
                send_result_error(id, json("malformed frame: \"bytes\" is not valid base64"));
                return;
            }
            invocation.bytes_payload = std::move(*decoded);
        } else if (auto args = frame.find("args"); args != frame.end()) {
            invocation.payload = std::move(*args);
        }
        // The responder keeps only a weak reference. A reply that arrives after the socket is gone
        // is therefore dropped, and pending replies do not keep the session alive.
        std::weak_ptr<WsSession> weak = shared_from_this();
        invocation.responder = std::make_shared<Responder>(
            invocation.command, [weak, id](bool ok, std::string body, bool binary) {
                auto self = weak.lock();
                if (!self) return;
                if (binary) {
                    self->send_binary(make_binary_frame(fmt::format(R"({{"t":"result","id":{},"ok":true}})", id), body));
                } else if (ok) {
                    self->send_text(fmt::format(R"({{"t":"result","id":{},"ok":true,"value":{}}})", id, body));
                } else {
                    self->send_text(fmt::format(R"({{"t":"result","id":{},"ok":false,"error":{}}})", id, body));
                }
            });
        bridge_.app().deliver_invocation(std::move(invocation));
    }

    // Serializes error to JSON, so a plain string becomes a quoted and escaped error member.
    void send_result_error(std::uint64_t id, const json& error) {
        send_text(fmt::format(R"({{"t":"result","id":{},"ok":false,"error":{}}})", id, to_json_text(error)));
    }

    // Always posted, never run inline, so the queue is only touched on the strand. Frames that
    // arrive after finish, or once closing has begun, are dropped. The byte total also counts the
    // frame being written, since on_write subtracts it only after the write completes.
    void enqueue(std::string data, bool binary) {
        net::post(ws_.get_executor(), [self = shared_from_this(), data = std::move(data), binary]() mutable {
            if (self->finished_ || self->closing_) return;
            self->queued_bytes_ += data.size();
            if (self->queued_bytes_ > kMaxQueuedBytes) {
                // The page stopped reading; drop the socket rather than grow without bound.
                std::fputs("Bridge: closing a window socket whose outbound queue overflowed\n", stderr);
                self->queue_.clear();
                self->queued_bytes_ = 0;
                // close(0) drops the socket without a handshake. The pending read and any write in
                // flight then fail, and that ends the session.
                self->close(0);
                return;
            }
            self->queue_.push_back({std::move(data), binary});
            // Only an idle queue needs this kick; otherwise on_write drains the queue in order.
            if (self->queue_.size() == 1) self->write_next();
        });
    }

    // Requires a non-empty queue_ and no write in flight. A close entry ends the chain: its
    // handler empties the queue, and closing_ stops enqueue from adding more.
    void write_next() {
        auto& front = queue_.front();
        if (front.close_code != 0) {
            ws_.async_close(websocket::close_reason(front.close_code), [self = shared_from_this()](beast::error_code) {
                self->queue_.clear();
                self->queued_bytes_ = 0;
            });
            return;
        }
        // The text or binary flag is set per message, just before that message's write.
        ws_.binary(front.binary);
        ws_.async_write(net::buffer(front.data), beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
    }

    // Pops a frame only after its write completes, so front().data stays valid for the whole async
    // write. A failure discards everything queued and finishes the session.
    void on_write(beast::error_code ec, std::size_t) {
        if (ec) {
            queue_.clear();
            queued_bytes_ = 0;
            finish();
            return;
        }
        queued_bytes_ -= queue_.front().data.size();
        queue_.pop_front();
        if (!queue_.empty()) write_next();
    }

    Bridge& bridge_;
    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<Window> window_;
    beast::flat_buffer buffer_;
    std::deque<Outbound> queue_;
    std::size_t queued_bytes_ = 0;
    std::atomic<bool> finished_{false};
    bool closing_ = false;
    mutable std::mutex subscriptions_mutex_;
    std::set<std::string> subscriptions_;
};

// One page connection, with keep-alive: it reads a request, answers, then reads again on the same
// stream. Each read runs under kRequestHeadDeadline and each write under kAnswerDeadline. It holds
// its ConnectionSlot until the session ends or the connection upgrades.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Bridge& bridge, tcp::socket socket) : bridge_(bridge), stream_(std::move(socket)) {}

    // The slot is stored before reading begins. The first read is dispatched onto the strand that
    // the socket was accepted with.
    void start(ConnectionSlot slot) {
        slot_ = std::move(slot);
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this()));
    }

    void set_no_delay() {
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
    }

    // Closes a connection that made way for a newer one (from any thread).
    static void close_later(const std::weak_ptr<HttpSession>& weak) {
        auto self = weak.lock();
        if (!self) return;
        net::post(self->stream_.get_executor(), [self] { self->stream_.close(); });
    }

private:
    // Uses a fresh parser for each request, since a beast parser handles one message. A head over
    // 16 KiB or a body over 64 KiB fails the read.
    void read() {
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(64 * 1024);
        stream_.expires_after(kRequestHeadDeadline);
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    // An error, such as the head deadline expiring, shuts down the sending side and lets the
    // session end, which releases the slot with it.
    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        slot_.mark_active();
        auto request = parser_->release();
        const std::uint16_t port = bridge_.port();
        // The Host check comes before anything else, upgrade or not. Every refusal through
        // reply_plain closes the connection after its answer.
        if (!host_allowed(request[http::field::host], port)) return reply_plain(request, http::status::misdirected_request, "unknown host");

        if (websocket::is_upgrade(request)) {
            if (target_path(request.target()) != "/bridge") return reply_plain(request, http::status::not_found, "not found");
            if (!origin_allowed(request[http::field::origin], port)) return reply_plain(request, http::status::forbidden, "origin refused");
            // The window credential is the "w" query parameter of the upgrade target; an unknown
            // credential gets a 403.
            auto window = bridge_.app().window_for_credential(query_param(request.target(), "w"));
            if (!window) return reply_plain(request, http::status::forbidden, "unknown window credential");
            // The WebSocket applies its own timeouts, so the HTTP deadline is cancelled before the
            // socket is taken out of the stream.
            stream_.expires_never();
            slot_.release();  // an open window socket is bounded by the windows, not by the slots
            std::make_shared<WsSession>(bridge_, stream_.release_socket(), std::move(window))->start(std::move(request));
            return;
        }
        // Any method other than GET or HEAD gets a 405.
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return reply_plain(request, http::status::method_not_allowed, "method not allowed");

        if (const auto target = target_path(request.target()); target.starts_with(kPageEvalPrefix)) {
            // A pending evaluation's script, handed out once, to this origin's pages only.
            std::string token(target.substr(kPageEvalPrefix.size()));
            std::optional<std::string> module;
            // Only a GET of "<token>.js" asks App for a script, and it passes the token without
            // ".js": "/page-eval/abc.js" asks for "abc". A HEAD, or a token without the suffix,
            // gets a 404 and App is not asked at all.
            if (request.method() == http::verb::get && token.ends_with(".js")) module = bridge_.app().take_page_script(token.substr(0, token.size() - 3));
            if (!module) return reply_plain(request, http::status::not_found, "not found");
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::server, "mivora");
            response.set(http::field::content_type, "text/javascript; charset=utf-8");
            response.set(http::field::cache_control, "no-store");
            response.set("X-Content-Type-Options", "nosniff");
            response.keep_alive(request.keep_alive());
            response.body() = std::move(*module);
            response.prepare_payload();
            return send(std::move(response));
        }
        // Gzip is chosen when the Accept-Encoding header contains the substring "gzip" anywhere.
        const bool gzip = request[http::field::accept_encoding].find("gzip") != std::string_view::npos;
        // The whole target, query included, goes to the asset server, which supplies the status,
        // headers and body.
        AssetResponse asset = bridge_.assets().serve(request.target(), gzip);
        http::response<http::string_body> response{static_cast<http::status>(asset.status), request.version()};
        response.set(http::field::server, "mivora");
        for (auto& [name, value] : asset.headers) response.set(name, value);
        response.keep_alive(request.keep_alive());
        // HEAD reports the length of the body that GET would send, but sends no body.
        if (request.method() == http::verb::head) {
            response.content_length(asset.body.size());
        } else {
            response.body() = std::move(asset.body);
            response.prepare_payload();
        }
        send(std::move(response));
    }

    template <class Request>
    void reply_plain(const Request& request, http::status status, std::string_view text) {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::server, "mivora");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.keep_alive(false);
        response.body() = std::string(text);
        response.prepare_payload();
        send(std::move(response));
    }

    // The response lives in a shared_ptr captured by the handler, so it outlives the async write.
    // An error, or a response without keep-alive, shuts down sending; otherwise the next request
    // is read.
    void send(http::response<http::string_body> response) {
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
        stream_.expires_after(kAnswerDeadline);
        http::async_write(stream_, *shared,
                          [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                              if (ec || !shared->keep_alive()) {
                                  beast::error_code ignored;
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  return;
                              }
                              self->read();
                          });
    }

    Bridge& bridge_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    ConnectionSlot slot_;
};

// Hands the OS error number to the limiter only for system-category errors; any other category
// reports 0.
int errno_of(const beast::error_code& ec) {
    return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

}  // namespace

// The acceptor, the signal set and the pause timer all belong to ioc, whose threads run every
// handler in this file.
struct Bridge::Io {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    net::signal_set signals{ioc};
    net::steady_timer accept_pause{ioc};
    ConnectionLimiter limiter{"bridge", listener_connection_cap(kMaxPageConnections)};
};

Bridge::Bridge(App& app) : app_(app), io_(std::make_unique<Io>()) {}

// Stopping here joins the I/O threads before Io is destroyed, so no handler is still running once
// the Bridge is freed.
Bridge::~Bridge() { stop(); }

// try_bind closes and reopens the acceptor on each attempt, so a failed attempt leaves no
// half-configured socket behind. If the preferred port fails, port 0 lets the OS choose, and the
// port chosen is logged. With a preferred port of 0 there is no second attempt. port_ is read from
// the bound endpoint, and AssetServer is built after it because it takes the port.
Result<std::unique_ptr<Bridge>> Bridge::start(App& app, std::uint16_t preferred_port) {
    std::unique_ptr<Bridge> bridge(new Bridge(app));
    auto try_bind = [&](std::uint16_t port) -> beast::error_code {
        beast::error_code ec;
        bridge->io_->acceptor.close(ec);
        bridge->io_->acceptor.open(tcp::v4(), ec);
        if (ec) return ec;
        bridge->io_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
        bridge->io_->acceptor.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
        if (ec) return ec;
        bridge->io_->acceptor.listen(net::socket_base::max_listen_connections, ec);
        return ec;
    };
    beast::error_code ec = try_bind(preferred_port);
    if (ec && preferred_port != 0) {
        const std::string cause = ec.message();
        ec = try_bind(0);
        if (!ec)
            std::fputs(fmt::format("Bridge: port {} is not available ({}); the pages use port {} instead\n",
                                   preferred_port, cause, bridge->io_->acceptor.local_endpoint().port())
                           .c_str(),
                       stderr);
    }
    if (ec) return fail("无法启动界面桥接服务: " + ec.message());
    bridge->port_ = bridge->io_->acceptor.local_endpoint().port();
    bridge->assets_ = std::make_unique<AssetServer>(embedded_asset_table(), app.config().content_security_policy, bridge->port_);

    bridge->io_->signals.add(SIGINT);
    bridge->io_->signals.add(SIGTERM);
    // Waits once. SIGINT or SIGTERM calls app.exit(0), while the cancellation in stop arrives as
    // an error and is ignored.
    bridge->io_->signals.async_wait([&app](beast::error_code e, int) {
        if (!e) app.exit(0);
    });

    // The first accept is queued before the threads start, so run has work and does not return at
    // once.
    bridge->accept();
    // Two threads run one io_context. The strand of each connection keeps that session's handlers
    // from running at the same time.
    for (int i = 0; i < 2; ++i) bridge->threads_.emplace_back([b = bridge.get()] { b->io_->ioc.run(); });
    return bridge;
}

// Each accepted socket gets a strand of its own. Every path re-arms the accept, except after stop
// or an aborted operation.
void Bridge::accept() {
    io_->acceptor.async_accept(net::make_strand(io_->ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopped_ || ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors (or another failure that would repeat at once): wait a moment
            // rather than spin on the listener.
            const auto pause = io_->limiter.accept_failed(io_->acceptor.native_handle(), errno_of(ec));
            // A zero pause from the limiter means retry at once.
            if (pause.count() == 0) return accept();
            io_->accept_pause.expires_after(pause);
            io_->accept_pause.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec && !stopped_) accept();
            });
            return;
        }
        io_->limiter.accepted();
        auto session = std::make_shared<HttpSession>(*this, std::move(socket));
        // admit takes a callback that later closes this session when a newer connection needs its
        // slot. Without a slot the session never starts.
        auto slot = io_->limiter.admit([weak = std::weak_ptr<HttpSession>(session)] { HttpSession::close_later(weak); });
        if (slot) {
            // Small frames (keystroke echoes, answers) must not wait for Nagle's coalescing.
            session->set_no_delay();
            session->start(std::move(*slot));
        }
        // A refused connection closes with its session, here.
        accept();
    });
}

// Runs once; later calls return at once. Handlers test stopped_, so after this none re-arms an
// accept.
void Bridge::stop() {
    if (stopped_.exchange(true)) return;
    net::post(io_->ioc, [this] {
        beast::error_code ec;
        io_->acceptor.close(ec);
        io_->signals.cancel(ec);
        io_->accept_pause.cancel();
    });
    io_->ioc.stop();
    // Once the joins finish, no handler is running when stop returns.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace mivora::host
