/*
 * Serves the embedded web interface from a table sorted by path. serve normalises the request
 * target, finds the file by binary search, and answers with security headers and either the stored
 * gzip bytes or the bytes inflated by gunzip. Pages get a content security policy, built once in
 * the constructor, that allows websocket connections only to the given loopback port.
 */
#include "shell/asset_server.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

namespace mivora::shell {

std::string gunzip(const unsigned char* data, std::size_t size, std::size_t size_hint) {
    std::string out;
    // Without a size hint the buffer starts at four times the input plus 64 bytes (464 for 100
    // input bytes) and doubles whenever inflate fills it.
    out.resize(size_hint > 0 ? size_hint : size * 4 + 64);
    z_stream zs{};
    // A window size of 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a
    // zlib one.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    std::size_t produced = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (produced == out.size()) out.resize(out.size() * 2);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return {};
        }
    }
    inflateEnd(&zs);
    out.resize(produced);
    return out;
}

AssetServer::AssetServer(std::span<const EmbeddedAsset> assets, std::uint16_t port) : assets_(assets) {
    security_policy_ = fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "font-src 'self' data:; connect-src 'self' ws://127.0.0.1:{0} ws://localhost:{0}; "
        "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'",
        port);
}

const EmbeddedAsset* AssetServer::find(std::string_view path) const {
    // The binary search depends on the table being sorted by path in the same byte order that
    // std::string_view compares with.
    auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == assets_.end() || it->path != path) return nullptr;
    return &*it;
}

AssetResponse AssetServer::serve(std::string_view target, bool accepts_gzip) const {
    // Query and fragment are dropped and leading slashes stripped, so "//app/x.js?v=2" looks up
    // "app/x.js" and "/" becomes "index.html".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";

    const EmbeddedAsset* asset = nullptr;
    // A path containing ".." is never looked up. Because it contains a dot, it also misses the
    // page fallback below, so "/a/../b" gets 404.
    if (path.find("..") == std::string_view::npos) asset = find(path);
    // A path that names no file and has no extension is a page route: answer with the entry page.
    if (!asset && path.rfind('.') == std::string_view::npos) asset = find("index.html");

    AssetResponse response;
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    if (!asset) {
        response.status = 404;
        response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        response.body = "not found";
        return response;
    }
    response.headers.emplace_back("Content-Type", std::string(asset->content_type));
    const bool is_page = asset->content_type.starts_with("text/html");
    if (is_page) response.headers.emplace_back("Content-Security-Policy", security_policy_);
    // Pages must be revalidated on each use, while other files are marked cacheable for a year.
    response.headers.emplace_back("Cache-Control", is_page ? "no-cache" : "max-age=31536000, immutable");
    if (accepts_gzip) {
        response.headers.emplace_back("Content-Encoding", "gzip");
        response.body.assign(reinterpret_cast<const char*>(asset->gzip_data), asset->gzip_size);
    } else {
        response.body = gunzip(asset->gzip_data, asset->gzip_size, asset->raw_size);
    }
    return response;
}

}  // namespace mivora::shell
