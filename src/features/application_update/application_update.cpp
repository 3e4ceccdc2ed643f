/*
 * Looks for a newer release across every configured update endpoint and records what it finds for
 * the calling window. check_application_update reads the endpoint URLs and builds one HTTP client
 * per endpoint from a shared base with timeouts, size and redirect caps and a proxy. It then
 * requests all manifests at once and passes each answer through read_update_manifest. Of the newer
 * versions it keeps the highest, looks for a second download of that release, and stores each in
 * UpdateResourceTable under the window, so the caller gets resource ids and hosts in place of URLs
 * and signatures.
 */
#include "features/application_update/application_update.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "features/application_update/semantic_version.hpp"
#include "core/web_url.hpp"
#include "core/http_client.hpp"

namespace mivora {
namespace {

// Caps each manifest response at 1 MiB through max_response_bytes, and caps how many redirects one
// request may follow.
constexpr std::size_t kManifestSizeCap = 1024 * 1024;
constexpr long kManifestRedirects = 10;

Result<std::string> manifest_text(const json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string())
        return fail(fmt::format("the update manifest has no `{}` text", key));
    return it->get<std::string>();
}

std::optional<std::string> optional_manifest_text(const json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first URL that does not parse fails the whole list; an empty list is accepted here.
Result<std::vector<WebUrl>> read_endpoints(const json& config) {
    if (!config.is_object()) return type_mismatch(config, "struct UpdaterConfig");
    auto it = config.find("endpoints");
    if (it == config.end()) return fail("missing field `endpoints`");
    auto texts = JsonCodec<std::vector<std::string>>::read(*it);
    if (!texts) return fail(texts.error());
    std::vector<WebUrl> endpoints;
    for (const auto& text : *texts) {
        auto url = parse_web_url(text);
        if (!url) return fail(fmt::format("invalid URL `{}`: {}", text, url.error()));
        endpoints.push_back(std::move(*url));
    }
    return endpoints;
}

// What one source answered: an update, nothing newer, or the reason it failed.
Result<std::optional<AvailableUpdate>> interpret_answer(const http::HttpOutcome& outcome,
                                                        const ApplicationUpdateOptions& options) {
    if (!outcome) return fail(outcome.error().message);
    // 204 No Content means the same as a manifest that is not newer: an answer without an update,
    // not a failure.
    if (outcome->status == 204) return std::optional<AvailableUpdate>{};
    if (outcome->status < 200 || outcome->status > 299)
        return fail(fmt::format("the update manifest request answered HTTP {}", outcome->status));
    json manifest;
    try {
        manifest = json::parse(outcome->body);
    } catch (const json::exception& ex) {
        return fail(fmt::format("the update manifest is not valid JSON: {}", ex.what()));
    }
    return read_update_manifest(manifest, options.current_version, options.target);
}

struct Candidate {
    AvailableUpdate update;
    SemanticVersion version;
};

}  // namespace

std::string default_update_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#else
    return "linux-unknown";
#endif
}

Result<std::optional<AvailableUpdate>> read_update_manifest(const json& manifest, std::string_view current_version,
                                                            std::string_view target) {
    if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
    auto version_text = manifest_text(manifest, "version");
    if (!version_text) return fail(version_text.error());
    std::string_view bare = *version_text;
    // Only the offered version loses a leading v; current_version must already be bare.
    if (bare.starts_with('v')) bare.remove_prefix(1);
    auto offered = parse_semantic_version(bare);
    if (!offered) return fail(fmt::format("invalid version `{}`: {}", *version_text, offered.error()));
    auto current = parse_semantic_version(current_version);
    if (!current) return fail(fmt::format("invalid current version `{}`: {}", current_version, current.error()));
    // An equal or older version returns no update before url and signature are read, so such a
    // manifest may lack them.
    if (compare_precedence(*offered, *current) <= 0) return std::optional<AvailableUpdate>{};

    // Without `platforms` the top level carries url and signature; with it, the target's entry
    // must exist and be an object.
    const json* entry = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object()) return fail("the update manifest's `platforms` is not an object");
        auto it = platforms->find(std::string(target));
        if (it == platforms->end() || !it->is_object())
            return fail(fmt::format("the platform `{}` was not found in the update manifest", target));
        entry = &*it;
    }
    auto url_text = manifest_text(*entry, "url");
    if (!url_text) return fail(url_text.error());
    auto signature = manifest_text(*entry, "signature");
    if (!signature) return fail(signature.error());
    auto url = parse_web_url(*url_text);
    if (!url) return fail(fmt::format("invalid download URL `{}`: {}", *url_text, url.error()));

    AvailableUpdate update;
    update.current_version = std::string(current_version);
    update.version = offered->to_string();
    // Notes and publication date come from the top level, even when url and signature come from a
    // platform entry.
    update.body = optional_manifest_text(manifest, "notes");
    update.date = optional_manifest_text(manifest, "pub_date");
    update.raw_json = manifest;
    update.download_url = url->serialize();
    update.signature = std::move(*signature);
    update.target = std::string(target);
    return std::optional<AvailableUpdate>(std::move(update));
}

// ---- resource table ------------------------------------------------------------------------------

UpdateResourceTable& UpdateResourceTable::shared() {
    static UpdateResourceTable table;
    return table;
}

std::uint32_t UpdateResourceTable::add(const std::shared_ptr<host::Window>& owner, AvailableUpdate update) {
    std::lock_guard lock(mutex_);
    // Entries whose window is gone are dropped only here, on each add.
    std::erase_if(entries_, [](const auto& item) { return item.second.owner.expired(); });
    std::uint32_t rid = next_++;
    // When the counter wraps to 0 it restarts at 1, so 0 is not issued again after a wrap.
    if (next_ == 0) next_ = 1;
    // The entry keeps a weak owner to detect expiry and the raw pointer as the identity that get
    // and release compare.
    entries_[rid] = Entry{owner, owner.get(), std::move(update)};
    return rid;
}

std::optional<AvailableUpdate> UpdateResourceTable::get(const host::Window& owner, std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    // A wrong window, an unknown id or a closed window all read as none; the stored update is
    // returned as a copy.
    if (it == entries_.end() || it->second.key != &owner || it->second.owner.expired()) return std::nullopt;
    return it->second.update;
}

bool UpdateResourceTable::release(const host::Window& owner, std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    // Unlike get, release does not test expiry; only the id and the window identity must match.
    if (it == entries_.end() || it->second.key != &owner) return false;
    entries_.erase(it);
    return true;
}

std::size_t UpdateResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- the check -----------------------------------------------------------------------------------

Result<std::optional<UpdateMetadata>> check_application_update(const NetworkProxySettings& settings,
                                                               const std::shared_ptr<host::Window>& window) {
    return check_application_update(settings, window, ApplicationUpdateOptions{});
}

Result<std::optional<UpdateMetadata>> check_application_update(const NetworkProxySettings& settings,
                                                               const std::shared_ptr<host::Window>& window,
                                                               const ApplicationUpdateOptions& options) {
    if (!options.updater_config) return fail("Missing updater configuration");
    auto endpoints = read_endpoints(*options.updater_config);
    if (!endpoints) return fail("Invalid updater endpoints: " + endpoints.error());

    // A system_proxy in the options is passed on to the resolver; without one, the single-argument
    // overload resolves the settings.
    auto resolved = options.system_proxy ? resolve_network_proxy_settings(settings, options.system_proxy)
                                         : resolve_network_proxy_settings(settings);
    if (!resolved) return fail(resolved.error());

    // One proxy for every request scheme: the HTTPS address, else the HTTP one.
    http::HttpClientBuilder base;
    base.timeout(options.request_timeout)
        .connect_timeout(options.connect_timeout)
        .read_timeout(options.read_timeout)
        .max_redirects(kManifestRedirects)
        .max_response_bytes(kManifestSizeCap)
        .user_agent(fmt::format("Mivora/{} updater", options.current_version));
    if (!options.ca_file.empty()) base.ca_file(options.ca_file);
    const auto& proxy = resolved->https_proxy ? resolved->https_proxy : resolved->http_proxy;
    if (proxy) {
        auto with_proxy = std::move(base).proxy(http::ProxyScope::All, *proxy, resolved->no_proxy);
        if (!with_proxy) return fail("Invalid update proxy configuration");
        base = std::move(*with_proxy);
    } else if (resolved->mode == "disabled") {
        base.no_proxy();
    }

    struct Source {
        std::string host;
        http::HttpClient client;
    };
    std::vector<Source> sources;
    std::vector<http::HttpClient::Job> jobs;
    for (const auto& endpoint : *endpoints) {
        // Manifests travel over HTTPS (redirects included); plain HTTP only to this machine.
        const bool local = endpoint.host && is_loopback_host(*endpoint.host);
        if (endpoint.scheme != "https" && !(endpoint.scheme == "http" && local))
            return fail(fmt::format("The update endpoint `{}` must use HTTPS",
                                    mask_proxy_credentials(endpoint.serialize()).value_or(std::string())));
        http::HttpClientBuilder builder = base;
        // An HTTPS endpoint may use HTTPS only, redirects included, while a loopback HTTP endpoint
        // may use either.
        builder.protocols(endpoint.scheme == "https" ? "https" : "http,https");
        auto client = builder.build();
        if (!client) return fail(client.error());
        sources.push_back(Source{endpoint.host_or_empty(), std::move(*client)});
    }
    // Jobs hold pointers into sources, so they are built only after sources stops growing; taking
    // them in the first loop could leave pointers dangling after a reallocation.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        http::HttpRequest request;
        // Index i of endpoints and of sources match because every endpoint either adds exactly one
        // source or ends the check.
        request.url = (*endpoints)[i].serialize();
        request.headers.push_back({"Accept", "application/json"});
        jobs.push_back({&sources[i].client, std::move(request)});
    }

    std::vector<Candidate> candidates;
    std::vector<std::string> failures;
    bool answered_without_update = false;
    http::HttpClient::send_all(jobs, [&](std::size_t index, http::HttpOutcome outcome) {
        const auto& host = sources[index].host;
        auto answer = interpret_answer(outcome, options);
        if (!answer) {
            failures.push_back(fmt::format("{}: {}", host, answer.error()));
            return;
        }
        if (!*answer) {
            answered_without_update = true;
            return;
        }
        // Parses the version again from the update's text to rank candidates; a failure here
        // counts like any other failed source.
        auto version = parse_semantic_version((*answer)->version);
        if (!version) {
            failures.push_back(fmt::format("{}: {}", host, version.error()));
            return;
        }
        candidates.push_back(Candidate{std::move(**answer), std::move(*version)});
    });

    // One source answering without an update outweighs every failure: with one endpoint on 204 and
    // another on HTTP 500, the check returns no update and no error.
    if (candidates.empty() && !answered_without_update) {
        // No failures, no candidates and no answer without an update, as with an empty endpoint
        // list.
        if (failures.empty()) return fail("No update sources configured");
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
        return fail(std::move(joined));
    }
    if (candidates.empty()) return std::optional<UpdateMetadata>{};

    // Highest precedence first; stable_sort keeps equal versions in the order the callback saw
    // them, so the first of those becomes the chosen one.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return compare_precedence(a.version, b.version) > 0;
    });
    const AvailableUpdate& chosen = candidates.front().update;

    std::optional<AvailableUpdate> alternate;
    // A second source offering the same version and signature at a different URL becomes the
    // alternate download.
    for (std::size_t i = 1; i < candidates.size() && !alternate; ++i) {
        const auto& other = candidates[i].update;
        if (other.version == chosen.version && other.signature == chosen.signature &&
            other.download_url != chosen.download_url)
            alternate = other;
    }
    // Otherwise an alternate is derived only when the chosen URL equals one of two fixed release
    // URL patterns built from the version, and it swaps in the other pattern with everything else
    // unchanged.
    if (!alternate) {
        const std::string v = candidates.front().version.to_string();
        const std::string code_hosting = fmt::format("{}/releases/download/v{}/Mivora_{}_x64-setup.exe",
                                                     options.locations.code_hosting_repository, v, v);
        const std::string former =
            fmt::format("https://{}/releases/Bravelin_{}_x64-setup.exe", options.locations.former_download_host, v);
        if (chosen.download_url == code_hosting) {
            alternate = chosen;
            alternate->download_url = former;
        } else if (chosen.download_url == former) {
            alternate = chosen;
            alternate->download_url = code_hosting;
        }
    }

    // The window is checked only after the network work, so a missing window still costs every
    // request.
    if (!window) return fail("the calling web view does not belong to a web-view window");
    // A table in the options replaces the shared one, which install_application_update always
    // reads.
    auto& table = options.resources ? *options.resources : UpdateResourceTable::shared();
    auto host_of = [](const std::string& address) {
        auto url = parse_web_url(address);
        return url ? url->host_or_empty() : std::string();
    };
    UpdateMetadata metadata;
    metadata.current_version = chosen.current_version;
    metadata.version = chosen.version;
    metadata.body = chosen.body;
    metadata.raw_json = chosen.raw_json;
    metadata.host = host_of(chosen.download_url);
    metadata.rid = table.add(window, chosen);
    if (alternate) {
        std::string alternate_host = host_of(alternate->download_url);
        metadata.alternate = UpdateAlternate{table.add(window, std::move(*alternate)), std::move(alternate_host)};
    }
    return std::optional<UpdateMetadata>(std::move(metadata));
}

Unit install_application_update(const host::Window& window, std::uint32_t rid) {
    // Checks the id against the shared table and the window, then fails in both cases, with an
    // invalid-id message or kUpdateInstallUnsupported.
    if (!UpdateResourceTable::shared().get(window, rid)) return fail(fmt::format("resource id {} is invalid", rid));
    return fail(std::string(kUpdateInstallUnsupported));
}

void register_application_update_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Registers the check as an async command taking `settings` and the calling window, and runs
    // it with default options.
    t.async("check_application_update",
            [](NetworkProxySettings settings, std::shared_ptr<host::Window> window) {
                return check_application_update(settings, window);
            },
            arg<NetworkProxySettings>("settings"), calling_window());
}

}  // namespace mivora
