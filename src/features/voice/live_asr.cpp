/*
 * Streams audio to a remote speech recognition service over a TLS WebSocket and turns the
 * service's JSON events into LiveAsrEvent values. LiveAsrSessions maps each session id to a
 * Channel; send_audio, finish and cancel only queue commands there. Each Session runs its own
 * io_context on a detached thread that drains the queue, writes binary audio frames and the
 * finish-task text frame, and reads events. start blocks until the TCP connect, optional CONNECT
 * tunnel, TLS and WebSocket handshakes and the run-task exchange yield "started", a failure, a
 * queued command or the start deadline.
 */
#include "features/voice/live_asr.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/random.hpp"
#include "core/utf8_text.hpp"

namespace mivora::voice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBeijingHost = "dashscope.aliyuncs.com";
constexpr std::string_view kSingaporeHost = "dashscope-intl.aliyuncs.com";

// Commands travel through a Channel as plain ints in push order, so a kCancel queued after audio
// is reached only once that audio was written.
enum CommandKind { kAudio = 0, kFinish = 1, kCancel = 2 };

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

}  // namespace

// Absent optionals become JSON null, so every key is always present in the output object.
json live_asr_event_json(const LiveAsrEvent& e) {
    json out = json::object();
    out["session_id"] = e.session_id;
    out["kind"] = e.kind;
    out["text"] = e.text ? json(*e.text) : json(nullptr);
    out["sentence_end"] = e.sentence_end ? json(*e.sentence_end) : json(nullptr);
    out["message"] = e.message ? json(*e.message) : json(nullptr);
    return out;
}

// Returns a message string when the text is not JSON, std::monostate for anything to ignore, and a
// LiveAsrEvent otherwise. A non-object body, or a missing or non-string header.event, leaves
// `event` empty and is therefore ignored.
ParsedLiveAsrMessage parse_live_asr_event(std::string_view session_id, std::string_view message) {
    json parsed;
    try {
        parsed = json::parse(message);
    } catch (const std::exception& ex) {
        return fmt::format("解析实时语音响应失败: {}", ex.what());
    }
    std::string event;
    const json* header = nullptr;
    if (parsed.is_object())
        if (auto it = parsed.find("header"); it != parsed.end() && it->is_object()) header = &*it;
    if (header)
        if (auto it = header->find("event"); it != header->end() && it->is_string()) event = it->get<std::string>();
    LiveAsrEvent out{std::string(session_id), "", std::nullopt, std::nullopt, std::nullopt};
    if (event == "task-started") {
        out.kind = "started";
        return out;
    }
    if (event == "task-finished") {
        out.kind = "finished";
        return out;
    }
    if (event == "task-failed") {
        out.kind = "error";
        // `header` is non-null here because `event` is only non-empty when a header was found. A
        // missing error_message leaves `message` empty.
        if (auto it = header->find("error_message"); it != header->end() && it->is_string()) out.message = it->get<std::string>();
        return out;
    }
    if (event == "result-generated") {
        json::json_pointer pointer("/payload/output/sentence");
        std::string text;
        bool end = false;
        if (parsed.contains(pointer)) {
            const json& sentence = parsed.at(pointer);
            if (sentence.is_object()) {
                if (auto it = sentence.find("text"); it != sentence.end() && it->is_string()) text = trimmed(it->get<std::string>());
                if (auto it = sentence.find("sentence_end"); it != sentence.end() && it->is_boolean()) end = it->get<bool>();
            }
        }
        // A result whose trimmed text is empty is dropped, even when it marks a sentence end.
        if (text.empty()) return std::monostate{};
        out.kind = "result";
        out.text = std::move(text);
        out.sentence_end = end;
        return out;
    }
    return std::monostate{};
}

// The context block is added only when language_context is non-empty after trimming. The audio
// format is fixed at 16 kHz PCM, with max_sentence_silence 600.
std::string build_run_task(std::string_view task_id, const std::optional<std::string>& language_context) {
    json header = json::object();
    header["action"] = "run-task";
    header["streaming"] = "duplex";
    header["task_id"] = std::string(task_id);
    json input = json::object();
    if (language_context) {
        auto context = trimmed(*language_context);
        if (!context.empty()) {
            json content = json::array({json{{"text", context}, {"type", "input_text"}}});
            input["context"] = json::array({json{{"content", std::move(content)}, {"role", "user"}}});
        }
    }
    json payload = json::object();
    payload["function"] = "recognition";
    payload["input"] = std::move(input);
    payload["model"] = std::string(kLiveAsrModel);
    payload["parameters"] = json{{"format", "pcm"}, {"max_sentence_silence", 600}, {"sample_rate", 16000}};
    payload["task"] = "asr";
    payload["task_group"] = "audio";
    json body = json::object();
    body["header"] = std::move(header);
    body["payload"] = std::move(payload);
    return body.dump();
}

// It must carry the same task id as the run-task frame; its input is an empty object.
std::string build_finish_task(std::string_view task_id) {
    json header = json::object();
    header["action"] = "finish-task";
    header["streaming"] = "duplex";
    header["task_id"] = std::string(task_id);
    json body = json::object();
    body["header"] = std::move(header);
    body["payload"] = json{{"input", json::object()}};
    return body.dump();
}

// Lays 32 hex digits out as 8-4-4-4-12 groups joined by dashes.
std::string make_task_id() {
    auto hex = random_hex128();
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20, 12));
}

// The override maps "HOST:PORT:" onto another host and port. With this endpoint's host and port as
// the prefix, a mapping ending in "localhost:9443" gives connect_host "localhost" and connect_port
// "9443". Because the split is at the last colon, a bracketed IPv6 connect host keeps its own
// colons, and a later matching mapping overrides an earlier one.
std::optional<LiveAsrEndpoint> live_asr_endpoint(std::string_view region) {
    LiveAsrEndpoint endpoint;
    if (region == "beijing")
        endpoint.host = kBeijingHost;
    else if (region == "singapore")
        endpoint.host = kSingaporeHost;
    else
        return std::nullopt;
    // The test override: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" mappings and an extra CA.
    auto redirection = http::outside_override();
    for (const auto& mapping : redirection.connect_to) {
        auto prefix = endpoint.host + ":" + endpoint.port + ":";
        if (!mapping.starts_with(prefix)) continue;
        auto rest = mapping.substr(prefix.size());
        auto colon = rest.rfind(':');
        if (colon == std::string::npos) continue;
        endpoint.connect_host = rest.substr(0, colon);
        endpoint.connect_port = rest.substr(colon + 1);
    }
    // The CA file and the problem text are copied even when no mapping matched.
    endpoint.ca_file = redirection.ca_file;
    endpoint.problem = redirection.problem;
    return endpoint;
}

namespace {

// Example: the entry ".example.com" matches "example.com" and "api.example.com" but not
// "badexample.com", since a longer host must have a dot right before the suffix. The `<=` keeps
// the last entry after the final comma in the loop, and an empty no_proxy matches nothing.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        auto end = no_proxy.find(',', start);
        if (end == std::string_view::npos) end = no_proxy.size();
        auto entry = std::string(trim_unicode_space(no_proxy.substr(start, end - start)));
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '.') entry.erase(0, 1);
        if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                              host[host.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

}  // namespace

Unit apply_live_asr_proxy(LiveAsrEndpoint& endpoint, const std::optional<std::string>& https_proxy,
                          std::string_view no_proxy) {
    if (!https_proxy || trim_unicode_space(*https_proxy).empty() || bypasses_proxy(endpoint.host, no_proxy)) return {};
    std::string address = trimmed(*https_proxy);
    if (!address.starts_with("http://")) return fail("连接实时语音服务失败: 代理地址只支持 http:// 形式");
    address.erase(0, 7);
    if (auto slash = address.find('/'); slash != std::string::npos) address.erase(slash);
    if (auto at = address.rfind('@'); at != std::string::npos) {
        endpoint.proxy_authorization = "Basic " + base64_encode(address.substr(0, at));
        address.erase(0, at + 1);
    }
    auto colon = address.rfind(':');
    // A trailing ']' means the last colon belongs to an IPv6 address, so the port falls back to
    // 80, as it does when there is no colon at all.
    if (colon == std::string::npos || address.back() == ']') {
        endpoint.proxy_host = address;
        endpoint.proxy_port = "80";
    } else {
        endpoint.proxy_host = address.substr(0, colon);
        endpoint.proxy_port = address.substr(colon + 1);
    }
    if (endpoint.proxy_host.starts_with('[') && endpoint.proxy_host.ends_with(']'))
        endpoint.proxy_host = endpoint.proxy_host.substr(1, endpoint.proxy_host.size() - 2);
    if (endpoint.proxy_host.empty()) return fail("连接实时语音服务失败: 代理地址无效");
    return {};
}

// The queue between the commands and one session: unbounded for senders, but the session fails
// once more audio waits than the limit allows.
struct LiveAsrSessions::Channel {
    // Guards every field below except `changed`; LiveAsrSessions::start also waits on `changed`
    // while holding this mutex.
    std::mutex mutex;
    std::deque<std::pair<int, std::vector<std::uint8_t>>> items;
    // The byte total of the audio still queued; drain compares it with max_queued_bytes before
    // each dequeue.
    std::size_t queued_bytes = 0;
    bool closed = false;           // the sending end is gone
    bool receiver_gone = false;    // the session has ended
    // Empty until start succeeds, then it posts drain onto the session's io_context; end clears it
    // again.
    std::function<void()> wake;    // tells the receiver that something changed
    std::condition_variable changed;

    // Returns false once the session has ended. `wake` is copied under the lock but called after
    // release, so the posting it does never runs while the channel mutex is held.
    bool push(int kind, std::vector<std::uint8_t> audio) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) return false;
            queued_bytes += audio.size();
            items.emplace_back(kind, std::move(audio));
            notify = wake;
        }
        changed.notify_all();
        if (notify) notify();
        return true;
    }
    void close() {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            closed = true;
            notify = wake;
        }
        changed.notify_all();
        if (notify) notify();
    }
};

using WsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct LiveAsrSessions::Session : std::enable_shared_from_this<Session> {
    // Weak, so a running session never keeps its LiveAsrSessions alive.
    std::weak_ptr<LiveAsrSessions> registry;
    std::shared_ptr<Channel> channel;
    std::string session_id;
    std::string api_key;
    std::optional<std::string> language_context;
    LiveAsrEndpoint endpoint;
    LiveAsrTimings timings;
    Emit emit;

    // All handlers run on this session's own thread, so the flags below are touched only there,
    // apart from start reading start_done under start_mutex.
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::unique_ptr<WsStream> stream;
    tcp::resolver resolver{io};
    asio::steady_timer finish_timer{io};
    beast::flat_buffer buffer;
    std::string task_id;
    bool started = false;
    bool finishing = false;
    // True while an async_write is outstanding; the stream takes only one write at a time, so
    // drain waits for the completion to call it again.
    bool writing = false;
    bool ended = false;

    // The connect stage's outcome, for `start`.
    std::mutex start_mutex;
    std::condition_variable start_changed;
    std::optional<std::string> start_failure;
    bool start_done = false;

    // Only the first outcome counts and later calls are ignored; start polls start_done, so a late
    // failure after success changes nothing.
    void connect_done(std::optional<std::string> failure) {
        {
            std::lock_guard lock(start_mutex);
            if (start_done) return;
            start_done = true;
            start_failure = std::move(failure);
        }
        start_changed.notify_all();
    }

    // Errors while loading CA paths are ignored, but peer verification stays required, so a bad CA
    // only makes the handshake fail later.
    void begin() {
        beast::error_code ignored;
        if (endpoint.ca_file.empty())
            tls.set_default_verify_paths(ignored);
        else
            tls.load_verify_file(endpoint.ca_file, ignored);
        tls.set_verify_mode(asio::ssl::verify_peer);
        stream = std::make_unique<WsStream>(io, tls);
        auto self = shared_from_this();
        auto host = endpoint.connect_host.empty() ? endpoint.host : endpoint.connect_host;
        auto port = endpoint.connect_port.empty() ? endpoint.port : endpoint.connect_port;
        // Through a tunnel the proxy is resolved and connected instead. `target` keeps the
        // service's address, including any connect override, for the CONNECT line.
        bool tunnel = !endpoint.proxy_host.empty();
        auto target = host + ":" + port;
        resolver.async_resolve(tunnel ? endpoint.proxy_host : host, tunnel ? endpoint.proxy_port : port,
                               [self, tunnel, target](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return self->connect_done(fmt::format("连接实时语音服务失败: {}", ec.message()));
            beast::get_lowest_layer(*self->stream).async_connect(results, [self, tunnel, target](beast::error_code ec, auto) {
                if (ec) return self->connect_done(fmt::format("连接实时语音服务失败: {}", ec.message()));
                if (tunnel) return self->open_tunnel(target);
                self->tls_handshake();
            });
        });
    }

    // CONNECT through the proxy; a 2xx answer leaves the connection to the service.
    beast::http::request<beast::http::empty_body> connect_request;
    std::optional<beast::http::response_parser<beast::http::empty_body>> connect_answer;
    // The request and its parser are members because the async operations use them after this
    // function returns.
    void open_tunnel(const std::string& target) {
        namespace bh = beast::http;
        connect_request = bh::request<bh::empty_body>(bh::verb::connect, target, 11);
        connect_request.set(bh::field::host, target);
        if (!endpoint.proxy_authorization.empty())
            connect_request.set(bh::field::proxy_authorization, endpoint.proxy_authorization);
        auto self = shared_from_this();
        auto& socket = beast::get_lowest_layer(*stream);
        bh::async_write(socket, connect_request, [self](beast::error_code ec, std::size_t) {
            if (ec) return self->connect_done(fmt::format("连接实时语音服务失败: {}", ec.message()));
            self->connect_answer.emplace();
            self->connect_answer->skip(true);  // a CONNECT answer has no body
            bh::async_read_header(beast::get_lowest_layer(*self->stream), self->buffer, *self->connect_answer,
                                  [self](beast::error_code ec, std::size_t) {
                                      if (ec) return self->connect_done(fmt::format("连接实时语音服务失败: {}", ec.message()));
                                      auto status = self->connect_answer->get().result_int();
                                      if (status < 200 || status > 299)
                                          return self->connect_done(
                                              fmt::format("连接实时语音服务失败: 代理拒绝了连接 ({})", status));
                                      // Bytes read past the proxy's header are discarded before
                                      // TLS starts on the same socket.
                                      self->buffer.consume(self->buffer.size());
                                      self->tls_handshake();
                                  });
        });
    }

    // SNI and host-name verification use endpoint.host, never the connect override, so a
    // redirected connection must still present a certificate for the real name.
    void tls_handshake() {
        auto self = shared_from_this();
        auto& tls_stream = stream->next_layer();
        if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str()))
            return connect_done("连接实时语音服务失败: 无法设置 TLS 服务器名称");
        tls_stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
        tls_stream.async_handshake(asio::ssl::stream_base::client, [self](beast::error_code ec) {
            if (ec) return self->connect_done(fmt::format("连接实时语音服务失败: {}", ec.message()));
            self->stream->set_option(ws::stream_base::decorator([key = self->api_key](ws::request_type& request) {
                request.set("authorization", "Bearer " + key);
                request.set("user-agent", "Mivora/1.0");
            }));
            self->stream->async_handshake(self->endpoint.host, self->endpoint.path, [self](beast::error_code ec) {
                if (ec) return self->connect_done(fmt::format("连接实时语音服务失败: {}", ec.message()));
                // The task id is made per connection and reused by the finish-task frame. The
                // run-task text is held by the handler until its write completes.
                self->task_id = make_task_id();
                self->stream->text(true);
                auto run_task = std::make_shared<std::string>(build_run_task(self->task_id, self->language_context));
                self->stream->async_write(asio::buffer(*run_task), [self, run_task](beast::error_code ec, std::size_t) {
                    if (ec) return self->connect_done(fmt::format("启动实时语音任务失败: {}", ec.message()));
                    self->read_next();
                });
            });
        });
    }

    // At most one read is outstanding: each on_read path ends in exactly one read_next, or in
    // none.
    void read_next() {
        auto self = shared_from_this();
        stream->async_read(buffer, [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ended) return;
        // Before "started", errors and closes fail the start through connect_done; afterwards they
        // become an emitted error event and end the session.
        if (!started) {
            if (ec == ws::error::closed || ec == asio::error::eof)
                return connect_done("实时语音服务在任务启动前关闭了连接");
            if (ec) return connect_done(fmt::format("读取实时语音响应失败: {}", ec.message()));
        } else {
            if (ec == ws::error::closed || ec == asio::error::eof)
                return end_with_error("实时语音服务关闭了连接");
            if (ec) return end_with_error(fmt::format("实时语音连接错误: {}", ec.message()));
        }
        bool text = stream->got_text();
        std::string message = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // Binary frames are skipped. Before the start, events other than "started" or "error" are
        // also skipped and reading goes on.
        if (text) {
            auto parsed = parse_live_asr_event(session_id, message);
            if (auto* failure = std::get_if<std::string>(&parsed)) {
                if (!started) return connect_done(*failure);
                return end_with_error(*failure);
            }
            if (auto* event = std::get_if<LiveAsrEvent>(&parsed)) {
                if (!started) {
                    if (event->kind == "started") {
                        started = true;
                        connect_done(std::nullopt);
                        // Reading continues here and the function returns, so the read_next at the
                        // end does not post a second read.
                        read_next();
                        return;
                    }
                    if (event->kind == "error") return connect_done(event->message.value_or("实时语音任务启动失败"));
                } else {
                    emit(*event);
                    if (event->kind == "finished" || event->kind == "error") return end();
                }
            }
        }
        read_next();
    }

    // Runs on the session's thread whenever the queue changes.
    void drain() {
        if (ended || !started || writing) return;
        std::pair<int, std::vector<std::uint8_t>> item;
        {
            std::lock_guard lock(channel->mutex);
            // The backlog check comes before dequeuing: over the limit, the whole queue is dropped
            // and the session ends with an error, posted rather than run inline.
            if (channel->queued_bytes > timings.max_queued_bytes) {
                channel->items.clear();
                channel->queued_bytes = 0;
                asio::post(io, [self = shared_from_this()] {
                    self->end_with_error("实时语音数据积压过多，会话已停止");
                });
                return;
            }
            if (channel->items.empty()) {
                // A closed channel ends the session only after everything queued before the close
                // was written.
                if (channel->closed) asio::post(io, [self = shared_from_this()] { self->end(); });
                return;
            }
            item = std::move(channel->items.front());
            channel->items.pop_front();
            channel->queued_bytes -= item.second.size();
        }
        if (item.first == kCancel) return end();
        if (item.first == kAudio) {
            // Once finishing, further audio and any second finish are dropped unsent.
            if (finishing) return drain();
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(item.second));
            write(false, asio::buffer(*bytes), bytes);
            return;
        }
        if (finishing) return drain();
        finishing = true;
        auto finish = std::make_shared<std::string>(build_finish_task(task_id));
        write(true, asio::buffer(*finish), finish);
        // If "finished" has not arrived within finish_limit, the session ends with an error; end
        // cancels the timer, whose aborted wait then does nothing.
        finish_timer.expires_after(timings.finish_limit);
        finish_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->end_with_error("实时语音识别结束超时");
        });
    }

    // `keep` holds the bytes alive until the write completes, because asio does not copy the
    // buffer.
    template <class Keep>
    void write(bool text, asio::const_buffer data, Keep keep) {
        writing = true;
        stream->text(text);
        stream->async_write(data, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
            self->writing = false;
            if (self->ended) return;
            if (ec) return self->end_with_error(fmt::format("发送实时语音数据失败: {}", ec.message()));
            self->drain();
        });
    }

    // Emits at most one error: once ended, both this and end do nothing.
    void end_with_error(std::string message) {
        if (ended) return;
        emit(LiveAsrEvent{session_id, "error", std::nullopt, std::nullopt, std::move(message)});
        end();
    }

    // The registry entry goes first, then receiver_gone makes later pushes fail and the cleared
    // wake stops further drain posts. The close frame's handler closes the socket, and the
    // two-second guard closes it anyway, so the io_context runs out of work no later than that.
    void end() {
        if (ended) return;
        ended = true;
        if (auto owner = registry.lock()) owner->remove_if_owned(session_id, channel);
        {
            std::lock_guard lock(channel->mutex);
            channel->receiver_gone = true;
            channel->wake = nullptr;
            channel->items.clear();
        }
        finish_timer.cancel();
        // A close frame without a code; whatever happens to it, the connection goes.
        stream->async_close(ws::close_reason{}, [self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(*self->stream).socket().close(ignored);
        });
        auto self = shared_from_this();
        auto guard = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(2));
        guard->async_wait([self, guard](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(*self->stream).socket().close(ignored);
        });
    }

    // Drops the connection without a close frame (a start that is abandoned).
    // When the session's thread has already stopped, its own last step closes the connection.
    void abandon() {
        asio::post(io, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->ended = true;
            beast::error_code ignored;
            self->resolver.cancel();
            beast::get_lowest_layer(*self->stream).socket().close(ignored);
        });
    }

    // The session's thread: runs until no work is left, then drops the connection.
    void run() {
        io.run();
        ended = true;
        beast::error_code ignored;
        beast::get_lowest_layer(*stream).socket().close(ignored);
    }
};

// A null endpoint_for falls back to live_asr_endpoint; the hook lets tests supply endpoints.
LiveAsrSessions::LiveAsrSessions(LiveAsrTimings timings,
                                 std::function<std::optional<LiveAsrEndpoint>(std::string_view)> endpoint_for)
    : timings_(timings), endpoint_for_(std::move(endpoint_for)) {
    if (!endpoint_for_) endpoint_for_ = [](std::string_view region) { return live_asr_endpoint(region); };
}

LiveAsrSessions::~LiveAsrSessions() = default;

bool LiveAsrSessions::contains(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(session_id);
}

// The channel comparison keeps an ending session from removing a newer session that reuses its id.
// The moved-out pointer is released only after the lock is dropped.
void LiveAsrSessions::remove_if_owned(const std::string& session_id, const std::shared_ptr<Channel>& owner) {
    std::shared_ptr<Channel> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session_id);
        if (it == entries_.end() || it->second != owner) return;
        removed = std::move(it->second);
        entries_.erase(it);
    }
}

// Checks run before any connection: the id, key, model, region, override problem and proxy.
// Control characters in the key are refused because it goes into a request header. A duplicate id
// is refused under the lock, and the entry is registered before connecting, so cancel or any other
// command during the start reaches the channel.
Unit LiveAsrSessions::start(const std::string& session_id, std::string_view api_key, std::string_view model,
                                    std::string_view region, const std::optional<std::string>& language_context,
                                    Emit emit, const std::function<Result<ResolvedNetworkProxy>()>& resolve_proxy) {
    if (trim_unicode_space(session_id).empty()) return fail("实时语音会话 ID 不能为空");
    auto key = trimmed(api_key);
    if (key.empty()) return fail("请先在设置中配置语音识别 API Key");
    if (trim_unicode_space(model) != kLiveAsrModel) return fail("当前模型不支持实时转写");
    if (region != "beijing" && region != "singapore") return fail("实时转写目前仅支持北京或新加坡地域");
    auto endpoint = endpoint_for_(region);
    if (!endpoint) return fail("实时转写目前仅支持北京或新加坡地域");
    // A broken test override never lets a session reach the real service.
    if (!endpoint->problem.empty()) return fail("连接实时语音服务失败: " + endpoint->problem);
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f) return fail("设置实时语音鉴权失败: 鉴权值含有控制字符");
    if (resolve_proxy) {
        auto proxy = resolve_proxy();
        if (!proxy) return fail(proxy.error());
        if (auto tunnel = apply_live_asr_proxy(*endpoint, proxy->https_proxy, proxy->no_proxy); !tunnel)
            return fail(tunnel.error());
    }

    auto session = std::make_shared<Session>();
    session->registry = weak_from_this();
    session->channel = std::make_shared<Channel>();
    session->session_id = session_id;
    session->api_key = key;
    session->language_context = language_context;
    session->endpoint = *endpoint;
    session->timings = timings_;
    session->emit = [emit = std::move(emit)](const LiveAsrEvent& event) {
        if (emit) emit(event);
    };
    {
        std::lock_guard lock(mutex_);
        if (entries_.contains(session_id)) return fail("实时语音会话已存在");
        entries_.emplace(session_id, session->channel);
    }
    auto channel = session->channel;
    // Removes only this start's own entry (cancel may already have erased it) and drops the
    // connection.
    auto forget = [&](std::string text) -> Unit {
        remove_if_owned(session_id, channel);
        session->abandon();
        return fail(std::move(text));
    };

    session->begin();
    std::thread([session] { session->run(); }).detach();

    // Every 20 ms, or sooner when a push notifies `changed`, it checks in this order: any queued
    // command or a close, then the connect outcome, then the deadline. Any audio, finish or cancel
    // arriving during the start therefore abandons it, so callers must wait for start to return
    // before sending.
    auto deadline = std::chrono::steady_clock::now() + timings_.start_limit;
    bool arrived = false;
    bool connected = false;
    std::optional<std::string> failure;
    for (;;) {
        {
            std::lock_guard lock(channel->mutex);
            arrived = !channel->items.empty() || channel->closed;
        }
        if (arrived) return forget("实时语音启动已取消");
        {
            std::unique_lock lock(session->start_mutex);
            if (session->start_done) {
                connected = !session->start_failure;
                failure = session->start_failure;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return forget("实时语音服务启动超时，请检查网络后重试");
        std::unique_lock lock(channel->mutex);
        channel->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!connected) return forget(failure.value_or("实时语音任务启动失败"));
    {
        // The final check and the installing of `wake` share one lock, so a command pushed after
        // the check always finds `wake` set and triggers drain.
        std::lock_guard lock(channel->mutex);
        if (!channel->items.empty() || channel->closed) {
            // A command reached the queue after all: the start is cancelled.
        } else {
            // Weak pointers keep a queued command from extending the life of a session that has
            // already ended.
            channel->wake = [weak = std::weak_ptr<Session>(session)] {
                if (auto s = weak.lock())
                    asio::post(s->io, [weak] {
                        if (auto held = weak.lock()) held->drain();
                    });
            };
            return {};
        }
    }
    return forget("实时语音启动已取消");
}

// The registry lock is held across the channel push, so a push cannot interleave with cancel
// erasing the entry.
Unit LiveAsrSessions::push(const std::string& session_id, int kind, std::vector<std::uint8_t> audio) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return fail("实时语音会话未启动");
    if (!it->second->push(kind, std::move(audio))) return fail("实时语音会话已关闭");
    return {};
}

Unit LiveAsrSessions::send_audio(const std::string& session_id, std::vector<std::uint8_t> audio) {
    // Empty audio succeeds without looking the session up, even for an unknown id.
    if (audio.empty()) return {};
    return push(session_id, kAudio, std::move(audio));
}

Unit LiveAsrSessions::finish(const std::string& session_id) { return push(session_id, kFinish, {}); }

// An unknown id is ignored. The entry is erased first, so later commands fail as not started. The
// queued kCancel is dropped silently when the session has already ended, and otherwise ends the
// session once drain reaches it.
void LiveAsrSessions::cancel(const std::string& session_id) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session_id);
        if (it == entries_.end()) return;
        channel = std::move(it->second);
        entries_.erase(it);
        (void)channel->push(kCancel, {});
    }
}

}  // namespace mivora::voice
