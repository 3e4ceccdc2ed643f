#pragma once
// The web interface, embedded at build time: one gzip-compressed entry per built file.
#include <cstddef>
#include <span>
#include <string_view>

namespace mivora::shell {

struct EmbeddedAsset {
    std::string_view path;          // relative to the build output, '/'-separated: "index.html", "assets/x.js"
    std::string_view content_type;  // e.g. "text/html; charset=utf-8"
    const unsigned char* gzip_data;
    std::size_t gzip_size;
    std::size_t raw_size;
};

// Defined by the generated table (tools/embed_assets.mjs), sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace mivora::shell
