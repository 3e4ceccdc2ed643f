/*
 * Tests the updater and resources plugins against one update handle that the fixture registers for
 * the main window before each test and releases afterwards. Each call builds an invocation named
 * "plugin:<name>|<operation>" and reads the probe right after invoke returns, so only answers
 * given during the call are seen. The tests check three things: download and install operations
 * refuse at once and leave the handle in place, malformed or unknown handles are refused with
 * messages that name the cause, and close removes the handle so later calls see it as invalid.
 */
#include "features/application_update/updater_plugin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "features/application_update/application_update.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

class UpdaterPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = testing::make_test_app();
        ASSERT_TRUE(app);
        window = app->get_window("main");
        ASSERT_TRUE(window);
        AvailableUpdate update;
        update.version = "9.9.9";
        update.download_url = "https://example.invalid/p.tar.gz";
        // The handle is scoped to the window; rid + 1000 below serves as an id that was never
        // registered.
        rid = UpdateResourceTable::shared().add(window, update);
    }
    // Runs even after a test has already closed the handle through the resources plugin.
    void TearDown() override { UpdateResourceTable::shared().release(*window, rid); }

    // Calls `operation` of `plugin` and returns the answer given during the call itself.
    testing::RecordedAnswer call(host::Plugin& plugin, std::string_view operation, json payload,
                                 bool with_window = true) {
        testing::AnswerProbe probe;
        // The command string appears verbatim in the argument errors checked below, so it must
        // keep this "plugin:updater|download" form.
        auto inv = testing::make_invocation(app.get(), fmt::format("plugin:{}|{}", plugin.name(), operation),
                                            std::move(payload), probe, with_window ? window : nullptr);
        // invoke reports whether the plugin handles the operation at all; an unknown operation
        // yields false, as the "check" case below shows.
        EXPECT_TRUE(plugin.invoke(operation, inv));
        return probe.current();
    }

    std::unique_ptr<host::App> app;
    std::shared_ptr<host::Window> window;
    std::uint32_t rid = 0;
};

TEST_F(UpdaterPluginTest, DownloadAndInstallAnswerUnsupportedAtOnceForAValidHandle) {
    auto updater = make_updater_plugin();
    EXPECT_EQ(updater->name(), "updater");
    for (const char* operation : {"download", "install", "download_and_install"}) {
        // The extra timeout member is accepted alongside the handle and does not change the
        // answer.
        auto answer = call(*updater, operation, json{{"rid", rid}, {"timeout", 120000}});
        EXPECT_EQ(answer.count, 1) << operation;  // answered before the call returned
        EXPECT_FALSE(answer.ok) << operation;
        EXPECT_EQ(answer.body, json(kUpdateInstallUnsupported).dump()) << operation;
    }
    // The handle is still there: a failed download leaves the update usable for a retry.
    EXPECT_TRUE(UpdateResourceTable::shared().get(*window, rid).has_value());
    testing::AnswerProbe probe;
    auto check = testing::make_invocation(app.get(), "plugin:updater|check", json::object(), probe, window);
    // "check" is not an operation of this plugin, so invoke declines it instead of answering.
    EXPECT_FALSE(updater->invoke("check", check));
}

TEST_F(UpdaterPluginTest, BadHandlesAreRefusedWithTheirCause) {
    auto updater = make_updater_plugin();
    // Covers an unregistered id, a missing rid, a string, a negative number, 1 << 40 =
    // 1099511627776 (above the 4294967295 a 32-bit handle can hold), and a null payload that is
    // not an object at all.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"rid", rid + 1000}}, fmt::format("resource id {} is invalid", rid + 1000)},
        {json::object(), "invalid args `rid` for command `plugin:updater|download`: expected a handle"},
        {json{{"rid", "1"}}, "invalid args `rid` for command `plugin:updater|download`: expected a handle"},
        {json{{"rid", -1}}, "invalid args `rid` for command `plugin:updater|download`: expected a handle"},
        {json{{"rid", 1ull << 40}}, "invalid args `rid` for command `plugin:updater|download`: expected a handle"},
        {json(), "invalid args for command `plugin:updater|download`: expected an object"},
    };
    for (const auto& [payload, error] : cases) {
        auto answer = call(*updater, "download", payload);
        EXPECT_FALSE(answer.ok) << payload.dump();
        EXPECT_EQ(answer.body, json(error).dump()) << payload.dump();
    }
    // Passing no window makes the lookup fail before the handle is considered, even though rid is
    // valid.
    auto windowless = call(*updater, "download", json{{"rid", rid}}, false);
    EXPECT_EQ(windowless.body, json("the calling web view does not belong to a web-view window").dump());
}

TEST_F(UpdaterPluginTest, CloseReleasesTheCallingWindowsHandleOnce) {
    auto resources = make_update_resources_plugin();
    EXPECT_EQ(resources->name(), "resources");
    auto first = call(*resources, "close", json{{"rid", rid}});
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.body, "null");
    EXPECT_FALSE(UpdateResourceTable::shared().get(*window, rid).has_value());
    // A second close of the same id is an error, not a silent no-op.
    auto again = call(*resources, "close", json{{"rid", rid}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.body, json(fmt::format("resource id {} is invalid", rid)).dump());
    // After the close a download finds no update either.
    auto updater = make_updater_plugin();
    EXPECT_EQ(call(*updater, "download", json{{"rid", rid}}).body, json(fmt::format("resource id {} is invalid", rid)).dump());
}

}  // namespace
}  // namespace mivora
