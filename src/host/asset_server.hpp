#pragma once
// Answers the page requests of the bridge from the embedded web interface: which asset a request
// names (with the single-page fallback to the entry page), its content type, its caching, and the
// content security policy of every page, with fresh nonces in each response.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/embedded_assets.hpp"

#include "core/app_manifest.hpp"

namespace mivora::host {

// The pages' base policy (see core/app_manifest.hpp).
using ::mivora::kAppContentSecurityPolicy;

struct AssetResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header, or empty.
    std::string_view header(std::string_view name) const;
};

// The path a request names: the target without origin, query and fragment, one trailing "/" removed,
// percent-decoded (bytes that are not UTF-8 become U+FFFD), without its leading "/"; "index.html" when
// nothing is left.
std::string asset_request_path(std::string_view target);

// The keys looked up for a request path, in order; the last is always the entry page.
std::vector<std::string> asset_key_candidates(std::string_view path);

// The content type of `bytes` served under `path`: the content's signature decides (except for
// ".svg"), otherwise the path's suffix; "text/html" when neither knows.
std::string_view asset_content_type(std::string_view bytes, std::string_view path);

// A policy as its directives, in order, each with its sources.
struct CspDirectiveSources {
    std::string name;
    std::vector<std::string> sources;
};
using ContentSecurityPolicy = std::vector<CspDirectiveSources>;

ContentSecurityPolicy parse_content_security_policy(std::string_view text);
std::string content_security_policy_text(const ContentSecurityPolicy& policy);

using NonceSource = std::function<std::uint64_t()>;

// Replaces every nonce placeholder in `page` by a fresh nonce from `next_nonce` and returns the page's
// policy: `base` with "'self'", one "'nonce-N'" per replaced placeholder and then the hashes (the
// global list, then the page's own) added to "script-src" and, likewise, to "style-src".
std::string build_page_csp(const ContentSecurityPolicy& base, std::string& page,
                           std::span<const AssetCspHash> global_hashes, std::span<const AssetCspHash> page_hashes,
                           const NonceSource& next_nonce);

class AssetServer {
public:
    // `policy` is the pages' base policy (see kAppContentSecurityPolicy); without one pages carry none.
    AssetServer(EmbeddedAssetTable table, std::optional<std::string> policy, std::uint16_t port,
                NonceSource nonces = {});
    ~AssetServer();
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    // `target` is the request target ("/index.html?x=1"); `accepts_gzip` from Accept-Encoding.
    AssetResponse serve(std::string_view target, bool accepts_gzip) const;

    // The asset with exactly this key.
    const EmbeddedAsset* find(std::string_view key) const;
    // The global script hashes followed by those of the page `key` (none for a page without any).
    std::vector<AssetCspHash> csp_hashes(std::string_view key) const;
    // How many times an asset was decompressed whole: at most once per asset.
    std::size_t decode_count() const { return decode_count_.load(); }

private:
    struct Slot;
    // The decompressed content of asset `index`, decompressed on first use; null when it does not decode.
    const std::string* decoded(std::size_t index) const;

    EmbeddedAssetTable table_;
    std::unordered_map<std::string_view, std::size_t> index_;  // key -> position in the table
    std::optional<ContentSecurityPolicy> policy_;
    NonceSource nonces_;
    std::unique_ptr<Slot[]> slots_;
    mutable std::atomic<std::size_t> decode_count_{0};
};

// Inflates a gzip member; nothing on corrupt or truncated input.
std::optional<std::string> gunzip(const unsigned char* data, std::size_t size, std::size_t size_hint);

}  // namespace mivora::host
