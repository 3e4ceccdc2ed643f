// Script evaluation where nothing is drawn: the page is asked over its socket, fetches the script
// once as a module of the bridge's origin, and answers; a page that goes away answers nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "host/app.hpp"
#include "support/bridge_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/ws_client.hpp"

namespace mivora {
namespace {

using namespace std::chrono_literals;

// What `done` was called with, waited for with a generous limit.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::optional<std::string> value;
    bool on_main = false;

    std::function<void(std::optional<std::string>)> sink(host::App& app) {
        return [this, &app](std::optional<std::string> v) {
            std::lock_guard lock(mutex);
            ++calls;
            value = std::move(v);
            on_main = app.on_main_thread();
            changed.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return calls > 0; });
    }
};

class PageEvaluationTest : public testing::BridgeAppTest {
protected:
    void SetUp() override {
        app = testing::make_test_app(host::AppBuilder{}, {"main", "project:abc"});
        ASSERT_TRUE(app);
        run_loop();
    }

    // Starts an evaluation on the main thread, as the callers do.
    Unit evaluate(const std::string& label, std::string script, Answer& answer) {
        auto promise = std::make_shared<std::promise<Unit>>();
        auto started = promise->get_future();
        app->run_on_main([&, promise, script = std::move(script)]() mutable {
            promise->set_value(app->evaluate_script(app->get_window(label), std::move(script), answer.sink(*app)));
        });
        return started.get();
    }

    testing::HttpReply fetch(const std::string& target) {
        const auto port = app->bridge_port();
        return testing::http_get(port, target, "127.0.0.1:" + std::to_string(port));
    }
};

TEST_F(PageEvaluationTest, PageFetchesTheScriptOnceAndItsAnswerArrivesOnTheMainThread) {
    auto page = connect("project:abc");
    Answer answer;
    ASSERT_TRUE(evaluate("project:abc", "(function () { return 1 + 1; })()", answer));
    auto asked = page->read_type("eval");
    ASSERT_TRUE(asked);
    const std::string id = (*asked)["id"].get<std::string>();
    EXPECT_EQ(id.size(), 32u);

    auto module = fetch("/page-eval/" + id + ".js");
    EXPECT_EQ(module.status, 200u);
    EXPECT_EQ(module.body, "export default (\n(function () { return 1 + 1; })()\n);\n");
    EXPECT_EQ(module.headers["Content-Type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(module.headers["Cache-Control"], "no-store");
    // Handed out once: a second fetch (another process guessing nothing) finds nothing.
    EXPECT_EQ(fetch("/page-eval/" + id + ".js").status, 404u);
    EXPECT_EQ(fetch("/page-eval/" + std::string(32, '0') + ".js").status, 404u);

    page->send(to_json_text(json{{"t", "evalResult"}, {"id", id}, {"value", true}}));
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.value, std::optional<std::string>("true"));
    EXPECT_TRUE(answer.on_main);
}

TEST_F(PageEvaluationTest, AnswersWithoutValueOrFromAnotherWindow) {
    auto page = connect("project:abc");
    auto other = connect("main");
    Answer answer;
    ASSERT_TRUE(evaluate("project:abc", "null", answer));
    auto asked = page->read_type("eval");
    ASSERT_TRUE(asked);
    const std::string id = (*asked)["id"].get<std::string>();

    // Another window cannot answer for this one.
    other->send(to_json_text(json{{"t", "evalResult"}, {"id", id}, {"value", true}}));
    other->send(to_json_text(json{{"t", "invoke"}, {"id", 1}, {"cmd", "nothing"}}));
    ASSERT_TRUE(other->read_type("result"));
    {
        std::lock_guard lock(answer.mutex);
        EXPECT_EQ(answer.calls, 0);
    }
    // A script that threw: no value.
    page->send(to_json_text(json{{"t", "evalResult"}, {"id", id}}));
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.value, std::nullopt);
}

TEST_F(PageEvaluationTest, PageThatGoesAwayAnswersNone) {
    auto page = connect("project:abc");
    Answer answer;
    ASSERT_TRUE(evaluate("project:abc", "true", answer));
    ASSERT_TRUE(page->read_type("eval"));
    page->drop();
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.value, std::nullopt);
}

TEST_F(PageEvaluationTest, WindowWithoutPageFailsAtOnce) {
    Answer answer;
    auto started = evaluate("main", "true", answer);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no page is connected to the window main");
}

// Where nothing is drawn, a window's native id is only what the handle file names for its label.
TEST(HeadlessWindowHandles, ReadFromTheFileAtEachCall) {
    auto app = testing::make_test_app(host::AppBuilder{}, {"main", "project:abc"});
    ASSERT_TRUE(app);
    auto& front = app->front_end();
    const auto main = app->get_window("main");
    const auto project = app->get_window("project:abc");
    EXPECT_EQ(front.native_window_handle(main), std::nullopt);

    testing::TempDir dir;
    const auto file = (dir.path() / "handles").string();
    testing::ScopedEnv named("MIVORA_WINDOW_HANDLE_FILE", file);
    EXPECT_EQ(front.native_window_handle(main), std::nullopt);  // no file yet
    std::ofstream(file) << "project:abc 0x200001\nmain 4194305\n";
    EXPECT_EQ(front.native_window_handle(project), std::optional<std::uint64_t>(0x200001));
    EXPECT_EQ(front.native_window_handle(main), std::optional<std::uint64_t>(4194305));
    std::ofstream(file) << "main 12abc\nproject:abc 0\n";
    EXPECT_EQ(front.native_window_handle(main), std::nullopt);     // not a number
    EXPECT_EQ(front.native_window_handle(project), std::nullopt);  // no window has id 0
}

}  // namespace
}  // namespace mivora
