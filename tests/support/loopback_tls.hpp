/*
 * Serves HTTPS on a loopback address. The constructor makes a P-256 key and a self-signed
 * certificate, writes the certificate as PEM into its own temporary folder for clients to trust,
 * builds the TLS context, and only then starts the acceptor, which hands each accepted socket to
 * serve(). serve() runs the TLS handshake, reads one request head and the body its Content-Length
 * names, records the request under the mutex, and writes the handler's response with "Connection:
 * close". requests() returns a copy of what has been recorded so far, so a test can read it while
 * serve() may still be running.
 */
#pragma once
// An HTTPS server on a loopback address with a throw-away self-signed certificate, for tests of
// requests that must be encrypted end to end (CONNECT tunnels through a proxy). `ca_file()` names
// the certificate for the client's trust anchors. With `dns_name`, the certificate is also valid for
// that host name (for a client whose connection to the name is mapped to this server).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

class LoopbackTlsServer {
public:
    using Handler = std::function<CannedResponse(const SeenRequest&)>;

    explicit LoopbackTlsServer(Handler handler, std::string address = "127.0.0.2", std::string dns_name = {})
        : handler_(std::move(handler)) {
        key_ = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // Version value 2 is X.509 v3, the version that carries extensions such as the
        // subjectAltName added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity runs from a minute before now to an hour after, so a client clock slightly
        // behind still accepts it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key_);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0);
        // Issuer set to the subject makes the certificate self-signed, so the same file works as
        // the client's trust anchor.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        std::string san = "IP:" + address + (dns_name.empty() ? "" : ",DNS:" + dns_name);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores its own copy, so the local extension is freed here.
        X509_EXTENSION_free(ext);
        X509_sign(cert, key_, EVP_sha256());
        cert_ = cert;

        // The file lives in dir_ and is removed with it when the server is destroyed.
        ca_file_ = (dir_.path() / "ca.pem").string();
        FILE* f = std::fopen(ca_file_.c_str(), "w");
        PEM_write_X509(f, cert_);
        std::fclose(f);

        ssl_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ssl_, cert_);
        SSL_CTX_use_PrivateKey(ssl_, key_);
        // Created last because its callback runs serve(), which needs ssl_ ready.
        acceptor_ = std::make_unique<loopback_detail::Acceptor>(address, [this](int fd) { serve(fd); });
    }

    // The acceptor is stopped first so no serve() call still uses the context, certificate or key
    // once they are freed.
    ~LoopbackTlsServer() {
        acceptor_->stop();
        SSL_CTX_free(ssl_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    bool ok() const { return acceptor_->ok() && ssl_ != nullptr; }
    std::uint16_t port() const { return acceptor_->port(); }
    std::string url(std::string_view path = "/") const {
        return "https://" + acceptor_->address() + ":" + std::to_string(port()) + std::string(path);
    }
    const std::string& ca_file() const { return ca_file_; }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(int fd) {
        // Five-second receive and send time-outs on the raw socket keep a silent or stalled client
        // from holding serve() forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ssl_);
        SSL_set_fd(ssl, fd);
        // A failed handshake skips to SSL_free: nothing is recorded and no response is sent.
        if (SSL_accept(ssl) == 1) {
            std::string data;
            char chunk[4096];
            // Reading stops at the blank line that ends the head; if the peer closes or errors
            // first, no terminator is found and the request is dropped.
            while (data.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, chunk, sizeof chunk);
                if (n <= 0) break;
                data.append(chunk, static_cast<std::size_t>(n));
            }
            auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                SeenRequest request;
                // The request line "GET /a HTTP/1.1" gives method "GET" and target "/a".
                std::string first = data.substr(0, data.find("\r\n"));
                auto s1 = first.find(' ');
                auto s2 = first.find(' ', s1 + 1);
                request.method = first.substr(0, s1);
                request.target = first.substr(s1 + 1, s2 - s1 - 1);
                read_headers_and_body(ssl, data, end, request);
                {
                    // Recorded before the handler runs, so requests() lists it even while the
                    // handler is still working.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                auto response = handler_(request);
                std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                                  loopback_detail::reason_of(response.status) + "\r\n";
                bool chunked = false;
                for (const auto& [k, v] : response.headers) {
                    out += k + ": " + v + "\r\n";
                    // Only the exact spelling "Transfer-Encoding: chunked" switches to chunked
                    // output; any other case is sent with Content-Length.
                    chunked = chunked || (k == "Transfer-Encoding" && v == "chunked");
                }
                if (chunked) {  // no declared length: the body in chunks of 64 KiB
                    out += "Connection: close\r\n\r\n";
                    // A 150000-byte body becomes chunks of 65536, 65536 and 18928 bytes, sized
                    // "10000", "10000" and "49f0" in hex; an empty body sends only the final "0"
                    // chunk.
                    for (std::size_t at = 0; at < response.body.size(); at += 65536) {
                        auto piece = response.body.substr(at, 65536);
                        char size[32];
                        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                        out += size + piece + "\r\n";
                    }
                    out += "0\r\n\r\n";
                } else {
                    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
                    out += response.body;
                }
                // The whole response goes out in one SSL_write.
                SSL_write(ssl, out.data(), static_cast<int>(out.size()));
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
    }

    // The header lines of the head that ends at `end`, then the body its Content-Length names.
    static void read_headers_and_body(SSL* ssl, std::string& data, std::size_t end, SeenRequest& request) {
        // Starts just past the request line, so header parsing begins at the first header.
        std::size_t pos = data.find("\r\n") + 2;
        while (pos < end) {
            auto next = data.find("\r\n", pos);
            std::string line = data.substr(pos, next - pos);
            // Lines without a colon are skipped; leading spaces of a value are trimmed, trailing
            // ones kept.
            if (auto colon = line.find(':'); colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = next + 2;
        }
        std::size_t length = 0;
        // No Content-Length means an empty body.
        if (auto cl = request.header("content-length")) length = std::stoul(*cl);
        char chunk[4096];
        // Needs the head, its four-byte terminator and the body: with end 100 and length 10,
        // reading goes on until 114 bytes are in; an early close leaves a shorter body.
        while (data.size() < end + 4 + length) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) break;
            data.append(chunk, static_cast<std::size_t>(n));
        }
        // Bytes beyond the declared length are not part of the body.
        request.body = data.substr(end + 4, length);
    }

    Handler handler_;
    TempDir dir_;
    std::string ca_file_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ssl_ = nullptr;
    // Mutable so the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::unique_ptr<loopback_detail::Acceptor> acceptor_;
};

}  // namespace mivora::testing
