/*
 * Keeps the user's saved ssh hosts in one settings record and merges them with aliases read from
 * the user's and the system's ssh configuration. Stored hosts go through the JSON codecs below,
 * and validate_remote_host checks each one before it is saved. The three commands work
 * differently: listing and deleting run as blocking tasks, while saving runs on a serial queue.
 * Deleting also calls a disconnect hook that the connection layer installs and that is copied out
 * under its own mutex. Every modification holds the database lock from loading the list to writing
 * it, so two edits cannot drop each other's change.
 */
#include "features/remote/remote_hosts.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/utf8_text.hpp"
#include "database/settings_access.hpp"
#include "features/remote/ssh_config_reader.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {
namespace {

// The stored form is read through the record codec (repeated keys refused, unknown ones passed
// over); writing leaves absent optional keys out.
struct RemoteHostWire : RemoteHost {};

}  // namespace
}  // namespace mivora

// Maps each wire key to its RemoteHost member; reading goes through this table, but writing uses
// the handwritten write below instead.
template <>
struct mivora::JsonRecord<mivora::RemoteHostWire> {
    static constexpr std::string_view name = "RemoteHost";
    static constexpr auto fields = std::make_tuple(
        field("id", &RemoteHost::id), field("name", &RemoteHost::name), field("target", &RemoteHost::target),
        field("port", &RemoteHost::port), field("identityFile", &RemoteHost::identity_file),
        field("sshConfigFile", &RemoteHost::ssh_config_file));
};

namespace mivora {

// Reads through the wire type so the record codec applies its key checks, then slices back to a
// plain RemoteHost; a codec error is passed on unchanged.
Result<RemoteHost> JsonCodec<RemoteHost>::read(const json& v) {
    auto wire = JsonCodec<RemoteHostWire>::read(v);
    if (!wire) return fail(wire.error());
    return static_cast<RemoteHost>(*wire);
}

// Built by hand so that an empty optional produces no key at all rather than null; a host with no
// port, for example, gets only id, name and target plus whichever of identityFile or sshConfigFile
// are set.
json JsonCodec<RemoteHost>::write(const RemoteHost& host) {
    json out = json::object();
    out["id"] = host.id;
    out["name"] = host.name;
    out["target"] = host.target;
    if (host.port) out["port"] = *host.port;
    if (host.identity_file) out["identityFile"] = *host.identity_file;
    if (host.ssh_config_file) out["sshConfigFile"] = *host.ssh_config_file;
    return out;
}

namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // The lead byte sets the number of continuation bytes: none below 0x80, one below 0xE0, two
    // below 0xF0, otherwise three. The mask keeps the lead byte's payload bits. For "é" (C3 A9),
    // extra is 1 and cp = 0x03 << 6 | 0x29 = 0xE9. There are no bounds checks, so callers pass
    // only text already accepted by find_utf8_error, as valid_target does.
    auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + 1 + k]) & 0x3F);
    i += 1 + extra;
    return cp;
}

// Unicode letters and digits through the C.UTF-8 classification (never the user's locale).
bool is_unicode_alphanumeric(char32_t cp) {
    // ASCII is answered directly, so the common case never touches a locale; only non-ASCII code
    // points reach iswalnum_l.
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    // The locale is created on the first non-ASCII call and kept for the life of the process. If
    // C.UTF-8 cannot be created, every non-ASCII code point counts as not alphanumeric.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return false;
    return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

bool valid_target(std::string_view target) {
    // A target beginning with '-' would read as an option on ssh's command line. The UTF-8 check
    // runs before the loop because next_code_point assumes valid input. The 512 limit counts
    // bytes, not code points.
    if (target.empty() || target.size() > 512 || target.starts_with('-') || find_utf8_error(target)) return false;
    for (std::size_t i = 0; i < target.size();) {
        char32_t cp = next_code_point(target, i);
        if (is_unicode_alphanumeric(cp)) continue;
        if (cp < 0x80 && std::string_view("%+-.:@[]_").find(static_cast<char>(cp)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool valid_id(std::string_view id) {
    // Ids are 1 to 128 bytes of ASCII letters, digits, '-' and '_'. A discovered id ("ssh-config-"
    // plus 64 hex characters, 75 bytes) fits.
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Function-local statics give the hook and its mutex a single instance each, created on first use.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& hook_slot() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// All saves share one queue, so save_remote_host bodies run one at a time, in arrival order.
ipc::SerialQueue& host_save_queue() {
    static ipc::SerialQueue queue;
    return queue;
}

}  // namespace

Unit validate_remote_host(const RemoteHost& host) {
    // The checks run in this order and only the first failure's code is returned. For the name,
    // emptiness is judged after trimming Unicode spaces, but the 256 limit counts untrimmed bytes.
    // An absent port passes and port 0 fails; ssh_config_file is not checked.
    if (!valid_id(host.id)) return fail("remote_invalid_host_id");
    if (trim_unicode_space(host.name).empty() || host.name.size() > 256) return fail("remote_invalid_host_name");
    if (!valid_target(host.target)) return fail("remote_invalid_ssh_target");
    if (host.port && *host.port == 0) return fail("remote_invalid_ssh_port");
    if (host.identity_file && (host.identity_file->empty() || host.identity_file->size() > 4096 ||
                               has_control_characters(*host.identity_file)))
        return fail("remote_invalid_identity_file");
    return {};
}

Result<std::vector<RemoteHost>> load_remote_hosts(sqlite3* conn) {
    // A missing setting yields an empty list, while a read or decode failure is passed on.
    auto stored = read_setting_as<std::vector<RemoteHost>>(conn, kRemoteHostsSettingKey);
    if (!stored) return fail(stored.error());
    return stored->value_or(std::vector<RemoteHost>{});
}

Unit save_remote_hosts(sqlite3* conn, const std::vector<RemoteHost>& hosts) {
    return write_setting_as(conn, kRemoteHostsSettingKey, hosts);
}

SshConfigRoots default_ssh_config_roots() {
    SshConfigRoots roots;
    // An empty home counts as unavailable, so home stays unset and discovery later fails with
    // remote_ssh_config_home_unavailable; the system paths are filled in either way.
    if (auto home = home_dir(); home && !home->empty()) {
        roots.home = *home;
        roots.user_file = std::filesystem::path(home->string() + "/.ssh/config");
        roots.user_base = std::filesystem::path(home->string() + "/.ssh");
    }
    roots.system_file = "/etc/ssh/ssh_config";
    roots.system_base = "/etc/ssh";
    return roots;
}

Result<std::vector<RemoteHost>> discover_ssh_config_hosts(const SshConfigRoots& roots) {
    if (!roots.home) return fail("remote_ssh_config_home_unavailable");
    SshConfigScan scan;
    scan.home = *roots.home;
    // The user file is parsed before the system file into the same scan, so aliases collect in
    // that order. Any reader failure ends discovery with the reader's error.
    if (auto read = parse_ssh_config_file(scan, roots.user_file, roots.user_base, 0); !read) return fail(read.error());
    if (auto read = parse_ssh_config_file(scan, roots.system_file, roots.system_base, 0); !read)
        return fail(read.error());
    std::vector<RemoteHost> out;
    for (const auto& alias : scan.aliases) {
        RemoteHost host;
        // The id depends only on the alias, so the same alias gets the same id on every listing.
        host.id = std::string(kDiscoveredHostIdPrefix) + sha256_hex_of({alias.alias});
        host.name = alias.alias;
        host.target = alias.alias;
        host.ssh_config_file = alias.config_file;
        out.push_back(std::move(host));
    }
    return out;
}

Result<RemoteHostListing> discover_remote_hosts(Database& database, const SshConfigRoots& roots) {
    RemoteHostListing listing;
    {
        // The lock is held only for loading; the configuration files are read below without it.
        auto conn = database.lock();
        auto loaded = load_remote_hosts(conn.get());
        if (!loaded) return fail(loaded.error());
        listing.hosts = std::move(*loaded);
    }
    auto discovered = discover_ssh_config_hosts(roots);
    // A failed discovery still answers with the stored hosts and puts the error text in
    // discovery_error.
    if (!discovered) {
        listing.discovery_error = discovered.error();
        return listing;
    }
    // Entries are deduplicated by target. A discovered alias is skipped if it fails validation or
    // if a stored host or an earlier discovered alias already has its target; a stored host with
    // target "prod" hides a config alias "prod".
    std::set<std::string> targets;
    for (const auto& host : listing.hosts) targets.insert(host.target);
    for (auto& host : *discovered) {
        if (!validate_remote_host(host) || targets.contains(host.target)) continue;
        targets.insert(host.target);
        listing.hosts.push_back(std::move(host));
    }
    return listing;
}

Result<RemoteHost> store_remote_host(Database& database, RemoteHost host) {
    // The name's bound counts the text as sent, before trimming.
    if (host.name.size() > 256) return fail("remote_invalid_host_name");
    // Trimming happens before validation. An identity file made only of spaces becomes absent
    // instead of failing. ssh_config_file is always cleared, so saving a discovered entry stores
    // it as an ordinary host under its discovered id.
    host.name = std::string(trim_unicode_space(host.name));
    host.target = std::string(trim_unicode_space(host.target));
    if (host.identity_file && trim_unicode_space(*host.identity_file).empty()) host.identity_file.reset();
    host.ssh_config_file.reset();
    if (auto valid = validate_remote_host(host); !valid) return fail(valid.error());

    // The lock spans load, change and write, so two saves cannot interleave and lose one of the
    // edits.
    auto conn = database.lock();
    auto loaded = load_remote_hosts(conn.get());
    if (!loaded) return fail(loaded.error());
    auto& hosts = *loaded;
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const RemoteHost& h) { return h.id == host.id; });
    // A matching id is replaced in place, which keeps the list's order. The kRemoteHostLimit check
    // applies only when appending, so an existing host can still be edited when the list holds
    // 128.
    if (it != hosts.end()) {
        *it = host;
    } else {
        if (hosts.size() >= kRemoteHostLimit) return fail("remote_host_limit");
        hosts.push_back(host);
    }
    if (auto written = save_remote_hosts(conn.get(), hosts); !written) return fail(written.error());
    return host;
}

Unit remove_stored_remote_host(const std::string& host_id, Database& database,
                               const std::function<void(const std::string&)>& disconnect) {
    // A discovered id may be deleted only if a stored entry carries it, meaning the discovered
    // host was saved. An id that exists only in the ssh configuration is refused with
    // remote_ssh_config_read_only.
    if (host_id.starts_with(kDiscoveredHostIdPrefix)) {
        auto conn = database.lock();
        auto loaded = load_remote_hosts(conn.get());
        if (!loaded) return fail(loaded.error());
        if (std::none_of(loaded->begin(), loaded->end(), [&](const RemoteHost& h) { return h.id == host_id; }))
            return fail("remote_ssh_config_read_only");
    }
    // The disconnect runs between the two locked sections, with no database lock held. The list is
    // then loaded again, so changes made in the meantime are kept. An id that is not in the list
    // still causes the unchanged list to be written back.
    if (disconnect) disconnect(host_id);
    auto conn = database.lock();
    auto loaded = load_remote_hosts(conn.get());
    if (!loaded) return fail(loaded.error());
    std::erase_if(*loaded, [&](const RemoteHost& h) { return h.id == host_id; });
    return save_remote_hosts(conn.get(), *loaded);
}

void set_remote_host_disconnect_hook(std::function<void(const std::string&)> hook) {
    // Replaces any earlier hook; an empty function means deleting a host disconnects nothing.
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void register_remote_host_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.async("list_remote_hosts",
            [](std::reference_wrapper<Database> database) {
                // Loading the database and reading the configuration files both block, so the work
                // goes through run_blocking.
                return TaskRuntime::shared().run_blocking<RemoteHostListing>(
                    "", [&] { return discover_remote_hosts(database.get(), default_ssh_config_roots()); });
            },
            state<Database>("database"));
    // The body reads and writes the database, so it runs on the queue, in arrival order.
    t.sync("save_remote_host",
           queued(host_save_queue(),
                  [](RemoteHost host, std::reference_wrapper<Database> database) {
                      return store_remote_host(database.get(), std::move(host));
                  }),
           answer_later<RemoteHost>(), arg<RemoteHost>("host"), state<Database>("database"));
    t.async("delete_remote_host",
            [](std::string host_id, std::reference_wrapper<Database> database) {
                // The hook is copied under its mutex and called only after that lock is released,
                // so replacing the hook never races the call and the hook can take other locks.
                std::function<void(const std::string&)> hook;
                {
                    std::lock_guard lock(hook_mutex());
                    hook = hook_slot();
                }
                return TaskRuntime::shared().run_blocking<void>(
                    "", [&] { return remove_stored_remote_host(host_id, database.get(), hook); });
            },
            arg<std::string>("hostId"), state<Database>("database"));
}

}  // namespace mivora
