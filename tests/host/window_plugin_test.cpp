// The window controls and the folder dialog as a page reaches them: over its own bridge socket,
// acting on the window its credential names.
#include "host/window_plugin.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "features/background/workspace_close.hpp"
#include "host/dialog_plugin.hpp"
#include "support/bridge_app.hpp"

namespace mivora {
namespace {

using testing::WsClient;
using namespace std::chrono_literals;

// Checks done every 5 ms until it returns true, and returns false once the timeout has passed, so
// the caller's ASSERT fails instead of hanging. done is evaluated at least once even with a zero
// timeout.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The fixture has three windows: two hold project state and "voice-worker" is one that nothing
// keeps open, which the close test relies on.
class WindowControlsTest : public testing::BridgeAppTest {
protected:
    void SetUp() override {
        host::AppBuilder builder;
        // Each CloseRequested event is recorded under the mutex and then passed on to
        // handle_window_event. The app's normal close handling therefore still decides, and the
        // test still sees every request.
        builder.on_window_event([this](host::App& app, const host::WindowEvent& event) {
            {
                std::lock_guard lock(mutex);
                if (event.kind == host::WindowEventKind::CloseRequested) close_requests.push_back(event.window->label());
            }
            handle_window_event(app, event);
        });
        app = testing::make_test_app(std::move(builder), {"main", "project:other", "voice-worker"});
        ASSERT_TRUE(app);
        run_loop();
    }

    // Sends an invoke frame with a fresh id and reads the next "result" frame, checking that its
    // id matches. The "args" member is left out when args is null, so the command sees no argument
    // object at all. It returns null JSON when no result arrives.
    json call(WsClient& client, const std::string& command, json args = nullptr) {
        json frame = {{"t", "invoke"}, {"id", ++id}, {"cmd", command}};
        if (!args.is_null()) frame["args"] = std::move(args);
        client.send(frame.dump());
        auto result = client.read_type("result");
        EXPECT_TRUE(result) << command;
        if (result) {
            EXPECT_EQ((*result)["id"], id);
        }
        return result ? *result : json();
    }

    // For calls expected to succeed: checks ok and returns only the value member.
    json value(WsClient& client, const std::string& command, json args = nullptr) {
        auto answer = call(client, command, std::move(args));
        EXPECT_EQ(answer["ok"], true) << command << " " << answer.dump();
        return answer["value"];
    }

    std::mutex mutex;
    std::vector<std::string> close_requests;
    // Incremented on every frame sent, so each answer can be matched with its own request.
    int id = 0;
};

TEST_F(WindowControlsTest, MaximiseStateFollowsTheCallsOnTheCallingWindowOnly) {
    auto main = connect("main");
    auto main_window = app->get_window("main");
    auto other_window = app->get_window("project:other");

    EXPECT_EQ(value(*main, "plugin:window|is_maximized"), false);
    // A label in the arguments is not the caller: "main" is acted on, never "project:other".
    EXPECT_TRUE(value(*main, "plugin:window|toggle_maximize", {{"label", "project:other"}}).is_null());
    // The label in the arguments is ignored here too: the answer is main's state, true after the
    // toggle above.
    EXPECT_EQ(value(*main, "plugin:window|is_maximized", {{"label", "project:other"}}), true);
    EXPECT_TRUE(main_window->is_maximized());
    EXPECT_FALSE(other_window->is_maximized());

    // A second toggle returns to normal. maximize called twice stays maximized, so it does not
    // flip the state the way toggle_maximize does.
    value(*main, "plugin:window|toggle_maximize");
    EXPECT_EQ(value(*main, "plugin:window|is_maximized"), false);
    value(*main, "plugin:window|maximize");
    value(*main, "plugin:window|maximize");
    EXPECT_EQ(value(*main, "plugin:window|is_maximized"), true);
    value(*main, "plugin:window|unmaximize");
    EXPECT_EQ(value(*main, "plugin:window|is_maximized"), false);

    // minimize also acts on the caller whatever label is passed.
    EXPECT_TRUE(value(*main, "plugin:window|minimize", {{"label", "project:other"}}).is_null());
    EXPECT_TRUE(main_window->is_minimized());
    EXPECT_FALSE(other_window->is_minimized());
    EXPECT_TRUE(value(*main, "plugin:window|start_dragging").is_null());

    // The other window's own page sees its own state.
    auto other = connect("project:other");
    // State belongs to each window: the other window's page sees its own window as not maximized.
    EXPECT_EQ(value(*other, "plugin:window|is_maximized"), false);
}

TEST_F(WindowControlsTest, SetTitleNeedsATextTitle) {
    auto main = connect("main");
    // The title goes to the calling window even though another label is named, and the other
    // window keeps its initial title.
    EXPECT_TRUE(value(*main, "plugin:window|set_title", {{"title", "Mivora | demo"}, {"label", "project:other"}}).is_null());
    EXPECT_EQ(app->get_window("main")->title(), "Mivora | demo");
    EXPECT_EQ(app->get_window("project:other")->title(), "Mivora");
    // A "value" member is accepted in place of "title". The missing-key error below comes only
    // when no argument object is sent at all.
    value(*main, "plugin:window|set_title", {{"value", "Mivora"}});
    EXPECT_EQ(app->get_window("main")->title(), "Mivora");

    // A number is refused rather than converted to text, and both refusals use the invalid-args
    // form that names the argument and the command.
    const std::vector<std::pair<json, std::string>> refused = {
        {nullptr, "invalid args `title` for command `plugin:window|set_title`: command plugin:window|set_title missing required key title"},
        {{{"title", 3}}, "invalid args `title` for command `plugin:window|set_title`: expected a string"},
    };
    for (const auto& [args, error] : refused) {
        // Sent directly rather than through value, because these calls have to answer with ok
        // false.
        json frame = {{"t", "invoke"}, {"id", ++id}, {"cmd", "plugin:window|set_title"}, {"args", args}};
        main->send(frame.dump());
        auto answer = main->read_type("result");
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"], false);
        EXPECT_EQ((*answer)["error"], error) << args.dump();
    }
    // Refused calls leave the title as it was.
    EXPECT_EQ(app->get_window("main")->title(), "Mivora");
}

TEST_F(WindowControlsTest, CloseIsTheSameRequestAsTheNativeCloseButton) {
    auto main = connect("main");
    // The page subscribes first; without this it would not be sent the close event.
    main->send(R"({"t":"listen","event":"mivora:workspace-close-requested"})");

    // The page's close button: held for the interface to decide, which hears of it by event
    // (sent while the request is handled, so before the call's answer).
    main->send(json{{"t", "invoke"}, {"id", ++id}, {"cmd", "plugin:window|close"}}.dump());
    // The event is read before the result: it is emitted while the close request is handled, so it
    // arrives ahead of the call's answer.
    auto from_page = main->read_type("event");
    ASSERT_TRUE(from_page);
    auto answer = main->read_type("result");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_TRUE((*answer)["value"].is_null());
    // The window still exists, because a close from the page only raises the request.
    EXPECT_TRUE(app->get_window("main"));

    // The native close button gives the very same event.
    app->report_close_requested("main");
    auto from_native = main->read_type("event");
    ASSERT_TRUE(from_native);
    EXPECT_EQ(*from_page, *from_native);
    EXPECT_EQ((*from_page)["event"], "mivora:workspace-close-requested");
    {
        std::lock_guard lock(mutex);
        // Both requests reached the window-event handler, each with the label "main".
        EXPECT_EQ(close_requests, (std::vector<std::string>{"main", "main"}));
    }

    // A window that nothing holds open closes, as it would from its native button.
    auto worker = connect("voice-worker");
    worker->send(json{{"t", "invoke"}, {"id", ++id}, {"cmd", "plugin:window|close"}}.dump());
    // Nothing holds voice-worker open, so the request destroys it. This is polled because the
    // removal happens after the answer.
    ASSERT_TRUE(eventually([&] { return app->get_window("voice-worker") == nullptr; }));
    EXPECT_TRUE(app->get_window("main"));
}

TEST_F(WindowControlsTest, HeadlessFolderDialogRefusesSoThePageOffersATypedPath) {
    auto main = connect("main");
    ::unsetenv("MIVORA_DIALOG_ANSWER_FILE");
    // With no answer file, every headless dialog call is refused: folder pickers and file dialogs
    // with different messages, and multiple selection with its own. A badly typed argument is
    // refused in the invalid-args form instead. A filter whose extensions are "*" is refused with
    // the same message as a filter of the wrong shape.
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        {"open", {{"directory", true}, {"title", "Open folder"}}, std::string(host::kFolderPickerUnavailable)},
        {"open", {{"directory", true}}, std::string(host::kFolderPickerUnavailable)},
        {"open", {{"directory", false}}, std::string(host::kFileDialogUnavailable)},
        {"open", nullptr, std::string(host::kFileDialogUnavailable)},
        {"save", {{"defaultPath", "hero-custom.json"}}, std::string(host::kFileDialogUnavailable)},
        {"open", {{"multiple", true}}, std::string(host::kOneOnly)},
        {"open", {{"directory", "yes"}}, "invalid args `directory` for command `plugin:dialog|open`: expected a boolean"},
        {"open", {{"directory", true}, {"title", 1}}, "invalid args `title` for command `plugin:dialog|open`: expected a string"},
        {"save", {{"defaultPath", 3}}, "invalid args `defaultPath` for command `plugin:dialog|save`: expected a string"},
        {"save", {{"filters", {{{"name", "JSON"}, {"extensions", {"*"}}}}}},
         "invalid args `filters` for command `plugin:dialog|save`: expected a list of {name, extensions}"},
        {"open", {{"filters", "json"}}, "invalid args `filters` for command `plugin:dialog|open`: expected a list of {name, extensions}"},
    };
    for (const auto& [op, args, error] : cases) {
        auto answer = call(*main, "plugin:dialog|" + op, args);
        EXPECT_EQ(answer["ok"], false) << op << " " << args.dump();
        EXPECT_EQ(answer["error"], error) << op << " " << args.dump();
    }
}

TEST_F(WindowControlsTest, HeadlessFileDialogsTakeTheAnswerAnEndToEndTestWrote) {
    auto main = connect("main");
    // The process id in the folder name keeps parallel test processes from sharing one answer
    // file.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mivora-dialog-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto answers = dir / "answer";
    ::setenv("MIVORA_DIALOG_ANSWER_FILE", answers.c_str(), 1);
    const json filters = json::array({{{"name", "JSON"}, {"extensions", {"json"}}}});
    // A path line is returned as that path, and a lone newline as null. An empty file is refused
    // as though no dialog were available. open and save read the same file.
    const std::vector<std::tuple<std::string, json>> cases = {
        {"/tmp/pets/hero-custom.json\n", "/tmp/pets/hero-custom.json"},
        {"\n", nullptr},
        {"", nullptr},
    };
    for (const auto& [written, expected] : cases) {
        { std::ofstream(answers) << written; }
        for (const std::string op : {"open", "save"}) {
            auto answer = call(*main, "plugin:dialog|" + op, {{"filters", filters}, {"defaultPath", "hero-custom.json"}});
            if (written.empty()) {
                EXPECT_EQ(answer["error"], std::string(host::kFileDialogUnavailable)) << op;
                continue;
            }
            EXPECT_EQ(answer["ok"], true) << op << " " << answer.dump();
            EXPECT_EQ(answer["value"], expected) << op;
        }
    }
    { std::ofstream(answers) << "relative/pet.json\n"; }
    // A relative path in the answer file makes open fail.
    EXPECT_EQ(call(*main, "plugin:dialog|open", nullptr)["ok"], false);
    ::unsetenv("MIVORA_DIALOG_ANSWER_FILE");
    std::filesystem::remove_all(dir);
}

// An application's own plug-in of the same name stands in for the host's.
TEST(WindowPlugin, AnApplicationPlugInOfTheSameNameReplacesTheShells) {
    // Registers under the name "window" and handles only "minimize", returning false for every
    // other command.
    class Stand : public host::Plugin {
    public:
        std::string name() const override { return "window"; }
        bool invoke(std::string_view command, host::Invocation& inv) override {
            if (command != "minimize") return false;
            inv.responder->resolve_json("\"stand-in\"");
            return true;
        }
    };
    host::AppBuilder builder;
    builder.plugin(std::make_unique<Stand>());
    auto app = testing::make_test_app(std::move(builder));
    ASSERT_TRUE(app);
    // The loop runs on its own thread so the page's calls are served while the test waits for
    // answers. exit and join come before the checks.
    std::thread loop([&] { app->run(nullptr); });
    auto client = testing::connect_page(*app, "main");
    client->send(R"({"t":"invoke","id":1,"cmd":"plugin:window|minimize"})");
    auto answer = client->read_type("result");
    client->send(R"({"t":"invoke","id":2,"cmd":"plugin:window|maximize"})");
    auto missing = client->read_type("result");
    app->exit(0);
    loop.join();
    ASSERT_TRUE(answer && missing);
    EXPECT_EQ((*answer)["value"], "stand-in");
    // The host's own minimize did not run, because the application's plug-in took the call.
    EXPECT_FALSE(app->get_window("main")->is_minimized());
    // maximize is not found at all: the host's commands under that name are not used as a fallback
    // for what the replacement leaves unhandled.
    EXPECT_EQ((*missing)["error"], "Command plugin:window|maximize not found");
}

}  // namespace
}  // namespace mivora
