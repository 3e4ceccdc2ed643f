// The opener as a page reaches it: addresses inside the opener's scope go to the desktop's handler,
// everything else is refused before anything starts; headless it answers the text on which a page
// opens the address itself.
#include "host/opener_plugin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/bridge_app.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// The fake desktop's calls arrive from the app's threads while the test body reads these vectors,
// hence the mutex.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<std::pair<std::string, bool>> revealed;
};

class OpenerPluginTest : public testing::BridgeAppTest {
protected:
    // desktop picks what the fake's available answers; false gives the headless case, where
    // nothing may be opened or revealed.
    void start(bool desktop) {
        host::AppBuilder builder;
        host::OpenerDesktop fake;
        fake.available = [desktop](host::App&) { return desktop; };
        // Addresses are only recorded, so a test can check exactly which ones got past the
        // opener's scope.
        fake.open_address = [this](const std::string& url) {
            std::lock_guard lock(recorded.mutex);
            recorded.urls.push_back(url);
            return Unit{};
        };
        fake.reveal = [this](const fs::path& path, bool folder) {
            std::lock_guard lock(recorded.mutex);
            recorded.revealed.emplace_back(path.string(), folder);
            return Unit{};
        };
        builder.plugin(host::make_opener_plugin(std::move(fake)));
        // Pages connect to these two window labels by name in the tests below.
        app = testing::make_test_app(std::move(builder), {"main", "project:a"});
        ASSERT_TRUE(app);
        run_loop();
    }

    // Sends one invoke frame and returns the next result frame, or empty JSON when none arrives,
    // so a missing reply fails here and the caller's check of ok or error fails as well.
    json call(testing::WsClient& client, const std::string& command, json args) {
        // Pre-increment gives the first frame id 1 and each later call a fresh id.
        json frame = {{"t", "invoke"}, {"id", ++id}, {"cmd", command}, {"args", std::move(args)}};
        client.send(frame.dump());
        auto result = client.read_type("result");
        EXPECT_TRUE(result) << command;
        return result ? *result : json();
    }

    Recorded recorded;
    int id = 0;
};

TEST_F(OpenerPluginTest, OnlyMailTelephoneAndWebAddressesReachTheHandler) {
    start(true);
    auto page = connect("project:a");
    // Only the first four are admitted, including http on localhost with a port. The uppercase
    // scheme, an address with a trailing newline and the empty string are all refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/a?b=c", true},
        {"http://localhost:3000/", true},
        {"mailto:someone@example.com", true},
        {"tel:+4930123456", true},
        {"file:///etc/passwd", false},
        {"file://otherhost/share/x", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"HTTPS://example.com/", false},  // the scope's patterns are exact
        {"/home/user/a.txt", false},
        {"https://example.com/\nrm -rf ~", false},
        {"", false},
    };
    // Calls go one at a time, so each ok flag is checked against its own address.
    for (const auto& [url, admitted] : cases) {
        auto answer = call(*page, "plugin:opener|open_url", {{"url", url}});
        EXPECT_EQ(answer["ok"], admitted) << url << " " << answer.dump();
    }
    std::lock_guard lock(recorded.mutex);
    // The recorded addresses are exactly the admitted ones in call order, so no refused address
    // reached the handler.
    EXPECT_EQ(recorded.urls, (std::vector<std::string>{"https://example.com/a?b=c", "http://localhost:3000/",
                                                       "mailto:someone@example.com", "tel:+4930123456"}));
}

// Each error names its key: url of the wrong type, url missing, a non-string inside paths, and a
// path that is not absolute.
TEST_F(OpenerPluginTest, BadArgumentsAreRefusedWithTheirKey) {
    start(true);
    auto page = connect("main");
    EXPECT_EQ(call(*page, "plugin:opener|open_url", {{"url", 3}})["error"],
              "invalid args `url` for command `plugin:opener|open_url`: expected a string");
    EXPECT_EQ(call(*page, "plugin:opener|open_url", json::object())["error"],
              "command plugin:opener|open_url missing required key url");
    EXPECT_EQ(call(*page, "plugin:opener|reveal_item_in_dir", {{"paths", {1}}})["error"],
              "invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: expected an array of strings");
    EXPECT_EQ(call(*page, "plugin:opener|reveal_item_in_dir", {{"path", "relative/x"}})["error"],
              "not an absolute path: relative/x");
}

TEST_F(OpenerPluginTest, RevealShowsExistingPathsAndOpenPathOpensNothing) {
    start(true);
    auto page = connect("main");
    // The process id keeps concurrent runs from sharing a directory, and the file's name contains
    // a space.
    const fs::path dir = fs::temp_directory_path() / ("mivora-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a file.txt") << "x";

    // A single path to a file is revealed with folder false; a paths array holding the directory
    // is revealed with folder true.
    EXPECT_EQ(call(*page, "plugin:opener|reveal_item_in_dir", {{"path", (dir / "a file.txt").string()}})["ok"], true);
    EXPECT_EQ(call(*page, "plugin:opener|reveal_item_in_dir", {{"paths", {dir.string()}}})["ok"], true);
    // One missing path: nothing of the call is shown.
    auto missing = call(*page, "plugin:opener|reveal_item_in_dir",
                        {{"paths", {dir.string(), (dir / "gone").string()}}});
    EXPECT_EQ(missing["error"], "the path does not exist: " + (dir / "gone").string());

    // open_path refuses a file, a directory and the root alike with the out-of-scope text.
    for (const auto& path : {(dir / "a file.txt").string(), dir.string(), std::string("/")}) {
        auto answer = call(*page, "plugin:opener|open_path", {{"path", path}});
        EXPECT_EQ(answer["error"], std::string(host::kOpenPathOutsideScope)) << path;
    }
    {
        std::lock_guard lock(recorded.mutex);
        EXPECT_EQ(recorded.revealed, (std::vector<std::pair<std::string, bool>>{{(dir / "a file.txt").string(), false},
                                                                               {dir.string(), true}}));
        // Refused open_path calls never fall through to open_address.
        EXPECT_TRUE(recorded.urls.empty());
    }
    fs::remove_all(dir);
}

TEST_F(OpenerPluginTest, HeadlessAnAdmittedAddressAnswersTheFallBackTextAndARefusedOneItsRefusal) {
    // The fake reports no desktop, so nothing may reach the recording callbacks.
    start(false);
    auto page = connect("main");
    // An admitted address answers the fall-back text that tells the page to open it itself.
    EXPECT_EQ(call(*page, "plugin:opener|open_url", {{"url", "https://example.com/"}})["error"],
              std::string(host::kNoDesktopToOpenAddresses));
    // A refused address never gets the fall-back text, so a page never opens it itself.
    EXPECT_NE(call(*page, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}})["error"],
              std::string(host::kNoDesktopToOpenAddresses));
    // Revealing has its own headless text, distinct from the one for addresses.
    EXPECT_EQ(call(*page, "plugin:opener|reveal_item_in_dir", {{"path", "/"}})["error"],
              std::string(host::kNoDesktopToRevealPaths));
    std::lock_guard lock(recorded.mutex);
    EXPECT_TRUE(recorded.urls.empty());
    EXPECT_TRUE(recorded.revealed.empty());
}

// The host registers its own opener: a test app (headless front end) answers the fall-back text
// and starts no program.
TEST(OpenerPlugin, TheHostsOwnOpenerIsRegisteredAndHeadlessWithoutADesktop) {
    // No builder is passed, so the host's own opener is the one registered.
    auto app = testing::make_test_app();
    ASSERT_TRUE(app);
    std::thread loop([&] { app->run(nullptr); });
    auto client = testing::connect_page(*app, "main");
    client->send(R"({"t":"invoke","id":1,"cmd":"plugin:opener|open_url","args":{"url":"https://example.com/"}})");
    auto answer = client->read_type("result");
    // Exit and join come before the assertions, because a failing ASSERT would return early, and a
    // still-joinable std::thread would call std::terminate when destroyed.
    app->exit(0);
    loop.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], std::string(host::kNoDesktopToOpenAddresses));
}

}  // namespace
}  // namespace mivora
