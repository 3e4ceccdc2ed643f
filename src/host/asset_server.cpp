/*
 * Maps HTTP request targets onto a table of gzip-compressed embedded assets and builds the
 * response for each: body, content type, caching headers and, for pages, a content security policy
 * with fresh nonces. The constructor inflates only a short prefix of every asset, which both
 * checks that the block starts as valid gzip and supplies the bytes for content sniffing. Those
 * results are stored per asset in a Slot. Full decompression happens lazily, at most once per
 * asset, through `decoded`. `serve` walks the candidate keys of a path in order and skips any
 * asset that is missing or fails to inflate, so the last candidate, the entry page, is the
 * fallback.
 */
#include "host/asset_server.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "core/random.hpp"

namespace mivora::host {

// ---- Decompression -------------------------------------------------------------------------------

namespace {

// Inflates at most `limit` bytes of a gzip member (everything when `limit` is 0).
std::optional<std::string> inflate_gzip(const unsigned char* data, std::size_t size, std::size_t size_hint,
                                        std::size_t limit) {
    std::string out;
    // Without a hint the output size is guessed from the input. For example, 100 compressed bytes
    // give 100*4+64 = 464 bytes to start with.
    std::size_t capacity = size_hint > 0 ? size_hint : size * 4 + 64;
    // A prefix inflate must not allocate the whole file, so the first buffer never exceeds
    // `limit`.
    if (limit > 0) capacity = std::min(capacity, limit);
    out.resize(std::max<std::size_t>(capacity, 1));
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, not a zlib wrapper
    // or raw deflate.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    std::size_t produced = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // The buffer is full, so it doubles, capped at `limit` when one is set. Reaching the limit
        // ends the loop as a success, so only the first `limit` bytes of the stream are verified.
        if (produced == out.size()) {
            if (limit > 0 && produced >= limit) break;
            out.resize(limit > 0 ? std::min(out.size() * 2, limit) : out.size() * 2);
        }
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Bytes written so far are whatever part of the buffer zlib left unfilled.
        produced = out.size() - zs.avail_out;
        // Corrupt data gives Z_DATA_ERROR. Input that runs out before the stream end gives
        // Z_BUF_ERROR, because output room is always available. Either way the result is nothing.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return std::nullopt;
        }
    }
    inflateEnd(&zs);
    // The buffer is trimmed from its grown capacity to the bytes actually produced. Any bytes
    // after the end of the member are ignored.
    out.resize(produced);
    return out;
}

}  // namespace

std::optional<std::string> gunzip(const unsigned char* data, std::size_t size, std::size_t size_hint) {
    return inflate_gzip(data, size, size_hint, 0);
}

// ---- Request paths -------------------------------------------------------------------------------

namespace {

// A result of -1 marks a non-hex character, which tells the caller to keep the "%" literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes become their byte; a "%" that starts no escape stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the "%", so a "%" in either of the last two
        // positions is copied as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // For example, "%2F" gives 2*16+15 = 47, which is "/". Decoding is a single pass,
                // so "%252F" becomes "%2F" and is not decoded again.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed part.
std::string utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The narrowed ranges for E0, ED, F0 and F4 reject overlong forms, surrogates and code
        // points above U+10FFFF at the second byte.
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        // C0, C1, F5–FF and stray continuation bytes leave `length` at 0, so each of them becomes
        // one U+FFFD.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t valid = length == 0 ? 0 : 1;  // bytes of the sequence that fit so far
        // This counts how many of the expected bytes actually follow, stopping at the first misfit
        // or at the end of the input.
        while (valid > 0 && valid < length && i + valid < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[i + valid]);
            const bool fits = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!fits) break;
            ++valid;
        }
        if (length > 0 && valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            // The scan skips only the matching prefix. For "E2 82 41", two bytes fit, so one
            // U+FFFD is emitted, `i` advances by 2, and "A" is kept.
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return out;
}

// The comparison is ASCII case-insensitive. Casting to unsigned char keeps std::tolower defined
// for bytes above 0x7F.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::string asset_request_path(std::string_view target) {
    // An absolute target ("http://host:port/x") loses its origin first.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (starts_with_ignoring_case(target, scheme)) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
            break;
        }
    }
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path as a
    // literal "?".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    // Only one trailing slash is removed. "/docs/" becomes "/docs", whose candidates include
    // "/docs/index.html".
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = utf8_lossy(percent_decode(path));
    // A target of "/" reaches this point empty and names the entry page.
    if (decoded.empty()) return "index.html";
    // Only one leading slash is removed, so "//x" yields "/x" and later the key "//x".
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

std::vector<std::string> asset_key_candidates(std::string_view path) {
    // For "about" the keys are "/about", "/about.html", "/about/index.html" and then
    // "/index.html".
    const std::string key = fmt::format("/{}", path);
    return {key, key + ".html", key + "/index.html", "/index.html"};
}

// ---- Content types -------------------------------------------------------------------------------

namespace {

// The checks run in order and the first match wins. The caller passes only the first 64
// decompressed bytes.
std::optional<std::string_view> content_type_by_signature(std::string_view bytes) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
    if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return "image/webp";
    if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (starts("\x00" "asm"sv)) return "application/wasm";
    if (starts("wOFF"sv) || starts("wOF2"sv)) return "application/font-woff";
    if (starts("\x00\x01\x00\x00"sv) || starts("OTTO"sv) || starts("true"sv)) return "application/font-sfnt";
    if (starts("%PDF-"sv)) return "application/pdf";
    if (starts("PK\x03\x04"sv)) return "application/zip";
    if (starts("\x1F\x8B"sv)) return "application/gzip";
    // An MP4 file carries "ftyp" at offset 4, after the box size.
    if (starts("ftyp"sv, 4)) return "video/mp4";
    // A document that begins with an HTML doctype (after a byte-order mark and blanks).
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n' || text.front() == '\f'))
        text.remove_prefix(1);
    constexpr std::string_view kDoctype = "<!doctype html";
    // A byte must follow the doctype and must be ">" or a blank. "<!DOCTYPE htmlx" is rejected,
    // and so is a prefix that ends right after "html".
    if (starts_with_ignoring_case(text, kDoctype) && text.size() > kDoctype.size()) {
        const char next = text[kDoctype.size()];
        if (next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '\f') return "text/html";
    }
    return std::nullopt;
}

std::string_view content_type_by_suffix(std::string_view path) {
    // The last dot decides, even inside a directory name. "a.b/c" gives the suffix "b/c", which is
    // unknown and falls back to "text/html".
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    std::string suffix(path.substr(dot + 1));
    // The suffix is lowercased, so "STYLE.CSS" maps like "style.css".
    for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::unordered_map<std::string, std::string_view> kBySuffix = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    auto it = kBySuffix.find(suffix);
    return it == kBySuffix.end() ? std::string_view("text/html") : it->second;
}

}  // namespace

std::string_view asset_content_type(std::string_view bytes, std::string_view path) {
    // For ".svg" paths sniffing is skipped, so the suffix always yields "image/svg+xml".
    if (!ends_with_ignoring_case(path, ".svg")) {
        if (auto by_signature = content_type_by_signature(bytes)) return *by_signature;
    }
    return content_type_by_suffix(path);
}

// ---- Policies ------------------------------------------------------------------------------------

ContentSecurityPolicy parse_content_security_policy(std::string_view text) {
    // Directives are split on ";" and their tokens on blanks. Names are lowercased, sources are
    // kept as written, and empty parts are dropped.
    ContentSecurityPolicy policy;
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty()) {
        const auto semicolon = text.find(';');
        std::string_view part = text.substr(0, semicolon);
        text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
        std::vector<std::string> tokens;
        std::size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && is_blank(part[i])) ++i;
            std::size_t start = i;
            while (i < part.size() && !is_blank(part[i])) ++i;
            if (i > start) tokens.emplace_back(part.substr(start, i - start));
        }
        if (tokens.empty()) continue;
        std::string name = tokens.front();
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated directive is ignored, as browsers ignore it.
        if (std::any_of(policy.begin(), policy.end(), [&](const auto& d) { return d.name == name; })) continue;
        policy.push_back({std::move(name), std::vector<std::string>(tokens.begin() + 1, tokens.end())});
    }
    return policy;
}

// Output is joined with "; " and single spaces, so parsing and printing normalises any whitespace.
std::string content_security_policy_text(const ContentSecurityPolicy& policy) {
    std::string text;
    for (const auto& directive : policy) {
        if (!text.empty()) text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources) text.append(" ").append(source);
    }
    return text;
}

std::string build_page_csp(const ContentSecurityPolicy& base, std::string& page,
                           std::span<const AssetCspHash> global_hashes, std::span<const AssetCspHash> page_hashes,
                           const NonceSource& next_nonce) {
    // A copy is taken so that the shared base policy stays unchanged across pages.
    ContentSecurityPolicy policy = base;
    auto apply = [&](std::string_view placeholder, CspDirective kind, std::string_view directive) {
        std::vector<std::string> added;
        // The search resumes after the inserted nonce, so each placeholder occurrence gets its own
        // nonce and a nonce is never rescanned.
        for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
            const std::string nonce = std::to_string(next_nonce());
            page.replace(at, placeholder.size(), nonce);
            at += nonce.size();
            added.push_back(fmt::format("'nonce-{}'", nonce));
        }
        // Global hashes of the matching kind come first, then the page's own hashes.
        for (auto hashes : {global_hashes, page_hashes})
            for (const auto& hash : hashes)
                if (hash.kind == kind) added.emplace_back(hash.source);
        // With no nonce and no hash, the directive is left exactly as in the base, without an
        // added "'self'".
        if (added.empty()) return;
        auto it = std::find_if(policy.begin(), policy.end(), [&](const auto& d) { return d.name == directive; });
        // A directive the base lacks is appended at the end. For example, base "default-src
        // 'self'" plus two script placeholders gives "default-src 'self'; script-src 'self'
        // 'nonce-A' 'nonce-B'".
        if (it == policy.end()) it = policy.insert(policy.end(), CspDirectiveSources{std::string(directive), {}});
        if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
            it->sources.emplace_back("'self'");
        it->sources.insert(it->sources.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    };
    // Scripts are processed before styles, so script placeholders draw their nonces first.
    apply(kScriptNoncePlaceholder, CspDirective::Script, "script-src");
    apply(kStyleNoncePlaceholder, CspDirective::Style, "style-src");
    return content_security_policy_text(policy);
}

// ---- Serving -------------------------------------------------------------------------------------

std::string_view AssetResponse::header(std::string_view name) const {
    // Equal length plus a case-insensitive prefix match means case-insensitive equality. The first
    // match wins. An absent header and an empty value both return empty.
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && starts_with_ignoring_case(key, name)) return value;
    return {};
}

// One Slot exists per table entry, at the same position. `content_type` and `intact` are fixed in
// the constructor, and `decode_once` guards the lazy fill of `content`.
struct AssetServer::Slot {
    std::string_view content_type;
    bool intact = false;  // its block begins as a gzip member that inflates
    std::once_flag decode_once;
    std::optional<std::string> content;
};

namespace {

// Every nonce is 64 bits taken from secure_random_bytes.
std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    secure_random_bytes(&value, sizeof value);
    return value;
}

// Enough of a file for its signature.
constexpr std::size_t kSignatureBytes = 64;

// Files under "/assets/" carry a name derived from their content, so they never change.
bool is_content_named(std::string_view key) { return key.starts_with("/assets/"); }

// The check is case-sensitive, so "/x.HTML" is served as an ordinary asset, without nonces or a
// policy.
bool is_page(std::string_view key) { return key.ends_with(".html"); }

}  // namespace

// An empty NonceSource is replaced by random_nonce, so `nonces_` is always callable.
AssetServer::AssetServer(EmbeddedAssetTable table, std::optional<std::string> policy, std::uint16_t port,
                         NonceSource nonces)
    : table_(table), nonces_(nonces ? std::move(nonces) : NonceSource(random_nonce)),
      slots_(std::make_unique<Slot[]>(table.assets.size())) {
    if (policy) {
        std::string text = std::move(*policy);
        // Each "{bridge}" in the policy text becomes both loopback WebSocket origins on `port`.
        // The search resumes after the inserted text, and 8 is the length of "{bridge}".
        const std::string bridge = fmt::format("ws://127.0.0.1:{0} ws://localhost:{0}", port);
        for (auto at = text.find("{bridge}"); at != std::string::npos; at = text.find("{bridge}", at + bridge.size()))
            text.replace(at, 8, bridge);
        // The policy is parsed once here and then reused as the base for every page.
        policy_ = parse_content_security_policy(text);
    }
    for (std::size_t i = 0; i < table_.assets.size(); ++i) {
        const EmbeddedAsset& asset = table_.assets[i];
        // Only the first kSignatureBytes are inflated, enough to sniff the type and to check that
        // the block starts as gzip.
        auto prefix = inflate_gzip(asset.gzip_data, asset.gzip_size, asset.raw_size, kSignatureBytes);
        slots_[i].intact = prefix.has_value();
        // When the prefix fails to inflate, the bytes are empty and the key's suffix alone decides
        // the type.
        slots_[i].content_type = asset_content_type(prefix.value_or(std::string()), asset.key);
        // Index keys are views of the table's own key strings. With duplicate keys, emplace keeps
        // the first position.
        index_.emplace(asset.key, i);
    }
}

AssetServer::~AssetServer() = default;

const EmbeddedAsset* AssetServer::find(std::string_view key) const {
    auto it = index_.find(key);
    // Lookup is exact and case-sensitive.
    return it == index_.end() ? nullptr : &table_.assets[it->second];
}

std::vector<AssetCspHash> AssetServer::csp_hashes(std::string_view key) const {
    std::vector<AssetCspHash> hashes(table_.script_hashes.begin(), table_.script_hashes.end());
    // Every page entry with this key contributes, after the global script hashes.
    for (const auto& page : table_.pages)
        if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    return hashes;
}

const std::string* AssetServer::decoded(std::size_t index) const {
    Slot& slot = slots_[index];
    // call_once makes concurrent first requests decode once while the others wait. A failed decode
    // is cached as empty too, so it is not retried, and it still counts in decode_count.
    std::call_once(slot.decode_once, [&] {
        const EmbeddedAsset& asset = table_.assets[index];
        slot.content = gunzip(asset.gzip_data, asset.gzip_size, asset.raw_size);
        decode_count_.fetch_add(1);
    });
    return slot.content ? &*slot.content : nullptr;
}

AssetResponse AssetServer::serve(std::string_view target, bool accepts_gzip) const {
    const std::string path = asset_request_path(target);
    AssetResponse response;
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");

    // Candidates are tried in order. A missing, non-intact or undecodable asset moves on to the
    // next one, so a broken page falls back to "/index.html".
    for (const std::string& key : asset_key_candidates(path)) {
        const EmbeddedAsset* asset = find(key);
        if (!asset) continue;
        // The slot index comes from the asset's position, derived by pointer difference into the
        // table.
        const std::size_t index = static_cast<std::size_t>(asset - table_.assets.data());
        const Slot& slot = slots_[index];
        if (!slot.intact) continue;

        // Pages are always sent decompressed, even when gzip is accepted, because nonces must be
        // written into the body.
        if (is_page(key)) {
            const std::string* content = decoded(index);
            if (!content) continue;
            // The body is a copy, so the cached content keeps its placeholders for the next
            // request. Without a policy the body is sent as stored.
            response.body = *content;
            response.headers.emplace_back("Content-Type", std::string(slot.content_type));
            // Every response carries nonces of its own: a page is never stored.
            response.headers.emplace_back("Cache-Control", "no-store");
            if (policy_) {
                std::span<const AssetCspHash> own;
                // If several page entries share the key, the last one's hashes are used.
                for (const auto& page : table_.pages)
                    if (page.key == key) own = page.hashes;
                response.headers.emplace_back("Content-Security-Policy",
                                              build_page_csp(*policy_, response.body, table_.script_hashes, own, nonces_));
            }
            return response;
        }

        // Compressed bytes are sent exactly as embedded, and no decompression happens.
        if (accepts_gzip) {
            response.body.assign(reinterpret_cast<const char*>(asset->gzip_data), asset->gzip_size);
            response.headers.emplace_back("Content-Encoding", "gzip");
        } else {
            const std::string* content = decoded(index);
            if (!content) continue;
            response.body = *content;
        }
        response.headers.emplace_back("Content-Type", std::string(slot.content_type));
        // Assets under "/assets/" are cached for a year as immutable. Other assets must be
        // revalidated.
        response.headers.emplace_back("Cache-Control",
                                      is_content_named(key) ? "public, max-age=31536000, immutable" : "no-cache");
        // The body differs by Accept-Encoding, so caches must key on that header.
        response.headers.emplace_back("Vary", "Accept-Encoding");
        return response;
    }

    // This point is reached only when even "/index.html" is missing or fails to decode. The
    // message shows the decoded path.
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = "asset not found: " + path;
    return response;
}

}  // namespace mivora::host
