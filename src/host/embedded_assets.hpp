#pragma once
// The web interface, embedded at build time by tools/embed_assets.mjs: every built file compressed on
// its own (gzip), with the script hashes that the pages' content security policy lists.
#include <cstddef>
#include <span>
#include <string_view>

namespace mivora::host {

struct EmbeddedAsset {
    // The file's path under the build output with a leading "/": "/index.html", "/assets/index-x1.js".
    std::string_view key;
    const unsigned char* gzip_data;  // one gzip member; files with identical content share one
    std::size_t gzip_size;
    std::size_t raw_size;
};

enum class CspDirective { Script, Style };

// One hash source of the policy: "'sha256-" + Base64 of the SHA-256 digest + "'".
struct AssetCspHash {
    CspDirective kind;
    std::string_view source;
};

// The hashes of one page's inline scripts.
struct EmbeddedPageHashes {
    std::string_view key;  // the page's asset key
    std::span<const AssetCspHash> hashes;
};

struct EmbeddedAssetTable {
    std::span<const EmbeddedAsset> assets;        // sorted by key, compared as bytes
    std::span<const AssetCspHash> script_hashes;  // one per ".js" and ".mjs" asset, in key order
    std::span<const EmbeddedPageHashes> pages;    // one per ".html" asset, sorted by key
};

// What the embedding step writes as the nonce attribute of every style element and of every script
// element that loads from another origin. Each occurrence becomes a fresh nonce in every response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__MIVORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__MIVORA_STYLE_NONCE__";

// Defined by the generated sources.
EmbeddedAssetTable embedded_asset_table();

inline std::span<const EmbeddedAsset> embedded_assets() { return embedded_asset_table().assets; }

}  // namespace mivora::host
