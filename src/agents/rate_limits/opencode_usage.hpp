#pragma once
// The quota of the credentials OpenCode keeps in its "auth.json" (XDG_DATA_HOME/opencode, else
// ~/.local/share/opencode): per credential one request (two for OpenCode's own console) to its
// provider's usage service, each answer turned into quota fields.
//
// Safety: tokens and keys go only into request headers; no answer, event, log or error text ever
// carries one (errors are fixed codes). Requests use the application's one HTTP client with the
// proxy set explicitly (never the environment's), TLS verified, redirects not followed, 10 s per
// request, and a body cut off once it passes 1 MiB. The services' base addresses are the real ones
// unless the test override of outside addresses (MIVORA_OUTSIDE_OVERRIDE) names others, under
// "opencode", "opencode-console", "anthropic" and "chatgpt".
//
// Results are cached per (file content, proxy settings); a failed check is answered as it came out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/rate_limits/quota_cache.hpp"
#include "agents/rate_limits/quota_fields.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "ipc/command_table.hpp"
#include "network/network_proxy.hpp"

namespace mivora {

inline constexpr std::string_view kOpenCodeUsageUpdatedEvent = "opencode-usage-updated";
inline constexpr std::string_view kOpenCodeLoginChanged = "OpenCode login changed during usage query";
inline constexpr std::string_view kOpenCodeUsageTaskFailed = "OpenCode usage task failed";
inline constexpr std::size_t kOpenCodeMaxCredentials = 64;
inline constexpr std::size_t kOpenCodeMaxBodyBytes = 1'048'576;

struct OpenCodeUsageAccount {
    std::string provider;
    std::string status = "ok";
    std::optional<std::string> error;
    QuotaFields quota;
    friend bool operator==(const OpenCodeUsageAccount&, const OpenCodeUsageAccount&) = default;
};

struct OpenCodeUsageData {
    std::vector<OpenCodeUsageAccount> accounts;
    std::string status = "ok";
    std::optional<std::string> error;
    std::int64_t updated_at = 0;
    friend bool operator==(const OpenCodeUsageData&, const OpenCodeUsageData&) = default;
};

using OpenCodeUsageSnapshot = QuotaAnswer<OpenCodeUsageData>;

template <>
struct JsonCodec<OpenCodeUsageSnapshot> {
    static json write(const OpenCodeUsageSnapshot& snapshot);
};

struct OpenCodeServices {
    std::string opencode = "https://opencode.ai";
    std::string console = "https://console.opencode.ai";
    std::string anthropic = "https://api.anthropic.com";
    std::string chatgpt = "https://chatgpt.com";
    // Extra trust anchors (tests); empty: the system's (or the override's).
    std::string ca_file;
};

// The real services, or the override's addresses where it names them.
OpenCodeServices opencode_services();

class OpenCodeUsageReader {
public:
    // `auth_file`: none: the OpenCode data folder's "auth.json".
    explicit OpenCodeUsageReader(std::optional<std::filesystem::path> auth_file = {},
                                 std::optional<OpenCodeServices> services = {},
                                 std::function<std::int64_t()> clock = {});

    // Errors: "Usage cache lock poisoned", "OpenCode login changed during usage query".
    Result<OpenCodeUsageSnapshot> read(const ResolvedNetworkProxy& proxy, std::int64_t requested_at_ms,
                                       bool force_refresh);

private:
    std::optional<std::filesystem::path> auth_file() const;
    OpenCodeUsageData check(const std::string& bytes, const ResolvedNetworkProxy& proxy);

    std::optional<std::filesystem::path> auth_file_;
    std::optional<OpenCodeServices> services_;
    QuotaCache<OpenCodeUsageData> cache_;
};

OpenCodeUsageReader& opencode_usage_reader();

void register_opencode_usage_commands(ipc::CommandTable& table);

}  // namespace mivora
