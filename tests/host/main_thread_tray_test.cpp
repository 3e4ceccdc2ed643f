// The tray wrapper that moves the icons' handlers onto the main thread, over the virtual tray
// clicked from the test's thread.
#include "host/main_thread_tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/test_app.hpp"

namespace mivora::host {
namespace {

// Waits until the main thread has run everything queued before this call.
bool drain_main_queue(App& app) {
    // The promise is held through a shared_ptr so that the queued lambda keeps it alive even if
    // the wait times out and this function has already returned.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    app.run_on_main([done] { done->set_value(); });
    // The ten-second limit turns a stalled main loop into a false result, which the callers assert
    // on, instead of a hung test.
    return ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(MainThreadTray, HandlersRunOnTheMainThreadInClickOrder) {
    auto app = mivora::testing::make_test_app();
    ASSERT_TRUE(app);
    // run blocks until exit, so it gets its own thread, and that thread's id is the main-thread id
    // every handler call must report.
    std::thread loop([&] { app->run(nullptr); });
    const auto main_thread = loop.get_id();

    auto virtual_tray = std::make_shared<VirtualTrayHost>();
    // Clicks below go straight to the virtual tray from the test's thread, so any handler seen on
    // the loop thread must have been moved there by the wrapper.
    MainThreadTrayHost tray(*app, virtual_tray);
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    TrayIconSpec spec;
    spec.id = "tray";
    spec.tooltip = "Mivora";
    spec.menu = {{"show", "Show"}, {"quit", "Quit"}};
    // Both handlers write under one mutex because they run on the loop thread while the test
    // thread reads the same vectors afterwards.
    spec.on_menu_event = [&](const std::string& id) {
        std::lock_guard lock(mutex);
        seen.push_back(id);
        threads.push_back(std::this_thread::get_id());
    };
    spec.on_icon_event = [&](const TrayIconEvent& event) {
        std::lock_guard lock(mutex);
        seen.push_back(event.kind == TrayIconEvent::Kind::DoubleClick ? "double-click" : "other");
        threads.push_back(std::this_thread::get_id());
    };
    auto icon = tray.create_tray_icon(spec);
    ASSERT_TRUE(icon) << icon.error();
    // Both lookups must yield the same pointer, showing the wrapper returns the wrapped host's
    // icon rather than one of its own.
    EXPECT_EQ(tray.tray_icon("tray"), *icon);
    EXPECT_EQ(virtual_tray->tray_icon("tray"), *icon) << "the wrapped host's own icon";

    ASSERT_TRUE(virtual_tray->click_menu_item("tray", "quit"));
    ASSERT_TRUE(virtual_tray->send_icon_event("tray", {TrayIconEvent::Kind::DoubleClick}));
    ASSERT_TRUE(virtual_tray->click_menu_item("tray", "show"));
    // The drain job is queued after the three handler jobs, so once it has run, all three have run
    // too.
    ASSERT_TRUE(drain_main_queue(*app));
    {
        std::lock_guard lock(mutex);
        // The order follows the clicks (quit, double-click, show), not the menu's order of show
        // then quit.
        EXPECT_EQ(seen, (std::vector<std::string>{"quit", "double-click", "show"}));
        EXPECT_EQ(threads, std::vector<std::thread::id>(3, main_thread));
    }

    // Relabelling goes straight to the wrapped host's icon.
    ASSERT_TRUE((*icon)->set_item_text("quit", "Quit now"));
    // Index 1 is the "quit" entry, second in the spec's menu.
    EXPECT_EQ(virtual_tray->menu("tray")[1].text, "Quit now");

    // An icon without handlers stays without them.
    TrayIconSpec bare;
    bare.id = "bare";
    bare.menu = {{"only", "Only"}};
    ASSERT_TRUE(tray.create_tray_icon(bare));
    // An icon created without handlers still accepts clicks and icon events, and the drain lets
    // any work queued for them finish before exit.
    EXPECT_TRUE(virtual_tray->click_menu_item("bare", "only"));
    EXPECT_TRUE(virtual_tray->send_icon_event("bare", {}));
    ASSERT_TRUE(drain_main_queue(*app));

    // exit must come first, or join would wait on a loop that never returns.
    app->exit(0);
    loop.join();
}

}  // namespace
}  // namespace mivora::host
