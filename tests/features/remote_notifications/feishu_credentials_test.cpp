/*
 * Exercises the Feishu credential store together with the get, save and clear command functions in
 * a temporary folder. Each call to store() builds a new store object over the same entry path and
 * key file, so reading through a fresh store shows what a restarted process would see. The tests
 * check the status JSON and the private, protected entry on disk. They also check how saving
 * treats the signing secret, that refused or failed saves leave the previous entry unchanged byte
 * for byte, how a missing key differs from a damaged entry, and the plain JSON codec of the entry.
 */
#include "features/remote_notifications/feishu_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "expect_outcome.hpp"
#include "features/remote_notifications/remote_notification_commands.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kWebhook = "https://open.feishu.cn/open-apis/bot/v2/hook/0a1b2c3d-4e5f-token";
constexpr const char* kSecret = "SECtopsecret42";
const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022";

// A key source that always fails, so anything protected or opened through it fails with this text.
// That text then appears after the save and read error prefixes.
class NoKeySource final : public platform::ProtectionKeySource {
public:
    Result<platform::ProtectionKey> obtain_key() override { return fail("the keyring is locked"); }
};

class FeishuCredentialsTest : public ::testing::Test {
protected:
    // A store as a fresh process finds it: the entry and the key file of the temporary folder.
    FeishuCredentialStore store() const {
        // The key file path is fixed inside the temporary folder, so an entry sealed by one store
        // object opens in the next.
        return FeishuCredentialStore(entry(), std::make_shared<platform::DataProtection>(
                                                  std::make_unique<platform::KeyFileKeySource>(dir.path() / "key")));
    }
    FeishuCredentialStore store_without_key() const {
        return FeishuCredentialStore(entry(), std::make_shared<platform::DataProtection>(std::make_unique<NoKeySource>()));
    }
    // The entry sits in a data subfolder under the name the feature defines, apart from the key
    // file.
    fs::path entry() const { return dir.path() / "data" / std::string(kFeishuCredentialFileName); }
    std::string entry_text() const { return testing::file_text(entry()); }

    // The hint may show the last six characters of the token, so this looks for the whole token
    // and the whole secret rather than any part of them.
    static void expect_no_secret(const std::string& text) {
        EXPECT_EQ(text.find("0a1b2c3d-4e5f-token"), std::string::npos) << text;
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }

    TempDir dir;
};

TEST_F(FeishuCredentialsTest, SavedCredentialsSurviveARestartAndOnlyTheHintLeaves) {
    // Before any save, the status is unconfigured with no hint. Secure storage counts as available
    // because the key file source works.
    auto empty = get_remote_notification_config(store(), "feishu");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(to_json_text(JsonCodec<FeishuCredentialStatus>::write(*empty)),
              R"({"configured":false,"endpointHint":null,"signingSecretConfigured":false,"secureStorageAvailable":true})");

    // The padding around both inputs checks that saving trims them, since the read below compares
    // against the unpadded constants.
    auto saved = save_remote_notification_credentials(store(), "feishu", std::string("  ") + kWebhook + " ",
                                                      std::string(" ") + kSecret + "  ");
    ASSERT_TRUE(saved) << saved.error();
    const std::string status_text = to_json_text(JsonCodec<FeishuCredentialStatus>::write(*saved));
    // The hint is the bullets plus the last six characters of the webhook's last segment, here
    // '-token'.
    EXPECT_EQ(status_text, R"({"configured":true,"endpointHint":")" + kBullets +
                               R"(-token","signingSecretConfigured":true,"secureStorageAvailable":true})");

    // Only the protected form is on disk, in a private file.
    struct stat info {};
    ASSERT_EQ(::stat(entry().c_str(), &info), 0);
    // Only the owner read and write bits remain among the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    expect_no_secret(entry_text());
    EXPECT_TRUE(platform::is_protected_value(entry_text()));

    auto again = store().read();  // another store object: what the next start sees
    // `again` holds an optional entry, so both the read result and the entry inside it must be
    // present.
    ASSERT_TRUE(again && *again) << (again ? "nothing stored" : again.error());
    EXPECT_EQ((*again)->webhook_url, kWebhook);
    EXPECT_EQ((*again)->signing_secret, kSecret);
    auto status = get_remote_notification_config(store(), "feishu");
    ASSERT_TRUE(status);
    EXPECT_EQ(to_json_text(JsonCodec<FeishuCredentialStatus>::write(*status)), status_text);
}

TEST_F(FeishuCredentialsTest, TheSecretIsKeptRemovedOrReplacedBySaving) {
    ASSERT_TRUE(save_remote_notification_credentials(store(), "feishu", kWebhook, std::string(kSecret)));
    struct Step {
        std::optional<std::string> secret;
        std::optional<std::string> stored;
    };
    // Each step saves the same URL with the step's secret and then reads through a fresh store.
    // Steps run in order, so each one starts from the state the previous step left.
    const Step steps[] = {
        {std::nullopt, kSecret},            // null keeps the stored secret
        {std::string(" new "), "new"},      // trimmed
        {std::nullopt, "new"},
        {std::string(" \t"), std::nullopt}, // blank removes it
        {std::nullopt, std::nullopt},       // and null keeps having none
    };
    for (const auto& step : steps) {
        auto saved = save_remote_notification_credentials(store(), "feishu", kWebhook, step.secret);
        ASSERT_TRUE(saved) << saved.error();
        // The returned status reports whether a secret is stored after this save, matching what
        // the read finds.
        EXPECT_EQ(saved->signing_secret_configured, step.stored.has_value());
        auto read = store().read();
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->signing_secret, step.stored);
    }
    // After all the rewrites, the entry still carries the protected-value marker.
    EXPECT_NE(entry_text().find("mivora-protected:v1:"), std::string::npos);
}

TEST_F(FeishuCredentialsTest, RefusedSavesKeepThePreviousEntry) {
    ASSERT_TRUE(save_remote_notification_credentials(store(), "feishu", kWebhook, std::string(kSecret)));
    const std::string before = entry_text();
    struct Case {
        const char* provider;
        std::string webhook;
        std::string error;
    };
    // Each row fails the address or provider check, so no write happens and the entry text stays
    // as the first save left it.
    const Case cases[] = {
        {"feishu", "http://open.feishu.cn/open-apis/bot/v2/hook/other", "Only official Feishu v2 webhook URLs are supported"},
        {"feishu", "https://evil.example/open-apis/bot/v2/hook/other", "Only official Feishu v2 webhook URLs are supported"},
        {"feishu", "https://user@open.feishu.cn/open-apis/bot/v2/hook/other", "Only official Feishu v2 webhook URLs are supported"},
        {"feishu", "not a url", "Invalid Feishu webhook URL"},
        {"dingtalk", kWebhook, "Remote notification provider 'dingtalk' is not supported yet"},
        {"slack", kWebhook, "Unknown remote notification provider 'slack'"},
    };
    for (const auto& c : cases) {
        auto saved = save_remote_notification_credentials(store(), c.provider, c.webhook, std::string("other-secret"));
        ASSERT_FALSE(saved) << c.webhook;
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(entry_text(), before);
    }
    // Get and clear also refuse providers other than feishu, and do so without touching the Feishu
    // entry.
    for (const char* provider : {"dingtalk", "qq"}) {
        EXPECT_FALSE(get_remote_notification_config(store(), provider));
        EXPECT_FALSE(clear_remote_notification_credentials(store(), provider));
    }
    EXPECT_EQ(entry_text(), before);
}

TEST_F(FeishuCredentialsTest, WithoutTheProtectionKeyNothingIsSaved) {
    // With no entry present, a failing key source still yields a status, marked as lacking secure
    // storage, rather than an error.
    auto status = get_remote_notification_config(store_without_key(), "feishu");
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->secure_storage_available);
    EXPECT_FALSE(status->configured);

    auto saved = save_remote_notification_credentials(store_without_key(), "feishu", kWebhook, std::string(kSecret));
    ASSERT_FALSE(saved);
    // Saving fails with the key source's own text and leaves no entry behind.
    EXPECT_EQ(saved.error(), "Failed to save Feishu credentials: the keyring is locked");
    EXPECT_FALSE(fs::exists(entry()));

    // An entry made under a key that cannot be had now is not called damaged.
    ASSERT_TRUE(save_remote_notification_credentials(store(), "feishu", kWebhook, std::string(kSecret)));
    // Once an entry exists, reading it without the key reports a read failure with the key
    // source's text. It does not use the invalid-entry prefix reserved for damage.
    auto read = get_remote_notification_config(store_without_key(), "feishu");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to read Feishu credentials: the keyring is locked");
}

TEST_F(FeishuCredentialsTest, ADamagedEntryBlocksSavingUntilCleared) {
    ASSERT_TRUE(save_remote_notification_credentials(store(), "feishu", kWebhook, std::string(kSecret)));
    const std::string sound = entry_text();
    const std::string prefix = "Stored Feishu credentials are invalid: ";
    auto other_key = [&] {
        return FeishuCredentialStore(entry(), std::make_shared<platform::DataProtection>(
                                                  std::make_unique<platform::KeyFileKeySource>(dir.path() / "other-key")));
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // Each damage case is applied to a sound entry. Get and save must then both report an invalid
    // entry without leaking its contents, and save must leave the damaged entry in place. Clear
    // must remove it, and a new save then restores a sound entry for the next case.
    const Case cases[] = {
        {"clear JSON", [&] { std::ofstream(entry()) << R"({"webhookUrl":")" << kWebhook << R"("})"; }},
        {"garbage", [&] { std::ofstream(entry()) << "\x01\x02 not protected"; }},
        {"flipped byte", [&] {
             std::string text = sound;
             // The middle character is swapped between A and B, so that it really changes whatever
             // it was.
             text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
             std::ofstream(entry()) << text;
         }},
        {"cut short", [&] { std::ofstream(entry()) << sound.substr(0, sound.size() / 2); }},
        {"a link", [&] {
             // The link points to a copy of the sound entry, so the store must refuse a symbolic
             // link even when its target is valid.
             std::ofstream(dir.path() / "elsewhere") << sound;
             fs::remove(entry());
             fs::create_symlink(dir.path() / "elsewhere", entry());
         }},
        {"a folder", [&] {
             // The regular file left by the previous case's save is deleted and an empty directory
             // takes its place.
             fs::remove(entry());
             fs::create_directory(entry());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        auto status = get_remote_notification_config(store(), "feishu");
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().starts_with(prefix)) << status.error();
        expect_no_secret(status.error());
        auto saved = save_remote_notification_credentials(store(), "feishu", kWebhook, std::string("fresh"));
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with(prefix)) << saved.error();
        // symlink_status looks at the entry path itself, so a link counts as present whatever its
        // target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(entry())));

        auto cleared = clear_remote_notification_credentials(store(), "feishu");
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_FALSE(cleared->configured);
        // Clear removes the link rather than what it points to, which the copy check below
        // confirms.
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
        if (fs::exists(dir.path() / "elsewhere")) {
            EXPECT_EQ(testing::file_text(dir.path() / "elsewhere"), sound);
        }
        ASSERT_TRUE(save_remote_notification_credentials(store(), "feishu", kWebhook, std::string(kSecret)));
    }
    // An entry sealed under another key is damaged for this one.
    auto foreign = other_key().read();
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().starts_with(prefix)) << foreign.error();

    // Clearing when nothing is stored succeeds.
    ASSERT_TRUE(clear_remote_notification_credentials(store(), "feishu"));
    // This second clear runs with nothing stored and still returns the unconfigured status.
    auto cleared = clear_remote_notification_credentials(store(), "feishu");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(to_json_text(JsonCodec<FeishuCredentialStatus>::write(*cleared)),
              R"({"configured":false,"endpointHint":null,"signingSecretConfigured":false,"secureStorageAvailable":true})");
}

TEST_F(FeishuCredentialsTest, AFailedWriteKeepsThePreviousEntry) {
    // Root ignores folder permissions, so the save would not fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_TRUE(save_remote_notification_credentials(store(), "feishu", kWebhook, std::string(kSecret)));
    const std::string before = entry_text();
    // Only the folder becomes read-only, and the entry file keeps its owner write bit. The test
    // therefore expects a save to need a new file in the folder.
    fs::permissions(entry().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    // No secret is passed, so the stored one would be kept. The different URL means that a
    // successful save would have changed the entry.
    auto saved = save_remote_notification_credentials(store(), "feishu",
                                                      "https://open.feishu.cn/open-apis/bot/v2/hook/other", std::nullopt);
    // Permissions are restored before any assertion. A failing ASSERT returns at once, and the
    // temporary folder must stay removable.
    fs::permissions(entry().parent_path(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to save Feishu credentials: ")) << saved.error();
    expect_no_secret(saved.error());
    EXPECT_EQ(entry_text(), before);
}

TEST(FeishuCredentialCodecTest, ReadsTheStoredJson) {
    struct Case {
        const char* text;
        const char* error;  // null: read
    };
    // Decoding ignores unknown fields and field order, allows a missing or null signingSecret,
    // requires webhookUrl and rejects duplicate fields. The error texts name the field but never
    // quote its value, as the truncated row shows.
    const Case cases[] = {
        {R"({"webhookUrl":"u","signingSecret":null})", nullptr},
        {R"({"webhookUrl":"u"})", nullptr},
        {R"({"signingSecret":"s","webhookUrl":"u","other":1})", nullptr},
        {R"({"webhookUrl":"u","webhookUrl":"v"})", "duplicate field `webhookUrl`"},
        {R"({"webhookUrl":7})", "`webhookUrl` is not a string"},
        {R"({"webhookUrl":"u","signingSecret":5})", "`signingSecret` is not a string or null"},
        {R"({"signingSecret":"s"})", "missing field `webhookUrl`"},
        {R"(["u"])", "the entry is not a JSON object"},
        {R"({"webhookUrl":"SECRETLEAK)", "the entry is not valid JSON"},
    };
    for (const auto& c : cases) testing::expect_outcome(decode_feishu_credentials(c.text), c.error, c.text);
    // Encoding always writes both fields in this order, with null when there is no secret.
    EXPECT_EQ(encode_feishu_credentials({"u", std::nullopt}), R"({"webhookUrl":"u","signingSecret":null})");
    EXPECT_EQ(encode_feishu_credentials({"u", "s"}), R"({"webhookUrl":"u","signingSecret":"s"})");
}

}  // namespace
}  // namespace mivora
