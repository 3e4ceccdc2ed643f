// The main thread stays free: calls that wait on the database do not hold the host's main loop
// (with the database busy elsewhere, a quick call made after them is answered at once, and they
// answer, in order, once it is free), and the exit still waits for what they queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "app/command_tables.hpp"
#include "app/startup.hpp"
#include "features/settings/settings_queue.hpp"
#include "features/settings/settings_fixture.hpp"
#include "support/gate.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::AnswerProbe;
using testing::make_invocation;

class MainThreadTest : public testing::SettingsDatabaseTest {};

TEST_F(MainThreadTest, CallsThatWaitOnTheDatabaseLeaveTheMainLoopFree) {
    host::AppBuilder builder;
    builder.manage(db);
    builder.manage(std::make_shared<HookIngestConfig>(HookIngestConfig{4321, "token"}));
    builder.invoke_handler(dispatch_ipc_command);
    auto app = testing::make_test_app(std::move(builder));
    ASSERT_TRUE(app);
    std::thread loop([&] { app->run(nullptr); });
    const auto main = app->get_window("main");

    json settings = persistent_settings_to_value(default_persistent_settings());
    settings["language"] = "en";
    const json background = {{"runInBackground", true}, {"askBeforeClose", false}};
    struct Call {
        std::string command;
        json payload;
    };
    const std::vector<Call> waiting = {
        {"initialize_persistent_settings", {{"legacySettings", nullptr}}},
        {"save_persistent_settings", {{"settings", settings}, {"changedFields", {"language"}}}},
        {"get_persistent_settings", json::object()},
        {"set_background_settings", {{"settings", background}}},
        {"get_background_settings", json::object()},
    };
    std::vector<std::unique_ptr<AnswerProbe>> probes;
    AnswerProbe quick;
    {
        auto busy = db->lock();
        for (const auto& call : waiting) {
            probes.push_back(std::make_unique<AnswerProbe>());
            app->deliver_invocation(make_invocation(app.get(), call.command, call.payload, *probes.back(), main));
        }
        app->deliver_invocation(make_invocation(app.get(), "get_hook_ingest_config", json::object(), quick, main));
        const auto answer = quick.wait(5s);
        EXPECT_EQ(answer.count, 1) << "the main loop waits on the database";
        EXPECT_EQ(answer.body, R"({"port":4321,"token":"token"})");
        for (std::size_t i = 0; i < waiting.size(); ++i)
            EXPECT_EQ(probes[i]->current().count, 0) << waiting[i].command << " did not wait for the database";
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const auto answer = probes[i]->wait();
        EXPECT_TRUE(answer.ok) << waiting[i].command << ": " << answer.body;
    }
    // Each read saw the change asked for before it.
    EXPECT_EQ(json::parse(probes[2]->current().body)["language"], "en");
    EXPECT_EQ(json::parse(probes[4]->current().body), background);

    app->exit(0);
    loop.join();
}

// Settings changes asked for before the exit are stored before the process ends.
TEST(ExitEvent, WaitsForSettingsChangesStillQueued) {
    auto app = testing::make_test_app();
    ASSERT_TRUE(app);
    testing::Gate gate;
    stored_settings_queue().post([&] { gate.pass(); });
    std::atomic<bool> returned{false};
    std::thread exiting([&] {
        handle_run_event(*app, host::RunEvent{host::RunEventKind::Exit});
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "the exit went ahead of a queued change";
    gate.open();
    exiting.join();
    EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace mivora
