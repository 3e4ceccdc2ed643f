#pragma once
// The application update check: every configured update source is asked at the same time, through
// the user's proxy, whether a newer version exists; the best answer is handed to the interface
// with handles for the updater's later steps. Installing is not available on this platform.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/application_update/update_config.hpp"
#include "network/network_proxy.hpp"
#include "core/json_codec.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

// An update that one source offers for this platform.
struct AvailableUpdate {
    std::string current_version;  // the running version
    std::string version;          // the offered version
    std::optional<std::string> body;  // release notes
    std::optional<std::string> date;  // publication date, as the manifest gives it
    json raw_json;                // the manifest
    std::string download_url;     // serialized address of the package for this platform
    std::string signature;        // the package's signature
    std::string target;           // the platform key, e.g. "linux-x86_64"
};

// The platform key this build looks for in a manifest's "platforms".
std::string default_update_target();

// Reads a manifest: {"version", "notes"?, "pub_date"?, "platforms": {target: {"url", "signature"}}}
// (or "url" and "signature" at the top). Absent when the offered version is not newer.
Result<std::optional<AvailableUpdate>> read_update_manifest(const json& manifest, std::string_view current_version,
                                                            std::string_view target);

// Update objects held for a window, by 32-bit handle. Entries of a window go away with it.
class UpdateResourceTable {
public:
    static UpdateResourceTable& shared();

    std::uint32_t add(const std::shared_ptr<host::Window>& owner, AvailableUpdate update);
    std::optional<AvailableUpdate> get(const host::Window& owner, std::uint32_t rid) const;
    bool release(const host::Window& owner, std::uint32_t rid);
    std::size_t size() const;

private:
    struct Entry {
        std::weak_ptr<host::Window> owner;
        const host::Window* key = nullptr;
        AvailableUpdate update;
    };
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, Entry> entries_;
};

struct UpdateAlternate {
    std::uint32_t rid = 0;
    std::string host;
};

struct UpdateMetadata {
    std::uint32_t rid = 0;
    std::string current_version;
    std::string version;
    std::optional<std::string> body;
    json raw_json;
    std::string host;
    std::optional<UpdateAlternate> alternate;
};

struct ApplicationUpdateOptions {
    std::optional<json> updater_config = builtin_plugin_config("updater");
    std::string current_version = std::string(kApplicationManifest.version);
    std::string target = default_update_target();
    std::chrono::milliseconds request_timeout{6'000};  // each request of a check
    std::chrono::milliseconds connect_timeout{6'000};
    std::chrono::milliseconds read_timeout{15'000};
    UpdateDownloadLocations locations;
    SystemProxyReader system_proxy;           // empty: the desktop's settings
    UpdateResourceTable* resources = nullptr;  // empty: the shared table
    std::string ca_file;                       // extra trust anchors (tests)
};

// `window` owns the handles of the answer.
Result<std::optional<UpdateMetadata>> check_application_update(const NetworkProxySettings& settings,
                                                               const std::shared_ptr<host::Window>& window);
Result<std::optional<UpdateMetadata>> check_application_update(const NetworkProxySettings& settings,
                                                               const std::shared_ptr<host::Window>& window,
                                                               const ApplicationUpdateOptions& options);

inline constexpr std::string_view kUpdateInstallUnsupported = "Installing updates is not supported on this platform";

// Downloading and installing a checked update: not available on this platform.
Unit install_application_update(const host::Window& window, std::uint32_t rid);

// "check_application_update".
void register_application_update_commands(ipc::CommandTable& table);

}  // namespace mivora

// [handle, host]
template <>
struct mivora::JsonCodec<mivora::UpdateAlternate> {
    static Result<UpdateAlternate> read(const json& v) {
        if (!v.is_array() || v.size() != 2) return type_mismatch(v, "a sequence of two elements");
        auto rid = JsonCodec<std::uint32_t>::read(v[0]);
        if (!rid) return fail(rid.error());
        auto host = JsonCodec<std::string>::read(v[1]);
        if (!host) return fail(host.error());
        return UpdateAlternate{*rid, *host};
    }
    static json write(const UpdateAlternate& a) { return json::array({a.rid, a.host}); }
};

template <>
struct mivora::JsonRecord<mivora::UpdateMetadata> {
    static constexpr std::string_view name = "UpdateMetadata";
    static constexpr auto fields = std::make_tuple(
        field("rid", &UpdateMetadata::rid), field("currentVersion", &UpdateMetadata::current_version),
        field("version", &UpdateMetadata::version), field("body", &UpdateMetadata::body),
        field("rawJson", &UpdateMetadata::raw_json), field("host", &UpdateMetadata::host),
        field("alternate", &UpdateMetadata::alternate));
};
