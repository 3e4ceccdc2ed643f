/*
 * Checks that DataProtection seals setting values under a per-user key bound to a purpose string,
 * and that it fetches that key from a ProtectionKeySource only once, including after a failure.
 * Small fake key sources stand in for the real ones: one returns a fixed key and optionally counts
 * calls, one always fails and counts calls. The key-file source is tested against real files in a
 * temporary directory. PerUserKeySource is driven through a FakeSecretStore whose State the test
 * owns, so the store's calls and held key can be inspected afterwards. A final test runs the real
 * Secret Service glue against a private D-Bus session bus.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace mivora::platform {
namespace {

// Builds a key with every byte set to fill, so two different fills always give two different keys.
ProtectionKey key_of(unsigned char fill) {
    ProtectionKey key{};
    key.fill(fill);
    return key;
}

class FixedKeySource final : public ProtectionKeySource {
public:
    // calls may be null; when it is given, it must outlive the source, because only the pointer is
    // kept.
    explicit FixedKeySource(ProtectionKey key, std::atomic<int>* calls = nullptr) : key_(key), calls_(calls) {}
    Result<ProtectionKey> obtain_key() override {
        if (calls_) ++*calls_;
        return key_;
    }

private:
    ProtectionKey key_;
    std::atomic<int>* calls_;
};

class FailingKeySource final : public ProtectionKeySource {
public:
    // Keeps a reference, so the counter must outlive the source; the test reads it after
    // DataProtection is done with the source.
    explicit FailingKeySource(std::atomic<int>& calls) : calls_(calls) {}
    Result<ProtectionKey> obtain_key() override {
        ++calls_;
        return fail("keyring is locked");
    }

private:
    std::atomic<int>& calls_;
};

// Keys made with different fills model the keys of different users.
DataProtection with_key(unsigned char fill) { return DataProtection(std::make_unique<FixedKeySource>(key_of(fill))); }

TEST(DataProtectionTest, RoundTripsAndBindsKeyAndPurpose) {
    auto protection = with_key(7);
    auto sealed = protection.protect("sk-secret-value", "voice.apiKey");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(is_protected_value(*sealed));
    EXPECT_EQ(sealed->find("sk-secret-value"), std::string::npos);

    auto opened = protection.unprotect(*sealed, "voice.apiKey");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-secret-value");

    // A fresh nonce every time.
    EXPECT_NE(*protection.protect("sk-secret-value", "voice.apiKey"), *sealed);
    // Copied to the other credential's row, it does not open.
    EXPECT_FALSE(protection.unprotect(*sealed, "voice.polishApiKey"));
    // Another user's key does not open it.
    EXPECT_FALSE(with_key(8).unprotect(*sealed, "voice.apiKey"));
}

TEST(DataProtectionTest, RefusesDamagedValuesWithoutEchoingThem) {
    auto protection = with_key(1);
    auto sealed = *protection.protect("clear text", "k");
    std::string flipped = sealed;
    // Changes one character of the encoded body past the prefix, so the value still parses but
    // must fail its integrity check.
    flipped[kProtectedValuePrefix.size() + 20] = flipped[kProtectedValuePrefix.size() + 20] == 'A' ? 'B' : 'A';

    const std::vector<std::string> damaged = {
        flipped,
        sealed.substr(0, sealed.size() - 4),
        std::string(kProtectedValuePrefix) + "not*base64",
        std::string(kProtectedValuePrefix) + "AAAA",
        std::string(kProtectedValuePrefix),
        "plain text",
    };
    // Each damaged value must be refused, and the error text must not contain the value itself, so
    // secrets never reach logs through error messages.
    for (const auto& value : damaged) {
        auto opened = protection.unprotect(value, "k");
        ASSERT_FALSE(opened) << value;
        EXPECT_EQ(opened.error().find(value), std::string::npos);
    }
    // An empty plaintext still seals to a value that opens back to the empty string.
    auto empty = protection.protect("", "k");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*protection.unprotect(*empty, "k"), "");
}

// Four threads each run 50 protect and unprotect pairs, yet the source is asked only once, so the
// key is cached and shared across threads.
TEST(DataProtectionTest, ObtainsTheKeyOnceAndBacksOffAfterAFailure) {
    std::atomic<int> calls{0};
    DataProtection protection(std::make_unique<FixedKeySource>(key_of(3), &calls));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(protection.unprotect(*protection.protect("v", "k"), "k"));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);

    std::atomic<int> failures{0};
    DataProtection locked(std::make_unique<FailingKeySource>(failures));
    // Ten failing calls reach the source only once: the failure is remembered, and its message is
    // passed through unchanged.
    for (int i = 0; i < 10; ++i) {
        auto sealed = locked.protect("v", "k");
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error(), "keyring is locked");
    }
    EXPECT_EQ(failures.load(), 1);
}

TEST(DataProtectionKeyFileTest, CreatesAPrivateKeyFileAndReusesIt) {
    testing::TempDir dir;
    const auto file = dir.path() / "data" / "settings-protection.key";
    // The file and its missing data directory do not exist yet, so obtain_key has to create both.
    KeyFileKeySource source(file);
    auto first = source.obtain_key();
    ASSERT_TRUE(first) << first.error();

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The key file is readable by its owner only, holds exactly 32 bytes, and its created parent
    // directory is private too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto again = KeyFileKeySource(file).obtain_key();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // A second creation attempt does not replace the key already there.
    auto raced = KeyFileKeySource(file).create();
    ASSERT_TRUE(raced);
    EXPECT_EQ(*raced, *first);
}

TEST(DataProtectionKeyFileTest, RefusesKeyFilesOthersCouldReadOrSwap) {
    testing::TempDir dir;
    const auto open_file = dir.path() / "open.key";
    { std::ofstream(open_file) << std::string(32, 'k'); }
    ::chmod(open_file.c_str(), 0644);
    // A 0644 file is refused even though its length is right, and the error names the reason.
    auto refused = KeyFileKeySource(open_file).obtain_key();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("other users"), std::string::npos);

    const auto link = dir.path() / "link.key";
    const auto target = dir.path() / "target.key";
    { std::ofstream(target) << std::string(32, 'k'); }
    ::chmod(target.c_str(), 0600);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The target is private and the right length, so the refusal can only come from the path being
    // a symlink.
    EXPECT_FALSE(KeyFileKeySource(link).obtain_key());

    const auto short_file = dir.path() / "short.key";
    { std::ofstream(short_file) << "short"; }
    ::chmod(short_file.c_str(), 0600);
    // A private file of the wrong length is refused.
    EXPECT_FALSE(KeyFileKeySource(short_file).obtain_key());
}

class FakeSecretStore final : public SecretStore {
public:
    struct State {
        bool available = true;
        bool lookup_fails = false;
        bool nobody_provides_it = false;  // the lookup learns that the service is not there
        std::optional<ProtectionKey> held;
        int stores = 0;
    };
    // Holds a reference to the test's State, so what the source does stays visible after the
    // source and this store are destroyed.
    explicit FakeSecretStore(State& state) : s_(state) {}
    bool available() override { return s_.available; }
    Result<std::optional<ProtectionKey>> lookup() override {
        // This models a bus on which no process provides the service: the lookup fails and the
        // store reports itself unavailable from then on.
        if (s_.nobody_provides_it) {
            s_.available = false;
            return fail("The name org.freedesktop.secrets was not provided by any .service files");
        }
        if (s_.lookup_fails) return fail("prompt dismissed");
        return s_.held;
    }
    // Counts each store call, so the table can check that a new key is written to the service only
    // when one is created there.
    Unit store(const ProtectionKey& key) override {
        ++s_.stores;
        s_.held = key;
        return {};
    }

private:
    State& s_;
};

TEST(DataProtectionKeySourceTest, PrefersTheSecretServiceAndNeverLosesAnExistingKey) {
    struct Case {
        const char* name;
        bool available;
        bool lookup_fails;
        bool nobody_provides_it;
        bool service_has_key;
        bool file_exists;
        // Expected: which key comes back ('s' service, 'f' file, 'n' new), or failure.
        char answer;
        bool file_afterwards;
        int stores;
    };
    // The rules the table encodes are these. A key already held by the service or in the file is
    // used and never replaced. A new key goes to the service when it works, or to the file
    // otherwise. A lookup that fails without a file gives an error, because a new key made then
    // would orphan data sealed under the service's key.
    const Case cases[] = {
        {"service key wins over a file", true, false, false, true, true, 's', true, 0},
        {"service key, no file", true, false, false, true, false, 's', false, 0},
        {"empty service adopts nothing but an existing file", true, false, false, false, true, 'f', true, 0},
        {"empty service gets a new key, no file made", true, false, false, false, false, 'n', false, 1},
        {"failing service falls back to an existing file", true, true, false, false, true, 'f', true, 0},
        {"failing service without a file fails", true, true, false, false, false, '!', false, 0},
        {"bus without the service creates the file", true, false, true, false, false, 'n', true, 0},
        {"no service uses the file", false, false, false, false, true, 'f', true, 0},
        {"no service creates the file", false, false, false, false, false, 'n', true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto file = dir.path() / "k.key";
        std::optional<ProtectionKey> file_key;
        // The file is created before the source runs, so its key is the one that must come back in
        // the 'f' cases.
        if (c.file_exists) file_key = *KeyFileKeySource(file).create();
        FakeSecretStore::State state;
        state.available = c.available;
        state.lookup_fails = c.lookup_fails;
        state.nobody_provides_it = c.nobody_provides_it;
        if (c.service_has_key) state.held = key_of(0x5a);

        PerUserKeySource source(std::make_unique<FakeSecretStore>(state), file);
        auto key = source.obtain_key();
        if (c.answer == '!') {
            EXPECT_FALSE(key);
        } else {
            ASSERT_TRUE(key) << key.error();
            if (c.answer == 's') {
                EXPECT_EQ(*key, key_of(0x5a));
            }
            if (c.answer == 'f') {
                EXPECT_EQ(*key, *file_key);
            }
            // When the service stayed available, a new key must be the one it now holds. When the
            // service was unavailable there is nothing to compare here, and the next-run check
            // shows that the key was kept in the file.
            if (c.answer == 'n' && state.available) {
                EXPECT_EQ(*key, *state.held);
            }
            // The same key again on the next run.
            auto next = PerUserKeySource(std::make_unique<FakeSecretStore>(state), file).obtain_key();
            ASSERT_TRUE(next);
            EXPECT_EQ(*next, *key);
        }
        EXPECT_EQ(std::filesystem::exists(file), c.file_afterwards);
        EXPECT_EQ(state.stores, c.stores);
    }
}

// The real libsecret glue against a private session bus on which nobody provides the Secret
// Service: the lookup must say so, and the key then lives in the key file.
TEST(DataProtectionSecretServiceTest, ABusWithoutTheServiceFallsBackToTheKeyFile) {
    // Skips on machines without the daemon, because the test needs a real bus to talk to.
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    testing::TempDir dir;
    const auto socket = dir.path() / "bus";
    const auto config = dir.path() / "bus.conf";
    {
        std::ofstream out(config);
        // Configures a session bus that listens on a socket inside the temporary directory and
        // allows any sending and owning of names, but no process takes the Secret Service name.
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    const std::string config_arg = "--config-file=" + config.string();
    // With --nofork the child becomes the daemon itself, so this pid can be signalled and reaped
    // later; _exit(127) ends the child if exec fails.
    pid_t daemon = ::fork();
    if (daemon == 0) {
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(daemon, 0);
    // Polls every 10 ms, for at most 10 seconds, until the daemon has created its socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto key_file = dir.path() / "settings-protection.key";
    if (std::filesystem::exists(socket)) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        // GLib ends a process whose session bus goes away, so the bus is only ever used in a child.
        GTEST_FLAG_SET(death_test_style, "fast");
        // The exit codes show which step went wrong: 10 means the store was unavailable before the
        // lookup, 11 means the lookup succeeded, 12 means the store was still available after the
        // failed lookup, and 13 means the per-user source found no key.
        EXPECT_EXIT(
            {
                auto store = make_secret_service_store();
                if (!store->available()) ::_exit(10);
                if (store->lookup()) ::_exit(11);
                if (store->available()) ::_exit(12);
                auto key = PerUserKeySource(make_secret_service_store(), key_file).obtain_key();
                ::_exit(key ? 0 : 13);
            },
            ::testing::ExitedWithCode(0), "");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        ADD_FAILURE() << "the private bus did not come up";
    }
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    // The child wrote the key file before exiting, so it is visible here after the daemon has been
    // stopped.
    EXPECT_TRUE(std::filesystem::exists(key_file));
}

}  // namespace
}  // namespace mivora::platform
