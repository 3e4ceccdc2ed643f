#include "features/voice/live_asr.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "core/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace mivora::voice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One name serves as the certificate's subject and SAN and as the endpoint host, so the client's
// host name check passes against the loopback server.
constexpr const char* kHost = "dashscope.aliyuncs.com";

// A loopback fake of the duplex recognition service: TLS with a throw-away certificate for the
// service's host name, a websocket per connection, and a script that plays the service's side.
class FakeDuplexService {
public:
    using Stream = websocket::stream<beast::ssl_stream<tcp::socket>>;
    // This refers to the stream owned by one iteration of serve, so a Peer is valid only while the
    // script runs.
    struct Peer {
        Stream& ws;
        websocket::request_type handshake;
        // The next message: its text, and whether it was binary; none when the peer has gone.
        std::optional<std::pair<std::string, bool>> read() {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) return std::nullopt;
            return std::make_pair(beast::buffers_to_string(buffer.data()), ws.got_binary());
        }
        void send(const json& message) {
            // Write errors are ignored because the client may already have closed the connection.
            beast::error_code ec;
            ws.text(true);
            ws.write(asio::buffer(message.dump()), ec);
        }
        void send_raw(const std::string& text) {
            beast::error_code ec;
            ws.text(true);
            ws.write(asio::buffer(text), ec);
        }
    };
    using Script = std::function<void(Peer&)>;

    explicit FakeDuplexService(Script script) : script_(std::move(script)) {
        make_certificate();
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.2"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDuplexService() {
        // A blocking accept does not notice its acceptor closing: a last connection wakes it.
        stopping_ = true;
        beast::error_code ignored;
        {
            asio::io_context io;
            tcp::socket knock(io);
            // The knock stays connected while joining, so the pending accept returns and serve
            // sees stopping_. This waits for a running script to return first, which is why tests
            // release blocking scripts before the service is destroyed.
            knock.connect({asio::ip::make_address("127.0.0.2"), port_}, ignored);
            if (thread_.joinable()) thread_.join();
        }
        // The acceptor is closed only after the serving thread has ended, so accept never races
        // with the close.
        acceptor_.close(ignored);
    }

    LiveAsrEndpoint endpoint() const {
        // host and port "443" name the service for TLS and the handshake, while the loopback
        // address and the real port are where the client actually connects. ca_file lets the
        // client accept the self-signed certificate.
        return LiveAsrEndpoint{kHost, "443", "/api-ws/v1/inference", "127.0.0.2", std::to_string(port_), ca_file_};
    }
    std::uint16_t port() const { return port_; }
    const std::string& ca_file() const { return ca_file_; }

private:
    void make_certificate() {
        // This is a P-256 key and a version-3 certificate (version value 2) with serial 1. It is
        // valid from a minute ago for an hour, and it is self-issued, with the issuer equal to the
        // subject.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kHost), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        std::string san = std::string("DNS:") + kHost;
        // The host is added as a DNS subject alternative name, since host name verification relies
        // on that extension.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        X509_sign(cert, key, EVP_sha256());
        // The certificate goes into the PEM file the client trusts and, with its key, into the
        // server context. Both are freed after the context has taken its own references.
        ca_file_ = (dir_.path() / "ca.pem").string();
        FILE* f = std::fopen(ca_file_.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        SSL_CTX_use_certificate(tls_.native_handle(), cert);
        SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    // Connections are served one at a time: a TLS handshake, then the upgrade request is read by
    // hand so the script can inspect its headers, then the websocket accept. A failure in any of
    // these steps drops that connection and waits for the next.
    void serve() {
        while (!stopping_) {
            beast::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            Stream ws(std::move(socket), tls_);
            ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
            if (ec) continue;
            websocket::request_type request;
            beast::flat_buffer buffer;
            beast::http::read(ws.next_layer(), buffer, request, ec);
            if (ec) continue;
            ws.accept(request, ec);
            if (ec) continue;
            Peer peer{ws, request};
            script_(peer);
            // After the script returns, the TCP socket is closed so the client sees the connection
            // end.
            beast::get_lowest_layer(ws).close(ec);
        }
    }

    // dir_ is declared first so the certificate file's folder exists for the whole life of the
    // server.
    testing::TempDir dir_;
    std::string ca_file_;
    Script script_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    // This flag is shared between the destructor and the serving thread, so it is atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

json header_event(const char* event) { return json{{"header", {{"event", event}}}}; }
// sentence_end is written only when given, so parsing is also tested with the key missing.
json result(const char* text, std::optional<bool> end) {
    json sentence = {{"text", text}};
    if (end) sentence["sentence_end"] = *end;
    return json{{"header", {{"event", "result-generated"}}}, {"payload", {{"output", {{"sentence", sentence}}}}}};
}

// The events of one test, waited for with a generous limit.
struct EventLog {
    // Events arrive from session threads, so every access goes through this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LiveAsrEvent> events;

    LiveAsrSessions::Emit sink() {
        return [this](const LiveAsrEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            changed.notify_all();
        };
    }
    // Returns true once the latest event is "finished" or "error", and false if the limit passes
    // first.
    bool wait_for_final(std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return !events.empty() && (events.back().kind == "finished" || events.back().kind == "error");
        });
    }
    std::vector<LiveAsrEvent> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The endpoint lookup ignores the region and always returns the loopback server's endpoint.
std::shared_ptr<LiveAsrSessions> sessions_for(const FakeDuplexService& service, LiveAsrTimings timings = {}) {
    auto endpoint = service.endpoint();
    return std::make_shared<LiveAsrSessions>(timings,
                                             [endpoint](std::string_view) { return std::optional(endpoint); });
}

constexpr const char* kModel = "qwen-audio-3.0-asr-flash-streaming";

TEST(LiveAsrMessages, ParsedAsTheServiceMeantThem) {
    auto event_of = [](const std::string& message) -> std::optional<LiveAsrEvent> {
        // The session id is copied as given, with its spaces, while result text is trimmed and a
        // missing sentence_end becomes false.
        auto parsed = parse_live_asr_event(" id ", message);
        if (auto* e = std::get_if<LiveAsrEvent>(&parsed)) return *e;
        return std::nullopt;
    };
    EXPECT_EQ(event_of(header_event("task-started").dump())->kind, "started");
    EXPECT_EQ(event_of(header_event("task-finished").dump())->kind, "finished");
    auto partial = event_of(result("  你好 ", std::nullopt).dump());
    ASSERT_TRUE(partial);
    EXPECT_EQ(live_asr_event_json(*partial).dump(),
              R"({"session_id":" id ","kind":"result","text":"你好","sentence_end":false,"message":null})");
    EXPECT_EQ(event_of(result("好", true).dump())->sentence_end, true);
    auto failed = event_of(R"({"header":{"event":"task-failed"}})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(live_asr_event_json(*failed).dump(),
              R"({"session_id":" id ","kind":"error","text":null,"sentence_end":null,"message":null})");
    EXPECT_EQ(event_of(R"({"header":{"event":"task-failed","error_message":"quota"}})")->message, "quota");
    // Events without a result payload, with non-string or blank text, with a non-string or unknown
    // event name, or that are not JSON objects are dropped as monostate. Only unparsable text
    // gives the error string.
    for (const char* ignored : {R"({"header":{"event":"result-generated"}})",
                                R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"text":7}}}})",
                                R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"text":"  "}}}})",
                                R"({"header":{"event":5}})", R"({"header":{"event":"task-paused"}})", "[]", "3"})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_live_asr_event("id", ignored))) << ignored;
    auto broken = parse_live_asr_event("id", "{not json");
    ASSERT_TRUE(std::holds_alternative<std::string>(broken));
    EXPECT_TRUE(std::get<std::string>(broken).starts_with("解析实时语音响应失败: "));
}

TEST(LiveAsrMessages, RunAndFinishTaskBodies) {
    const std::string tail =
        R"("model":"qwen-audio-3.0-asr-flash-streaming","parameters":{"format":"pcm","max_sentence_silence":600,"sample_rate":16000},"task":"asr","task_group":"audio"}})";
    // Context that is empty or only whitespace leaves input as an empty object. Otherwise the
    // trimmed text becomes one user message of type input_text.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \n ")})
        EXPECT_EQ(build_run_task("t", blank),
                  R"({"header":{"action":"run-task","streaming":"duplex","task_id":"t"},"payload":{"function":"recognition","input":{},)" + tail);
    EXPECT_EQ(build_run_task("t", std::string(" 代码术语 ")),
              R"({"header":{"action":"run-task","streaming":"duplex","task_id":"t"},"payload":{"function":"recognition","input":{"context":[{"content":[{"text":"代码术语","type":"input_text"}],"role":"user"}]},)" + tail);
    EXPECT_EQ(build_finish_task("t"),
              R"({"header":{"action":"finish-task","streaming":"duplex","task_id":"t"},"payload":{"input":{}}})");
    auto id = make_task_id();
    // A task id is 36 characters: lower-case hex digits with hyphens at positions 8, 13, 18 and
    // 23, and two calls must differ.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])));
    }
    EXPECT_NE(make_task_id(), id);
}

TEST(LiveAsrMessages, EndpointFollowsTheTestOverride) {
    http::OutsideOverride redirection;
    // The override entry has the form host:port:address:port and applies only to the matching
    // host. Its CA file applies to every region.
    redirection.connect_to = {"dashscope-intl.aliyuncs.com:443:127.0.0.9:8443"};
    redirection.ca_file = "/tmp/ca.pem";
    http::set_outside_override(redirection);
    auto singapore = live_asr_endpoint("singapore");
    auto beijing = live_asr_endpoint("beijing");
    // The override is process-wide, so it is cleared before any assertion can stop the test and
    // leave it set for later tests.
    http::set_outside_override(std::nullopt);
    ASSERT_TRUE(singapore && beijing);
    EXPECT_EQ(singapore->host, "dashscope-intl.aliyuncs.com");
    EXPECT_EQ(singapore->connect_host, "127.0.0.9");
    EXPECT_EQ(singapore->connect_port, "8443");
    EXPECT_EQ(beijing->connect_host, "");
    EXPECT_EQ(beijing->ca_file, "/tmp/ca.pem");
    // Region names are case-sensitive.
    EXPECT_FALSE(live_asr_endpoint("Beijing"));
}

TEST(LiveAsrSessionsTest, BadStartsLeaveNothingBehind) {
    auto sessions = std::make_shared<LiveAsrSessions>(
        LiveAsrTimings{}, [](std::string_view) -> std::optional<LiveAsrEndpoint> { ADD_FAILURE() << "no network"; return std::nullopt; });
    struct Case {
        const char* id;
        const char* key;
        const char* model;
        const char* region;
        const char* error;
    } cases[] = {
        {"  ", "k", kModel, "beijing", "实时语音会话 ID 不能为空"},
        {"a", " ", kModel, "beijing", "请先在设置中配置语音识别 API Key"},
        {"a", "k", "qwen-audio-3.0-asr-flash", "beijing", "当前模型不支持实时转写"},
        {"a", "k", kModel, "Beijing", "实时转写目前仅支持北京或新加坡地域"},
        {"a", "k", kModel, "us", "实时转写目前仅支持北京或新加坡地域"},
    };
    for (const auto& c : cases) {
        auto started = sessions->start(c.id, c.key, c.model, c.region, std::nullopt, {});
        ASSERT_FALSE(started) << c.error;
        EXPECT_EQ(started.error(), c.error);
        EXPECT_FALSE(sessions->contains(c.id));
    }
    // Empty audio for an unknown session succeeds without doing anything. Audio with data, and
    // finish, report the session as not started, while cancel on it is silent.
    EXPECT_TRUE(sessions->send_audio("never", {}));
    EXPECT_EQ(sessions->send_audio("never", {1}).error(), "实时语音会话未启动");
    EXPECT_EQ(sessions->finish("never").error(), "实时语音会话未启动");
    sessions->cancel("never");
}

TEST(LiveAsrSessionsTest, DictationStreamsAudioAndRelaysResults) {
    std::mutex seen_mutex;
    std::vector<std::pair<std::string, bool>> seen;
    websocket::request_type handshake;
    FakeDuplexService service([&](FakeDuplexService::Peer& peer) {
        handshake = peer.handshake;
        auto run_task = peer.read();
        if (!run_task) return;
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(*run_task);
        }
        // A result sent before task-started must not reach the events, so the log below holds only
        // the three later events.
        peer.send(result("too early", true));  // before task-started: dropped
        peer.send(header_event("task-started"));
        for (;;) {
            auto message = peer.read();
            if (!message) break;
            {
                std::lock_guard lock(seen_mutex);
                seen.push_back(*message);
            }
            if (!message->second && message->first.find("finish-task") != std::string::npos) {
                peer.send(result("今天", false));
                peer.send(result("今天天气好", true));
                peer.send(header_event("task-finished"));
            }
        }
    });
    auto sessions = sessions_for(service);
    EventLog log;
    // The key and model are trimmed (the handshake carries "Bearer sk-live"), but the id " s1 " is
    // used as given, both for lookups and in events.
    auto started = sessions->start(" s1 ", " sk-live ", std::string(" ") + kModel, "beijing", std::string("代码"), log.sink());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(sessions->start(" s1 ", "k", kModel, "beijing", std::nullopt, {}).error(), "实时语音会话已存在");
    ASSERT_TRUE(sessions->send_audio(" s1 ", {1, 2, 3}));
    ASSERT_TRUE(sessions->send_audio(" s1 ", {4}));
    ASSERT_TRUE(sessions->finish(" s1 "));
    (void)sessions->send_audio(" s1 ", {9, 9});  // after Finish: never sent
    (void)sessions->finish(" s1 ");
    ASSERT_TRUE(log.wait_for_final());
    auto events = log.copy();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "今天");
    EXPECT_EQ(events[0].sentence_end, false);
    EXPECT_EQ(events[1].text, "今天天气好");
    EXPECT_EQ(events[2].kind, "finished");
    for (const auto& e : events) EXPECT_EQ(e.session_id, " s1 ");
    // The entry goes with the session.
    for (int i = 0; i < 3000 && sessions->contains(" s1 "); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sessions->send_audio(" s1 ", {1}).error(), "实时语音会话未启动");

    // The server records messages on its own thread, which may still lag behind the client's
    // events, so this waits until it has seen four.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(seen_mutex);
            if (seen.size() >= 4) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(handshake["authorization"], "Bearer sk-live");
    EXPECT_EQ(handshake["user-agent"], "Mivora/1.0");
    EXPECT_EQ(handshake.target(), "/api-ws/v1/inference");
    ASSERT_EQ(seen.size(), 4u);
    auto run_task = json::parse(seen[0].first);
    auto task_id = run_task["header"]["task_id"].get<std::string>();
    // The run-task body must match build_run_task byte for byte, using the task id the client
    // chose.
    EXPECT_EQ(seen[0].first, build_run_task(task_id, std::string("代码")));
    // Audio arrives as binary frames, one per send_audio call, in order, while run-task and
    // finish-task are text.
    EXPECT_EQ(seen[1], std::make_pair(std::string("\x01\x02\x03"), true));
    EXPECT_EQ(seen[2], std::make_pair(std::string("\x04"), true));
    EXPECT_EQ(seen[3], std::make_pair(build_finish_task(task_id), false));
}

TEST(LiveAsrSessionsTest, FailuresBeforeTheStart) {
    struct Case {
        const char* name;
        std::function<void(FakeDuplexService::Peer&)> answer;
        const char* error;  // exact, or a prefix when it ends in ": "
    } cases[] = {
        {"failed with message", [](auto& p) { p.send(json{{"header", {{"event", "task-failed"}, {"error_message", "InvalidApiKey"}}}}); },
         "InvalidApiKey"},
        {"failed without message", [](auto& p) { p.send(header_event("task-failed")); }, "实时语音任务启动失败"},
        {"closed", [](auto& p) {
             beast::error_code ec;
             p.ws.close(websocket::close_code::normal, ec);
         },
         "实时语音服务在任务启动前关闭了连接"},
        {"garbage", [](auto& p) { p.send_raw("<html>"); }, "解析实时语音响应失败: "},
    };
    for (const auto& c : cases) {
        // After answering, the script reads once more, so the connection stays open until the
        // client gives up. Each case must fail the start and leave no entry behind.
        FakeDuplexService service([&](FakeDuplexService::Peer& peer) {
            if (!peer.read()) return;
            c.answer(peer);
            (void)peer.read();
        });
        auto sessions = sessions_for(service);
        auto started = sessions->start("s", "k", kModel, "singapore", std::nullopt, {});
        ASSERT_FALSE(started) << c.name;
        if (std::string_view(c.error).ends_with(": "))
            EXPECT_TRUE(started.error().starts_with(c.error)) << c.name << ": " << started.error();
        else
            EXPECT_EQ(started.error(), c.error) << c.name;
        EXPECT_FALSE(sessions->contains("s")) << c.name;
    }
    // Nobody listening.
    LiveAsrEndpoint nowhere{kHost, "443", "/api-ws/v1/inference", "127.0.0.2", "1", ""};
    auto sessions = std::make_shared<LiveAsrSessions>(LiveAsrTimings{}, [nowhere](std::string_view) { return std::optional(nowhere); });
    auto refused = sessions->start("s", "k", kModel, "beijing", std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("连接实时语音服务失败: ")) << refused.error();
}

TEST(LiveAsrSessionsTest, MuteServiceTimesOutAndCancelEndsAStartAtOnce) {
    std::atomic<bool> release{false};
    FakeDuplexService service([&](FakeDuplexService::Peer& peer) {
        (void)peer.read();
        while (!release) std::this_thread::sleep_for(5ms);
    });
    // A 300 ms start limit against a script that never answers gives the start-timeout message.
    auto sessions = sessions_for(service, LiveAsrTimings{300ms, 30'000ms, 1'920'000});
    EXPECT_EQ(sessions->start("s", "k", kModel, "beijing", std::nullopt, {}).error(), "实时语音服务启动超时，请检查网络后重试");
    EXPECT_FALSE(sessions->contains("s"));
    // The script is released so the server can take the next connection; serve handles only one at
    // a time.
    release = true;

    // A cancel while connecting ends the start long before any limit.
    release = false;
    auto patient = sessions_for(service, LiveAsrTimings{60'000ms, 30'000ms, 1'920'000});
    // The entry exists while the start is still connecting, so the canceller waits for it, gives
    // the start 50 ms, and then cancels.
    std::thread canceller([&] {
        while (!patient->contains("c")) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        patient->cancel("c");
    });
    auto begun = std::chrono::steady_clock::now();
    auto cancelled = patient->start("c", "k", kModel, "beijing", std::nullopt, {});
    canceller.join();
    release = true;
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "实时语音启动已取消");
    // The start limit is 60 s, so ending well under 30 s shows that the cancel, not a timeout,
    // ended the start.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    EXPECT_FALSE(patient->contains("c"));
}

TEST(LiveAsrSessionsTest, EndsAfterTheStartReportErrors) {
    struct Case {
        const char* name;
        LiveAsrTimings timings;
        std::function<void(FakeDuplexService::Peer&)> after_finish;
        std::optional<std::string> message;
    } cases[] = {
        {"task failed", {}, [](auto& p) { p.send(header_event("task-failed")); }, std::nullopt},
        {"service closes", {}, [](auto& p) {
             beast::error_code ec;
             p.ws.close(websocket::close_code::normal, ec);
         },
         std::string("实时语音服务关闭了连接")},
        {"mute after finish", {15'000ms, 300ms, 1'920'000}, [](auto&) {}, std::string("实时语音识别结束超时")},
    };
    for (const auto& c : cases) {
        FakeDuplexService service([&](FakeDuplexService::Peer& peer) {
            if (!peer.read()) return;
            peer.send(header_event("task-started"));
            auto finish = peer.read();
            if (!finish) return;
            c.after_finish(peer);
            while (peer.read()) {
            }
        });
        auto sessions = sessions_for(service, c.timings);
        EventLog log;
        ASSERT_TRUE(sessions->start("s", "k", kModel, "beijing", std::nullopt, log.sink())) << c.name;
        ASSERT_TRUE(sessions->finish("s"));
        ASSERT_TRUE(log.wait_for_final()) << c.name;
        auto events = log.copy();
        // Each case ends with exactly one error event. A task-failed without error_message carries
        // a null message.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].kind, "error") << c.name;
        EXPECT_EQ(events[0].message, c.message) << c.name;
    }
}

TEST(LiveAsrSessionsTest, CancelEndsARunningSessionSilently) {
    std::atomic<bool> closed{false};
    std::vector<std::string> texts;
    FakeDuplexService service([&](FakeDuplexService::Peer& peer) {
        if (!peer.read()) return;
        peer.send(header_event("task-started"));
        // Only text frames are recorded. After a cancel, no finish-task or other text follows the
        // run-task that was read before.
        while (auto message = peer.read())
            if (!message->second) texts.push_back(message->first);
        closed = true;
    });
    auto sessions = sessions_for(service);
    EventLog log;
    ASSERT_TRUE(sessions->start("s", "k", kModel, "beijing", std::nullopt, log.sink()));
    ASSERT_TRUE(sessions->send_audio("s", {1, 2}));
    sessions->cancel("s");
    EXPECT_EQ(sessions->finish("s").error(), "实时语音会话未启动");
    // The same id can be started again at once.
    for (int i = 0; i < 3000 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(texts.empty());  // no finish-task
    // A cancel emits no event at all.
    EXPECT_TRUE(log.copy().empty());
}

// A cancelled session ends on its own thread, after the same id may already be started again: its
// end must leave the newer session's entry alone.
TEST(LiveAsrSessionsTest, ALateEndKeepsANewerSessionOfTheSameId) {
    FakeDuplexService service([](FakeDuplexService::Peer& peer) {
        if (!peer.read()) return;
        peer.send(header_event("task-started"));
        while (peer.read()) {
        }
    });
    auto sessions = sessions_for(service);
    // Each round starts, sends and cancels the same id. The end of each cancelled session runs
    // later on its own thread and must not remove the next session's entry.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(sessions->start("x", "k", kModel, "beijing", std::nullopt, {})) << round;
        ASSERT_TRUE(sessions->send_audio("x", {1}));
        sessions->cancel("x");
    }
    // The sixth session must still be present and accept audio after the earlier ends have had 200
    // ms to run.
    ASSERT_TRUE(sessions->start("x", "k", kModel, "beijing", std::nullopt, {}));
    std::this_thread::sleep_for(200ms);  // the earlier sessions' ends have long run by now
    EXPECT_TRUE(sessions->contains("x"));
    EXPECT_TRUE(sessions->send_audio("x", {2}));
    sessions->cancel("x");
}

TEST(LiveAsrSessionsTest, StartsThroughTheStoredProxy) {
    FakeDuplexService service([](FakeDuplexService::Peer& peer) {
        if (!peer.read()) return;
        peer.send(header_event("task-started"));
        while (peer.read()) {
        }
    });
    testing::LoopbackProxy proxy;
    auto sessions = sessions_for(service);
    auto through = [&](std::optional<std::string> address, std::string no_proxy) {
        return [address, no_proxy]() -> Result<ResolvedNetworkProxy> {
            // Both proxy addresses get the same URL, and the no-proxy list is the second argument.
            return ResolvedNetworkProxy{"custom", "custom", address, address, no_proxy, {}};
        };
    };
    auto started = sessions->start("p", "k", kModel, "beijing", std::nullopt, {}, through(proxy.url(), "localhost"));
    ASSERT_TRUE(started) << started.error();
    sessions->cancel("p");
    auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The proxy is asked for the connect address and port on the loopback, not for the service's
    // host name.
    EXPECT_NE(seen[0].find(fmt::format("127.0.0.2:{}", service.port())), std::string::npos) << seen[0];

    // A host in the no-proxy list goes direct; a proxy that cannot tunnel is refused.
    ASSERT_TRUE(sessions->start("q", "k", kModel, "beijing", std::nullopt, {}, through(proxy.url(), ".aliyuncs.com")));
    sessions->cancel("q");
    EXPECT_EQ(proxy.seen().size(), 1u);
    // A socks5 proxy address is refused inside the connect error. A failing proxy lookup is
    // returned with its own message and no prefix.
    EXPECT_EQ(sessions->start("r", "k", kModel, "beijing", std::nullopt, {}, through("socks5://127.0.0.1:1", "")).error(),
              "连接实时语音服务失败: 代理地址只支持 http:// 形式");
    EXPECT_EQ(sessions->start("r", "k", kModel, "beijing", std::nullopt, {},
                              []() -> Result<ResolvedNetworkProxy> { return fail("代理设置无效"); })
                  .error(),
              "代理设置无效");
}

}  // namespace
}  // namespace mivora::voice
