#pragma once
// The latest published version of an agent's program, asked of the agent's public release source.
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "network/network_proxy.hpp"

namespace mivora {

inline constexpr std::string_view kUnknownAgent = "Unknown agent";
inline constexpr std::string_view kInvalidVersionResponse = "Invalid version response";
inline constexpr std::string_view kVersionCheckUserAgent = "Mivora version check";

// Environment variables that replace the base address of a release source (for a mirror, or a
// loopback feed in tests); unset or empty keeps the default.
inline constexpr std::string_view kNpmRegistryVariable = "MIVORA_NPM_REGISTRY_URL";
inline constexpr std::string_view kQoderReleasesVariable = "MIVORA_QODER_RELEASES_URL";
inline constexpr std::string_view kAntigravityUpdatesVariable = "MIVORA_ANTIGRAVITY_UPDATES_URL";

// The base addresses of the three kinds of release source. Requests go over HTTPS; plain HTTP is
// accepted only for this machine.
struct AgentReleaseSources {
    std::string npm_registry = "https://registry.npmjs.org";
    std::string qoder_releases = "https://qoder-releases.example";
    std::string antigravity_updates = "https://antigravity-updates.example";
};

// The defaults with the environment's replacements.
AgentReleaseSources agent_release_sources();

// Where an agent's latest version is published and the member of the document that holds it.
struct AgentVersionDocument {
    std::string url;
    std::string key;
};

// The document for `agent_id`, or kUnknownAgent.
Result<AgentVersionDocument> agent_version_document(std::string_view agent_id, const AgentReleaseSources& sources);

struct AgentVersionCheckOptions {
    std::chrono::milliseconds timeout{12'000};  // the whole request
    std::string ca_file;                        // extra trust anchors (tests)
};

// One GET of the agent's document through `proxy` (never for a source on this machine), and the
// trimmed version member (1 to 128 bytes). Blocks.
Result<std::string> check_agent_latest_version(std::string_view agent_id, const ResolvedNetworkProxy& proxy,
                                               const AgentReleaseSources& sources,
                                               const AgentVersionCheckOptions& options = {});

}  // namespace mivora
