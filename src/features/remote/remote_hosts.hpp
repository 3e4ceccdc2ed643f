#pragma once
// The remote host list: hosts the user saved (the settings key "remote.hosts.v1", at most 128) and,
// after them, read-only entries for the aliases of the user's and the system's ssh configuration
// (/etc/ssh/ssh_config). A discovered entry's id is "ssh-config-" + SHA-256 hex of its alias and
// carries `sshConfigFile`; saving one turns it into an ordinary stored host.
//
// Every modification holds the Database lock from loading to writing; listing holds it only for
// loading and reads the configuration files without it. An unreadable configuration file fails
// the listing with its "remote_ssh_config_read_failed: …" text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.hpp"
#include "database/database.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

inline constexpr std::string_view kRemoteHostsSettingKey = "remote.hosts.v1";
inline constexpr std::size_t kRemoteHostLimit = 128;
inline constexpr std::string_view kDiscoveredHostIdPrefix = "ssh-config-";

struct RemoteHost {
    std::string id;
    std::string name;
    std::string target;
    std::optional<std::uint16_t> port;
    std::optional<std::string> identity_file;
    std::optional<std::string> ssh_config_file;
    friend bool operator==(const RemoteHost&, const RemoteHost&) = default;
};

// The first failing check's code: "remote_invalid_host_id", "remote_invalid_host_name",
// "remote_invalid_ssh_target", "remote_invalid_ssh_port" or "remote_invalid_identity_file".
Unit validate_remote_host(const RemoteHost& host);

Result<std::vector<RemoteHost>> load_remote_hosts(sqlite3* conn);
Unit save_remote_hosts(sqlite3* conn, const std::vector<RemoteHost>& hosts);

// Where discovery reads: the profile folder (none when it cannot be determined) and the two roots.
struct SshConfigRoots {
    std::optional<std::filesystem::path> home;
    std::filesystem::path user_file;
    std::filesystem::path user_base;
    std::filesystem::path system_file;
    std::filesystem::path system_base;
};
// $HOME (or the password database) and /etc/ssh/ssh_config.
SshConfigRoots default_ssh_config_roots();

// What `list_remote_hosts` answers: the stored hosts, then the discovered ones. A discovery that
// fails (an unreadable configuration file, no profile folder) does not hide the stored hosts: they
// are listed alone and the failure's text stands in `discovery_error`.
struct RemoteHostListing {
    std::vector<RemoteHost> hosts;
    std::optional<std::string> discovery_error;
};

// The aliases of both roots as listed entries, or the reader's error text.
Result<std::vector<RemoteHost>> discover_ssh_config_hosts(const SshConfigRoots& roots);

// The body of `list_remote_hosts`; fails only when the stored list cannot be read.
Result<RemoteHostListing> discover_remote_hosts(Database& database, const SshConfigRoots& roots);
// The body of `save_remote_host`: normalised, validated, replaced in place or appended.
Result<RemoteHost> store_remote_host(Database& database, RemoteHost host);
// The body of `delete_remote_host`; `disconnect` ends the host's connection (without the lock).
Unit remove_stored_remote_host(const std::string& host_id, Database& database,
                               const std::function<void(const std::string&)>& disconnect);

// The hook the connection layer installs so that deleting a host also disconnects it.
void set_remote_host_disconnect_hook(std::function<void(const std::string&)> hook);

void register_remote_host_commands(ipc::CommandTable& table);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::RemoteHostListing> {
    static constexpr std::string_view name = "RemoteHostListing";
    static constexpr auto fields = std::make_tuple(field("hosts", &RemoteHostListing::hosts),
                                                   field("discoveryError", &RemoteHostListing::discovery_error));
};

// Written with the absent optional keys left out; read with null accepted for them.
template <>
struct mivora::JsonCodec<mivora::RemoteHost> {
    static Result<RemoteHost> read(const json& v);
    static json write(const RemoteHost& host);
};
