/*
 * Finds the newest published version of an agent's program. agent_release_sources picks the base
 * addresses, and agent_version_document maps an agent id to a JSON document's URL and the member
 * holding the version. check_agent_latest_version fetches that document through the stored proxy
 * and returns the trimmed version string. The address must use HTTPS, except plain HTTP to a
 * loopback host.
 */
#include "agents/agent_cli_versions.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>

#include <cstdlib>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "core/web_url.hpp"

namespace mivora {

namespace {

// A version longer than this many bytes after trimming is rejected as invalid.
constexpr std::size_t kMaxVersionBytes = 128;
// The client refuses responses larger than 4 MiB.
constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 3;

// The test override's address of that name first, then the variable (which wins when both are set).
void override_from_environment(std::string& base, std::string_view override_name, std::string_view variable) {
    // Only the first listed override address is used.
    if (auto replaced = http::outside_addresses(override_name); !replaced.empty()) base = replaced.front();
    // An empty variable is ignored, leaving the earlier base in place.
    if (const char* value = std::getenv(std::string(variable).c_str()); value && *value) base = value;
}

// Strips every trailing slash, so "R//" becomes "R" and joining with "/" never doubles it.
std::string without_trailing_slash(std::string base) {
    while (base.ends_with('/')) base.pop_back();
    return base;
}

// The updater's name for this machine's architecture.
std::string machine_architecture() {
    struct utsname name {};
    // A failed uname leaves machine empty.
    std::string machine = ::uname(&name) == 0 ? name.machine : "";
    if (machine == "x86_64") return "amd64";
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    // Other names such as riscv64 pass through unchanged; only an empty name falls back to amd64.
    return machine.empty() ? "amd64" : machine;
}

struct NpmPackage {
    std::string_view agent;
    std::string_view package;
};

// Agents whose latest version is read from the npm registry, keyed by package name.
constexpr NpmPackage kNpmPackages[] = {
    {"claude", "@anthropic-ai/claude-code"},
    {"codex", "@openai/codex"},
    {"opencode", "opencode-ai"},
    {"pi", "@earendil-works/pi-coding-agent"},
};

}  // namespace

AgentReleaseSources agent_release_sources() {
    AgentReleaseSources sources;
    override_from_environment(sources.npm_registry, "npmRegistry", kNpmRegistryVariable);
    override_from_environment(sources.qoder_releases, "qoderReleases", kQoderReleasesVariable);
    override_from_environment(sources.antigravity_updates, "antigravityUpdates", kAntigravityUpdatesVariable);
    return sources;
}

Result<AgentVersionDocument> agent_version_document(std::string_view agent_id, const AgentReleaseSources& sources) {
    for (const auto& [agent, package] : kNpmPackages) {
        // The scope's "@" and "/" stay as they are: the registry serves "/@scope/name/latest".
        if (agent == agent_id)
            return AgentVersionDocument{fmt::format("{}/{}/latest", without_trailing_slash(sources.npm_registry), package),
                                        "version"};
    }
    // The qoder manifest keeps its version under "latest", not "version".
    if (agent_id == "qoder")
        return AgentVersionDocument{without_trailing_slash(sources.qoder_releases) + "/qoder-cli-cn/channels/manifest.json",
                                    "latest"};
    // The antigravity manifest depends on the machine: base R on aarch64 gives
    // R/manifests/linux_arm64.json.
    if (agent_id == "antigravity")
        return AgentVersionDocument{fmt::format("{}/manifests/linux_{}.json",
                                                without_trailing_slash(sources.antigravity_updates),
                                                machine_architecture()),
                                    "version"};
    // Any other id, an empty one included, is an unknown agent.
    return fail(std::string(kUnknownAgent));
}

Result<std::string> check_agent_latest_version(std::string_view agent_id, const ResolvedNetworkProxy& proxy,
                                               const AgentReleaseSources& sources,
                                               const AgentVersionCheckOptions& options) {
    auto document = agent_version_document(agent_id, sources);
    if (!document) return fail(document.error());
    auto address = parse_web_url(document->url);
    if (!address) return fail(fmt::format("Invalid version source address `{}`: {}", document->url, address.error()));
    // Release sources are reached over HTTPS; plain HTTP only on this machine, and never through a
    // proxy there.
    const bool local = address->host && is_loopback_host(*address->host);
    if (address->scheme != "https" && !(address->scheme == "http" && local))
        return fail(fmt::format("The version source `{}` must use HTTPS", document->url));

    // The protocol list follows the scheme rule above: HTTPS only, plus HTTP for a loopback
    // source.
    http::HttpClientBuilder builder;
    builder.timeout(options.timeout)
        .max_redirects(kMaxRedirects)
        .max_response_bytes(kMaxDocumentBytes)
        .user_agent(std::string(kVersionCheckUserAgent))
        .protocols(local ? "http,https" : "https");
    // An empty ca_file leaves the certificate setting untouched.
    if (!options.ca_file.empty()) builder.ca_file(options.ca_file);
    auto configured = apply_proxy_to_http_client(std::move(builder), proxy);
    if (!configured) return fail(configured.error());
    if (local) configured->loopback();
    auto client = configured->build();
    if (!client) return fail(client.error());

    auto response = client->get(document->url, {{"Accept", "application/json"}});
    if (!response) return fail(response.error().message);
    // Only 4xx and 5xx statuses fail here; any other status goes on to parsing the body.
    if (response->status >= 400 && response->status <= 599)
        return fail(fmt::format("HTTP status {} for url ({})", response->status, document->url));
    json body;
    try {
        body = json::parse(response->body);
    } catch (const json::exception& ex) {
        return fail(fmt::format("error decoding response body: {}", ex.what()));
    }
    // The document must be a JSON object whose member at the key is a string.
    if (!body.is_object()) return fail(std::string(kInvalidVersionResponse));
    auto member = body.find(document->key);
    if (member == body.end() || !member->is_string()) return fail(std::string(kInvalidVersionResponse));
    const std::string_view version = trim_unicode_space(member->get_ref<const std::string&>());
    // The trimmed version must be 1 to 128 bytes and is returned as published, with no further
    // checks.
    if (version.empty() || version.size() > kMaxVersionBytes) return fail(std::string(kInvalidVersionResponse));
    return std::string(version);
}

}  // namespace mivora
