/*
 * Checks remote host records: the validation codes and the order they are checked in, the JSON
 * codec, storage in the settings with trimming, in-place replacement and a limit of 128, listing
 * that merges stored hosts with Host aliases from the user and system ssh configuration, deletion
 * with a disconnect hook, and a damaged stored value. Store gives each test a temporary folder
 * with a real database and ssh configuration roots that all point inside that folder, so discovery
 * reads only files the test wrote. Stored hosts are listed before discovered ones, and a
 * discovered host's id is "ssh-config-" followed by the SHA-256 hex of its alias.
 */
#include "features/remote/remote_hosts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/sha256.hpp"
#include "database/settings_access.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {
namespace fs = std::filesystem;

template <class R>
std::string error_of(const R& r) {
    // Success gives an empty string, so the result can always be streamed into a failure message.
    return r ? std::string() : r.error();
}

// Only id and target vary; port, identity file and ssh config file are absent.
RemoteHost host(std::string id, std::string target = "user@example.org") {
    return RemoteHost{std::move(id), "Name", std::move(target), std::nullopt, std::nullopt, std::nullopt};
}

struct Store {
    testing::TempDir dir;
    std::shared_ptr<Database> db = *open_database(dir.path() / "data");
    SshConfigRoots roots() const {
        return {dir.path(), dir.path() / ".ssh/config", dir.path() / ".ssh", dir.path() / "etc/ssh_config",
                dir.path() / "etc"};
    }
    void write(const fs::path& rel, std::string_view text) const {
        fs::create_directories((dir.path() / rel).parent_path());
        std::ofstream(dir.path() / rel) << text;
    }
};

// Each invalid case changes one field of an otherwise valid host, and the id, name, target, port
// and identity file cases each expect that field's own code.
TEST(RemoteHosts, ValidationCodesInOrder) {
    struct Case {
        RemoteHost h;
        const char* code;  // nullptr: valid
    } cases[] = {
        {host("ok-id_1"), nullptr},
        {host(""), "remote_invalid_host_id"},
        {host(std::string(129, 'a')), "remote_invalid_host_id"},
        {host("a.b"), "remote_invalid_host_id"},
        {{"a", "   ", "t", {}, {}, {}}, "remote_invalid_host_name"},
        {{"a", std::string(257, 'n'), "t", {}, {}, {}}, "remote_invalid_host_name"},
        {host("a", "-oProxyCommand=x"), "remote_invalid_ssh_target"},
        {host("a", "has space"), "remote_invalid_ssh_target"},
        {host("a", "a=b"), "remote_invalid_ssh_target"},
        {host("a", "a;b"), "remote_invalid_ssh_target"},
        {host("a", ""), "remote_invalid_ssh_target"},
        {host("a", std::string(513, 'x')), "remote_invalid_ssh_target"},
        {host("a", "root@[fe80::1%eth0]:22"), nullptr},
        {host("a", "jürgen@hôte"), nullptr},
        {{"a", "n", "t", std::uint16_t{0}, {}, {}}, "remote_invalid_ssh_port"},
        {{"a", "n", "t", std::uint16_t{22}, std::string("/k\nProxyCommand x"), {}}, "remote_invalid_identity_file"},
        {{"a", "n", "t", {}, std::string(""), {}}, "remote_invalid_identity_file"},
        {{"a", "n", "t", {}, std::string(4097, 'k'), {}}, "remote_invalid_identity_file"},
        {{"a", "n", "t", {}, std::string("/home/u/.ssh/id"), {}}, nullptr},
    };
    for (const auto& c : cases) {
        auto valid = validate_remote_host(c.h);
        if (!c.code) {
            EXPECT_TRUE(valid) << c.h.id << " " << c.h.target << " " << error_of(valid);
        } else {
            ASSERT_FALSE(valid) << c.h.target;
            EXPECT_EQ(valid.error(), c.code) << c.h.target;
        }
    }
}

TEST(RemoteHosts, JsonLeavesAbsentKeysOutAndRefusesRepeatedKeys) {
    RemoteHost h{"i", "n", "t", std::uint16_t{2222}, std::nullopt, std::nullopt};
    // Absent optional fields are left out of the JSON, not written as null.
    EXPECT_EQ(JsonCodec<RemoteHost>::write(h).dump(), R"({"id":"i","name":"n","target":"t","port":2222})");
    // A null port reads as absent and an unknown key is ignored.
    auto nulls = JsonCodec<RemoteHost>::read(json::parse(R"({"id":"i","name":"n","target":"t","port":null,"x":1})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->port);
    // The duplicate-tracking parser still succeeds on a repeated key, but the codec then refuses
    // the object.
    auto repeated = parse_json_tracking_duplicates(R"({"id":"i","id":"j","name":"n","target":"t"})");
    ASSERT_TRUE(repeated);
    EXPECT_FALSE(JsonCodec<RemoteHost>::read(*repeated));
    // 65536 does not fit a port and is refused, as is a host with no target.
    EXPECT_FALSE(JsonCodec<RemoteHost>::read(json::parse(R"({"id":"i","name":"n","target":"t","port":65536})")));
    EXPECT_FALSE(JsonCodec<RemoteHost>::read(json::parse(R"({"id":"i","name":"n"})")));
}

TEST(RemoteHosts, SaveNormalisesReplacesInPlaceAndKeepsTheLimit) {
    Store s;
    // Name and target are trimmed, a whitespace-only identity file becomes absent, and a stored
    // host keeps no ssh config file.
    RemoteHost first{"h1", "  Spaced  ", " box ", {}, std::string("   "), std::string("/etc/ssh/ssh_config")};
    auto saved = store_remote_host(*s.db, first);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->name, "Spaced");
    EXPECT_EQ(saved->target, "box");
    EXPECT_FALSE(saved->identity_file);
    EXPECT_FALSE(saved->ssh_config_file);
    auto kept = store_remote_host(*s.db, {"h2", "n", "t", {}, std::string(" /key with spaces "), {}});
    ASSERT_TRUE(kept);
    // A non-blank identity file is kept exactly, with its surrounding spaces.
    EXPECT_EQ(kept->identity_file, " /key with spaces ");
    // 254 characters plus three spaces is 257 before trimming and 254 after; the refusal shows the
    // length is checked on the untrimmed name.
    EXPECT_EQ(error_of(store_remote_host(*s.db, {"h3", std::string(254, 'n') + "   ", "t", {}, {}, {}})),
              "remote_invalid_host_name");

    // h3 was refused above, so h1, h2 and h3 to h128 make 128 hosts and h129 hits the limit.
    for (int i = 3; i <= 128; ++i) ASSERT_TRUE(store_remote_host(*s.db, host("h" + std::to_string(i))));
    EXPECT_EQ(error_of(store_remote_host(*s.db, host("h129"))), "remote_host_limit");
    // Saving an existing id at the limit succeeds and replaces the host in place, keeping its
    // first position.
    ASSERT_TRUE(store_remote_host(*s.db, host("h1", "renamed")));
    auto conn = s.db->lock();
    auto loaded = load_remote_hosts(conn.get());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 128u);
    EXPECT_EQ((*loaded)[0].target, "renamed");
    EXPECT_EQ((*loaded)[1].identity_file, " /key with spaces ");
}

TEST(RemoteHosts, ListingMergesStoredAndDiscoveredHosts) {
    Store s;
    ASSERT_TRUE(store_remote_host(*s.db, host("mine", "shared")));
    // Stored "shared" hides the alias "shared"; "Shared" differs in case and is listed; the quoted
    // alias and the "-dash" alias are not listed.
    s.write(".ssh/config", "Host shared Shared \"with space\" -dash gamma\n");
    // gamma is already listed from the user file, so only sysonly is added from the system file.
    s.write("etc/ssh_config", "Host gamma sysonly\n");
    auto listing = discover_remote_hosts(*s.db, s.roots());
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_FALSE(listing->discovery_error);
    auto* listed = &listing->hosts;
    std::vector<std::string> targets;
    for (const auto& h : *listed) targets.push_back(h.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"shared", "Shared", "gamma", "sysonly"}));
    EXPECT_EQ((*listed)[1].id, "ssh-config-" + sha256_hex_of({"Shared"}));
    EXPECT_EQ((*listed)[2].ssh_config_file, (s.dir.path() / ".ssh/config").string());
    EXPECT_EQ((*listed)[3].ssh_config_file, (s.dir.path() / "etc/ssh_config").string());
    EXPECT_FALSE((*listed)[0].ssh_config_file);
    // A discovered host has no port, and its JSON has no port key.
    EXPECT_EQ(JsonCodec<RemoteHost>::write((*listed)[3]).dump().find("port"), std::string::npos);

    auto no_home = s.roots();
    // Without a home folder, listing still succeeds and reports the problem as a discovery error.
    no_home.home.reset();
    auto homeless = discover_remote_hosts(*s.db, no_home);
    ASSERT_TRUE(homeless);
    EXPECT_EQ(homeless->discovery_error, "remote_ssh_config_home_unavailable");

    // A configuration that cannot be read fails discovery alone: the saved hosts are still listed.
    s.write(".ssh/config", "Host \"broken\n");
    auto failed = discover_remote_hosts(*s.db, s.roots());
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->hosts.size(), 1u);
    EXPECT_EQ(failed->hosts[0].id, "mine");
    ASSERT_TRUE(failed->discovery_error);
    EXPECT_TRUE(failed->discovery_error->starts_with("remote_ssh_config_read_failed: ")) << *failed->discovery_error;
}

TEST(RemoteHosts, DeletingDisconnectsAndRefusesUnsavedDiscoveredIds) {
    Store s;
    std::vector<std::string> disconnected;
    auto hook = [&](const std::string& id) { disconnected.push_back(id); };
    auto discovered = "ssh-config-" + sha256_hex_of({"alias"});
    // A discovered id that was never saved cannot be deleted, and the hook is not called.
    EXPECT_EQ(error_of(remove_stored_remote_host(discovered, *s.db, hook)), "remote_ssh_config_read_only");
    EXPECT_TRUE(disconnected.empty());
    ASSERT_TRUE(store_remote_host(*s.db, host(discovered, "alias")));
    ASSERT_TRUE(store_remote_host(*s.db, host("other")));
    ASSERT_TRUE(remove_stored_remote_host(discovered, *s.db, hook));
    // Deleting an id that was never saved succeeds and still calls the hook, so any connection
    // under that id is dropped.
    ASSERT_TRUE(remove_stored_remote_host("never-saved", *s.db, hook));
    EXPECT_EQ(disconnected, (std::vector<std::string>{discovered, "never-saved"}));
    auto conn = s.db->lock();
    auto loaded = load_remote_hosts(conn.get());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].id, "other");
}

TEST(RemoteHosts, DamagedStoredValueIsAParseError) {
    Store s;
    {
        auto conn = s.db->lock();
        // An id stored as a number makes the whole listing fail with a parse error naming the
        // settings key, rather than skipping the entry.
        ASSERT_TRUE(write_json_setting(conn.get(), kRemoteHostsSettingKey, json::parse(R"([{"id":1}])")));
    }
    auto listed = discover_remote_hosts(*s.db, s.roots());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("解析设置 remote.hosts.v1 失败: ")) << listed.error();
}

}  // namespace
}  // namespace mivora
