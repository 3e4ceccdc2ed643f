/*
 * Tests for the embedded asset server: mapping request targets to table keys, choosing content
 * types and cache headers, serving gzip blocks either as stored or inflated, caching decodes, and
 * building a per-page Content-Security-Policy with fresh nonces and hashes. HandMadeTable gzips
 * contents itself and hands the server an EmbeddedAssetTable built from its own storage, including
 * deliberately undecodable blocks. Most tests build a server from standard_table() and the base
 * policy, then check the status, headers and body of serve(target, accepts_gzip). The last test
 * starts the real executable and checks the same policy over HTTP.
 */
#include "host/asset_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <regex>
#include <set>

#include "support/mivora_process.hpp"
#include "support/ws_client.hpp"

namespace mivora {
namespace {

using host::AssetCspHash;
using host::AssetResponse;
using host::AssetServer;
using host::CspDirective;

// Compresses with a gzip wrapper (16 + MAX_WBITS) at level 9 in a single Z_FINISH pass, so the
// output buffer is sized from deflateBound with slack; EXPECT rather than ASSERT lets a failing
// helper still return.
std::string gzip(std::string_view raw) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// An asset table made by hand, the way the embedding step lays one out: identical contents share
// one compressed block.
class HandMadeTable {
public:
    // A std::deque holds the blocks so pointers handed out earlier stay valid as more blocks are
    // appended.
    HandMadeTable& add(const std::string& key, const std::string& content) {
        contents_[key] = content;
        const std::string* block = nullptr;
        for (auto& [other_key, other] : contents_)
            if (other_key != key && other == content) block = blocks_by_key_.at(other_key);
        // Only content seen for the first time gets its own compressed block.
        if (!block) block = &blocks_.emplace_back(gzip(content));
        blocks_by_key_[key] = block;
        // The recorded size is the uncompressed length.
        sizes_[key] = content.size();
        return *this;
    }
    // A block that is not a gzip member at all, or one cut in half (its beginning still inflates).
    HandMadeTable& add_corrupt(const std::string& key, bool truncated) {
        // A fixed-seed linear congruential generator gives 8000 lowercase letters that are the
        // same on every run, so the corrupt blocks are deterministic.
        std::string noise;
        std::uint32_t state = 12345;
        for (int i = 0; i < 8000; ++i) {
            state = state * 1103515245u + 12345u;
            noise.push_back(static_cast<char>('a' + (state >> 16) % 26));
        }
        const std::string whole = gzip(noise);
        // The untruncated case stores plain bytes that are not gzip; the truncated case keeps the
        // first half of a real gzip member.
        const std::string& block = blocks_.emplace_back(truncated ? whole.substr(0, whole.size() / 2) : "not compressed");
        blocks_by_key_[key] = &block;
        // The declared size is the full noise length even though the block cannot produce it.
        sizes_[key] = noise.size();
        return *this;
    }
    // Hashes added here apply to every page.
    HandMadeTable& script_hash(std::string source) {
        hashes_.push_back(std::move(source));
        return *this;
    }
    // Hashes added here apply only to the named page.
    HandMadeTable& page_hash(const std::string& page, std::string source) {
        page_hash_sources_[page].push_back(std::move(source));
        return *this;
    }
    const std::string& content(const std::string& key) const { return contents_.at(key); }
    std::vector<std::string> keys() const {
        std::vector<std::string> keys;
        for (auto& [key, block] : blocks_by_key_) keys.push_back(key);
        return keys;
    }

    // Rebuilds every vector on each call; asset entries point straight into the blocks, so this
    // object must outlive any server built from the result.
    host::EmbeddedAssetTable table() {
        assets_.clear();
        // The map's key order fixes the asset order in the table.
        for (auto& [key, block] : blocks_by_key_)  // std::map: sorted by key
            assets_.push_back({key, reinterpret_cast<const unsigned char*>(block->data()), block->size(), sizes_.at(key)});
        script_hashes_.clear();
        for (auto& h : hashes_) script_hashes_.push_back({CspDirective::Script, h});
        page_hash_records_.clear();
        pages_.clear();
        // Every key ending in ".html" gets a page record, even one with no hashes of its own.
        for (auto& [key, block] : blocks_by_key_) {
            if (!key.ends_with(".html")) continue;
            // A std::deque keeps each records vector in place while later pages are appended.
            auto& records = page_hash_records_.emplace_back();
            if (auto it = page_hash_sources_.find(key); it != page_hash_sources_.end())
                for (auto& h : it->second) records.push_back({CspDirective::Script, h});
            pages_.push_back({key, records});
        }
        return {assets_, script_hashes_, pages_};
    }

private:
    std::map<std::string, std::string> contents_;
    std::deque<std::string> blocks_;
    std::map<std::string, const std::string*> blocks_by_key_;
    std::map<std::string, std::size_t> sizes_;
    std::vector<std::string> hashes_;
    std::map<std::string, std::vector<std::string>> page_hash_sources_;
    std::vector<host::EmbeddedAsset> assets_;
    std::vector<AssetCspHash> script_hashes_;
    std::deque<std::vector<AssetCspHash>> page_hash_records_;
    std::vector<host::EmbeddedPageHashes> pages_;
};

// Has no nonce placeholders, so its policy gets only the global hashes.
const std::string kIndex = "<!doctype html><html><head><title>Mivora</title><script type=\"module\" src=\"/assets/index-ab12cd34.js\"></script></head></html>";
// What the embedding step makes of a page with style elements, a remote script and an inline script.
const std::string kPrototype =
    "<!DOCTYPE html><style nonce=\"__MIVORA_STYLE_NONCE__\">b{}</style>"
    "<script src=\"https://cdn.example/x.js\" nonce=\"__MIVORA_SCRIPT_NONCE__\"></script>"
    "<script>console.log(1)</script><style nonce=\"__MIVORA_STYLE_NONCE__\"></style>";
// Added under two keys, so those two share one compressed block.
const std::string kWorker = "self.onmessage = (e) => postMessage(e.data);\n";

// Covers pages, hashed and unhashed assets, several binary signatures, a non-ASCII key and two
// blocks that do not decode.
HandMadeTable standard_table() {
    HandMadeTable t;
    t.add("/index.html", kIndex)
        .add("/prototypes/task-navigation.html", kPrototype)
        .add("/docs/index.html", "<!doctype html><p>docs</p>")
        .add("/about.html", "<!doctype html>\n<p>about</p>")
        .add("/assets/index-ab12cd34.js", "export const answer = 42;\n")
        .add("/assets/index-ab12cd34.css", "body{margin:0}")
        .add("/agents/claude.svg", "<!doctype html><svg xmlns=\"http://www.w3.org/2000/svg\"/>")
        .add("/vendor/ppt/ppt-native.wasm", std::string("\0asm\x01\0\0\0", 8))
        .add("/vendor/ppt/worker.mjs", kWorker)
        .add("/assets/worker-C5LZNsKY.mjs", kWorker)
        .add("/assets/mono-1a2b3c4d.woff2", "wOF2\0\1\0\0rest of the font")
        .add("/logo.png", "\x89PNG\r\n\x1a\nrest of the image")
        .add("/favicon.ico", std::string("\0\0\1\0\1\0", 6))
        .add("/vendor/ppt/manifest.json", "{\"files\":[]}")
        .add("/vendor/ppt/LICENSE", "Permission is hereby granted")
        .add("/vendor/ppt/README.txt", "read me")
        .add("/odd name \xC3\xA9.txt", "odd")
        .add_corrupt("/assets/broken-00000000.js", false)
        .add_corrupt("/assets/cut-00000000.js", true)
        .script_hash("'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='")
        .script_hash("'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='")
        .page_hash("/prototypes/task-navigation.html", "'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='");
    return t;
}

// This port has to appear in the connect-src sources of the base policy.
constexpr std::uint16_t kPort = 41234;

std::string base_policy() { return std::string(host::kAppContentSecurityPolicy); }

// Returns the values of every nonce attribute in document order.
std::vector<std::string> nonces_in(const std::string& html) {
    std::vector<std::string> found;
    static const std::regex nonce(R"re(nonce="([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), nonce); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

// Returns the sources of the first directive with that name, or an empty list when it is missing.
std::vector<std::string> directive(const std::string& policy_text, const std::string& name) {
    for (auto& d : host::parse_content_security_policy(policy_text))
        if (d.name == name) return d.sources;
    return {};
}

// The target is cut at "?" or "#" before percent-decoding, so "%3F" survives as a literal "?". One
// trailing slash is dropped, malformed escapes stay as typed, and ill-formed UTF-8 becomes U+FFFD.
TEST(AssetRequestPath, CutsDecodesAndDropsTheLeadingSlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html?overlay=voice", "index.html"},
        {"index.html?worker=voice#frag", "index.html"},
        {"/settings/", "settings"},
        {"/settings//", "settings/"},
        {"/a%20b/%C3%A9", "a b/\xC3\xA9"},
        {"/%zz%4", "%zz%4"},
        {"/%FF%C3", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // not UTF-8: one U+FFFD per ill-formed part
        {"/%E2%82x", "\xEF\xBF\xBDx"},                       // a sequence cut short is one U+FFFD
        {"/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"/%2e%2e/secret", "../secret"},                     // no segment resolution: a key, never a file
        {"/q%3Fx?y", "q?x"},
        {"http://127.0.0.1:5/logo.png?x", "logo.png"},
        {"http://127.0.0.1:5", "index.html"},
    };
    for (const auto& [target, path] : cases) EXPECT_EQ(host::asset_request_path(target), path) << target;
}

// A byte signature decides first, except that the ".svg" suffix beats an HTML signature; leading
// whitespace before the HTML doctype is skipped, suffixes are matched case-insensitively, and
// unknown or missing suffixes fall back to text/html.
TEST(AssetContentType, SignatureFirstExceptForSvgThenSuffix) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"\x89PNG\r\n\x1a\n....", "/logo.txt", "image/png"},
        {"<!doctype html><svg/>", "/a.svg", "image/svg+xml"},
        {"<!DOCTYPE HTML>", "/page", "text/html"},
        {"  \n<!doctype html>", "/x.json", "text/html"},
        {"<!doctype htmlx", "/x.json", "application/json"},
        {"wOFF", "/f.woff", "application/font-woff"},
        {std::string("\0\1\0\0", 4), "/f.ttf", "application/font-sfnt"},
        {"OTTO", "/f.otf", "application/font-sfnt"},
        {std::string("\0asm", 4), "/m.bin", "application/wasm"},
        {"plain", "/a.bin", "application/octet-stream"},
        {"a{}", "/a.less", "text/css"},
        {"x", "/a.csv", "text/csv"},
        {"x", "/a.JS", "text/javascript"},
        {"x", "/a.mjs", "text/javascript"},
        {"x", "/a.jsonld", "application/ld+json"},
        {"x", "/a.rtf", "application/rtf"},
        {"x", "/a.txt", "text/plain"},
        {"x", "/a.md", "text/html"},
        {"x", "/LICENSE", "text/html"},
        {"", "/empty.txt", "text/plain"},
    };
    for (const auto& [bytes, path, type] : cases) EXPECT_EQ(host::asset_content_type(bytes, path), type) << path;
}

// Any target with no matching decodable asset gets the entry page with status 200.
TEST(AssetServing, TargetsResolveWithTheEntryPageAsFallback) {
    auto t = standard_table();
    AssetServer server(t.table(), base_policy(), kPort);
    struct Case {
        std::string target;
        std::string key;  // the asset whose content is served
        std::string type;
        std::string cache;
    };
    // Pages get "no-store", the hashed names under /assets/ get the year-long immutable value, and
    // every other asset gets "no-cache".
    const std::string page = "no-store", immutable = "public, max-age=31536000, immutable", revalidate = "no-cache";
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html", page},
        {"", "/index.html", "text/html", page},
        {"/index.html?overlay=voice", "/index.html", "text/html", page},
        {"index.html?worker=voice", "/index.html", "text/html", page},
        {"/settings", "/index.html", "text/html", page},
        {"/settings/", "/index.html", "text/html", page},
        {"/Index.html", "/index.html", "text/html", page},  // keys are matched exactly
        {"/LOGO.PNG", "/index.html", "text/html", page},
        {"/about", "/about.html", "text/html", page},
        {"/about/", "/about.html", "text/html", page},
        {"/docs", "/docs/index.html", "text/html", page},
        {"/docs/", "/docs/index.html", "text/html", page},
        {"/%61bout.html", "/about.html", "text/html", page},
        {"/assets/index-ab12cd34.js", "/assets/index-ab12cd34.js", "text/javascript", immutable},
        {"/assets/index-ab12cd34.css?v=1", "/assets/index-ab12cd34.css", "text/css", immutable},
        {"/agents/claude.svg", "/agents/claude.svg", "image/svg+xml", revalidate},
        {"/vendor/ppt/ppt-native.wasm", "/vendor/ppt/ppt-native.wasm", "application/wasm", revalidate},
        {"/vendor/ppt/worker.mjs", "/vendor/ppt/worker.mjs", "text/javascript", revalidate},
        {"/assets/worker-C5LZNsKY.mjs", "/assets/worker-C5LZNsKY.mjs", "text/javascript", immutable},
        {"/assets/mono-1a2b3c4d.woff2", "/assets/mono-1a2b3c4d.woff2", "application/font-woff", immutable},
        {"/logo.png", "/logo.png", "image/png", revalidate},
        {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", revalidate},
        {"/vendor/ppt/manifest.json", "/vendor/ppt/manifest.json", "application/json", revalidate},
        {"/vendor/ppt/LICENSE", "/vendor/ppt/LICENSE", "text/html", revalidate},
        {"/vendor/ppt/README.txt", "/vendor/ppt/README.txt", "text/plain", revalidate},
        {"/odd%20name%20%C3%A9.txt", "/odd name \xC3\xA9.txt", "text/plain", revalidate},
        {"/odd name \xC3\xA9.txt", "/odd name \xC3\xA9.txt", "text/plain", revalidate},
        {"http://127.0.0.1:41234/logo.png", "/logo.png", "image/png", revalidate},
        {"/vendor/ppt/../../logo.png", "/index.html", "text/html", page},
        {"/assets/broken-00000000.js", "/index.html", "text/html", page},  // does not decode: absent
        {"/assets/cut-00000000.js", "/index.html", "text/html", page},
    };
    for (const auto& c : cases) {
        // The second argument says whether the client accepts gzip; false forces the identity
        // body.
        AssetResponse r = server.serve(c.target, false);
        EXPECT_EQ(r.status, 200u) << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.target;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_TRUE(r.header("Access-Control-Allow-Origin").empty()) << c.target;
        EXPECT_EQ(r.body, t.content(c.key)) << c.target;
        // Only responses whose content is a page carry a policy.
        EXPECT_EQ(!r.header("Content-Security-Policy").empty(), c.key.ends_with(".html")) << c.target;
    }
}

// With no decodable "/index.html" the fallback itself fails: status 500 and a plain-text body
// naming the decoded path.
TEST(AssetServing, WithoutAnEntryPageTheAnswerIs500WithThePath) {
    HandMadeTable t;
    t.add("/logo.png", "\x89PNG\r\n\x1a\n").add_corrupt("/index.html", false);
    AssetServer server(t.table(), base_policy(), kPort);
    for (const auto& [target, path] : std::vector<std::pair<std::string, std::string>>{
             {"/settings/", "settings"}, {"/", "index.html"}, {"/%C3%A9?x", "\xC3\xA9"}}) {
        auto r = server.serve(target, true);
        EXPECT_EQ(r.status, 500u) << target;
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
        EXPECT_TRUE(r.header("Content-Security-Policy").empty());
        EXPECT_EQ(r.body, "asset not found: " + path);
    }
    // Other assets are still served normally.
    EXPECT_EQ(server.serve("/logo.png", false).status, 200u);

    AssetServer empty(host::EmbeddedAssetTable{}, base_policy(), kPort);
    EXPECT_EQ(empty.serve("/", false).body, "asset not found: index.html");
}

TEST(AssetServing, GzipAndIdentityGiveTheSameBytes) {
    auto t = standard_table();
    AssetServer server(t.table(), base_policy(), kPort);
    for (const auto& key : t.keys()) {
        // The two corrupt blocks are skipped because they would fall back to the entry page.
        if (key.find("broken") != std::string::npos || key.find("cut-") != std::string::npos) continue;
        auto identity = server.serve(key, false);
        auto compressed = server.serve(key, true);
        EXPECT_TRUE(identity.header("Content-Encoding").empty()) << key;
        EXPECT_EQ(identity.header("Content-Type"), compressed.header("Content-Type")) << key;
        if (key.ends_with(".html")) {
            // Pages are rewritten per response and go out as they are.
            EXPECT_TRUE(compressed.header("Content-Encoding").empty()) << key;
            continue;
        }
        EXPECT_EQ(compressed.header("Content-Encoding"), "gzip") << key;
        EXPECT_EQ(compressed.header("Vary"), "Accept-Encoding") << key;
        auto inflated = host::gunzip(reinterpret_cast<const unsigned char*>(compressed.body.data()),
                                      compressed.body.size(), 0);
        ASSERT_TRUE(inflated) << key;
        EXPECT_EQ(*inflated, identity.body) << key;
        EXPECT_EQ(identity.body, t.content(key)) << key;
    }
    // Files with identical content share one block and come out identical.
    EXPECT_EQ(server.find("/vendor/ppt/worker.mjs")->gzip_data, server.find("/assets/worker-C5LZNsKY.mjs")->gzip_data);
    // The shared block also comes out identical when served compressed.
    EXPECT_EQ(server.serve("/vendor/ppt/worker.mjs", true).body, server.serve("/assets/worker-C5LZNsKY.mjs", true).body);
}

// decode_count counts inflations; gzip-accepting requests for ordinary assets send the stored
// block and do not decode.
TEST(AssetServing, EachAssetIsDecompressedAtMostOnce) {
    auto t = standard_table();
    AssetServer server(t.table(), base_policy(), kPort);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(server.serve("/assets/index-ab12cd34.js", true).header("Content-Encoding"), "gzip");
    }
    EXPECT_EQ(server.decode_count(), 0u) << "a client that takes gzip gets the stored bytes";
    for (int i = 0; i < 5; ++i) {
        server.serve("/assets/index-ab12cd34.js", false);
        server.serve("/settings", true);
    }
    // One decode for the script asked for without gzip and one for the entry page behind
    // "/settings"; the repeats hit the cache.
    EXPECT_EQ(server.decode_count(), 2u);
    // A block that turns out not to decode is tried once; the entry page it falls back to is cached.
    server.serve("/assets/cut-00000000.js", false);
    server.serve("/assets/cut-00000000.js", false);
    // The failed decode of the cut block counts once and is not retried on the second request.
    EXPECT_EQ(server.decode_count(), 3u);
}

// The base policy supplies default-src, style-src and connect-src; pages add their nonces and
// hashes to script-src and style-src.
TEST(AssetServing, EveryPageCarriesThePolicyWithFreshNoncesThatMatchItsTags) {
    auto t = standard_table();
    AssetServer server(t.table(), base_policy(), kPort);
    const std::vector<std::string> global = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='",
                                             "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
    for (const std::string target : {"/", "/settings", "/about", "/docs/"}) {
        auto r = server.serve(target, true);
        const std::string policy(r.header("Content-Security-Policy"));
        ASSERT_FALSE(policy.empty()) << target;
        // No nonce placeholder in these pages: the script directive gets the global hashes after 'self'.
        std::vector<std::string> want = {"'self'", "'wasm-unsafe-eval'"};
        want.insert(want.end(), global.begin(), global.end());
        EXPECT_EQ(directive(policy, "script-src"), want) << target;
        EXPECT_EQ(directive(policy, "style-src"), (std::vector<std::string>{"'unsafe-inline'", "'self'"}));
        EXPECT_EQ(directive(policy, "connect-src"),
                  (std::vector<std::string>{"'self'", "ws://127.0.0.1:41234", "ws://localhost:41234", "https:"}));
        EXPECT_EQ(directive(policy, "default-src"), std::vector<std::string>{"'self'"});
    }

    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        // Three requests for the same page must never repeat a nonce.
        auto r = server.serve("/prototypes/task-navigation.html", false);
        const std::string policy(r.header("Content-Security-Policy"));
        EXPECT_EQ(r.body.find("__MIVORA_"), std::string::npos) << "a placeholder was left in the page";
        const auto nonces = nonces_in(r.body);
        // The inline script has no nonce attribute, so only the two style elements and the remote
        // script carry one.
        ASSERT_EQ(nonces.size(), 3u);  // two style elements, one remote script
        for (const auto& n : nonces) {
            EXPECT_TRUE(std::regex_match(n, std::regex("[0-9]{1,20}"))) << n;
            EXPECT_TRUE(seen.insert(n).second) << "nonce " << n << " came twice";
        }
        const auto script = directive(policy, "script-src");
        // Directive order: the base sources, then the script nonce, then global hashes, then the
        // page's own hash.
        std::vector<std::string> want = {"'self'", "'wasm-unsafe-eval'", "'nonce-" + nonces[1] + "'"};
        want.insert(want.end(), global.begin(), global.end());
        want.push_back("'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='");
        EXPECT_EQ(script, want);
        EXPECT_EQ(directive(policy, "style-src"),
                  (std::vector<std::string>{"'unsafe-inline'", "'self'", "'nonce-" + nonces[0] + "'",
                                            "'nonce-" + nonces[2] + "'"}));
        for (const auto& forbidden : {"'unsafe-inline'", "'unsafe-eval'"})
            EXPECT_EQ(std::count(script.begin(), script.end(), forbidden), 0) << forbidden;
    }

    for (const std::string asset : {"/assets/index-ab12cd34.js", "/agents/claude.svg", "/vendor/ppt/LICENSE"})
        EXPECT_TRUE(server.serve(asset, true).header("Content-Security-Policy").empty()) << asset;

    // Without a policy, pages carry none.
    AssetServer unguarded(t.table(), std::nullopt, kPort);
    EXPECT_TRUE(unguarded.serve("/", false).header("Content-Security-Policy").empty());
    // The page's hash list combines the two global hashes with its own one.
    EXPECT_EQ(server.csp_hashes("/prototypes/task-navigation.html").size(), 3u);
    EXPECT_EQ(server.csp_hashes("/index.html").size(), 2u);
}

// build_page_csp rewrites the page in place and takes nonces from the supplied generator; here a
// counter makes them 1, 2 and so on.
TEST(AssetPageCsp, NoncesAndHashesJoinTheirDirectives) {
    struct Case {
        std::string base, page;
        std::vector<std::string> global, own;
        std::string policy, served;
    };
    const std::vector<Case> cases = {
        {"default-src 'self'; script-src 'self' 'wasm-unsafe-eval'", "<p>", {}, {},
         "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'", "<p>"},
        // A directive the page needs and the base lacks is added, with 'self'.
        {"default-src 'self'", "<style nonce=\"__MIVORA_STYLE_NONCE__\"><script nonce=\"__MIVORA_SCRIPT_NONCE__\">", {}, {},
         "default-src 'self'; script-src 'self' 'nonce-1'; style-src 'self' 'nonce-2'",
         "<style nonce=\"2\"><script nonce=\"1\">"},
        {"script-src https:", "x", {"'sha256-g'"}, {"'sha256-p'"}, "script-src https: 'self' 'sha256-g' 'sha256-p'", "x"},
        // Repeated directives: the first counts; blanks and empty parts vanish.
        {"  img-src a ;; img-src b;SCRIPT-SRC  'self'  ", "x", {}, {}, "img-src a; script-src 'self'", "x"},
    };
    for (const auto& c : cases) {
        std::uint64_t next = 0;
        std::vector<AssetCspHash> global, own;
        for (auto& h : c.global) global.push_back({CspDirective::Script, h});
        for (auto& h : c.own) own.push_back({CspDirective::Script, h});
        std::string page = c.page;
        EXPECT_EQ(host::build_page_csp(host::parse_content_security_policy(c.base), page, global, own, [&] { return ++next; }),
                  c.policy)
            << c.base;
        EXPECT_EQ(page, c.served);
    }
}

TEST(AssetServing, TheRealExecutableServesTheEntryPageWithItsPolicy) {
    // Skipped when the build embeds no assets.
    if (host::embedded_assets().empty()) GTEST_SKIP() << "built without the web interface";
    testing::MivoraProcess mivora({"--headless"});
    // The process's first output line holds the local URL, from which the port is read.
    auto line = mivora.first_line();
    ASSERT_TRUE(line) << mivora.stderr_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/)"))) << *line;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    const std::string host = "127.0.0.1:" + std::to_string(port);

    for (const std::string target : {"/", "/index.html?overlay=voice", "/settings"}) {
        auto reply = testing::http_get(port, target, host, "gzip");
        EXPECT_EQ(reply.status, 200u) << target;
        EXPECT_EQ(std::string(reply.headers["Content-Type"]), "text/html") << target;
        const std::string policy(reply.headers["Content-Security-Policy"]);
        EXPECT_EQ(directive(policy, "default-src"), std::vector<std::string>{"'self'"}) << policy;
        const auto script = directive(policy, "script-src");
        ASSERT_GE(script.size(), 2u) << policy;
        EXPECT_EQ(script[0], "'self'");
        EXPECT_EQ(script[1], "'wasm-unsafe-eval'");
        EXPECT_EQ(std::count(script.begin(), script.end(), "'unsafe-eval'"), 0);
        EXPECT_EQ(std::count(script.begin(), script.end(), "'unsafe-inline'"), 0);
        const auto connect = directive(policy, "connect-src");
        EXPECT_NE(std::find(connect.begin(), connect.end(), "ws://" + host), connect.end()) << policy;
        EXPECT_TRUE(reply.headers["Access-Control-Allow-Origin"].empty());
        // The page body is readable as is because pages go out without gzip even to a client that
        // accepts it.
        EXPECT_NE(reply.body.find("<div id=\"root\">"), std::string::npos);
    }
    // A Host header naming another host is refused with 421.
    EXPECT_EQ(testing::http_get(port, "/", "evil.example:" + std::to_string(port)).status, 421u);
    EXPECT_EQ(mivora.stop(), 0);
}

}  // namespace
}  // namespace mivora
