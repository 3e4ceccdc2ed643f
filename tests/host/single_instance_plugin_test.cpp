/*
 * Tests the single-instance guard twice: with two host applications inside one test process, and
 * with two real copies of the executable. The first application to start binds a socket named
 * after its identifier under XDG_RUNTIME_DIR and gets each later message through its served
 * callback. A later application with the same identifier sends its arguments, working folder and
 * activation token over that socket and runs its forwarded callback instead. The first side must
 * be fully built before the second starts, because the second decides its role when it is built.
 */
#include "host/single_instance_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "features/project_windows/project_window_label.hpp"
#include "support/mivora_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/unix_socket.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::send_raw;

// Two applications in one process: the first takes the guard; the second hands its message over
// and calls its own ending instead of leaving the process.
TEST(SingleInstancePlugin, TheSecondApplicationsMessageReachesTheFirstWithItsApplication) {
    testing::TempDir runtime;
    // The guard's socket is placed under this variable, so a temporary folder gives the test its
    // own socket, apart from any copy the user already runs.
    testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());

    // The served callback may run away from the test body, so a promise carries the application
    // pointer and the message back, and the test waits on it with a timeout.
    std::promise<std::pair<host::App*, SecondInstanceMessage>> delivered;
    host::AppBuilder first_builder;
    // The forwarded callback fails the test: with nobody holding the socket yet, this application
    // must take the guard rather than forward.
    first_builder.plugin(host::make_single_instance_plugin(
        "test.mivora", SecondInstanceMessage{{"mivora"}, "/first", ""},
        [&](host::App& app, SecondInstanceMessage message) { delivered.set_value({&app, std::move(message)}); },
        [] { ADD_FAILURE() << "the first application forwarded"; }));
    auto first = testing::make_test_app(std::move(first_builder));
    ASSERT_TRUE(first);
    // The socket name is the identifier plus "-sic.sock", so "test.mivora" gives
    // "test.mivora-sic.sock".
    EXPECT_TRUE(fs::exists(runtime.path() / "test.mivora-sic.sock"));

    bool forwarded = false;
    host::AppBuilder second_builder;
    second_builder.plugin(host::make_single_instance_plugin(
        "test.mivora", SecondInstanceMessage{{"mivora", "--headless", "demo"}, "/work", "token-1"},
        [](host::App&, SecondInstanceMessage) { ADD_FAILURE() << "the second application was served"; },
        [&] { forwarded = true; }));
    auto second = testing::make_test_app(std::move(second_builder));
    ASSERT_TRUE(second);
    // This is checked with no wait, so the forwarded callback must already have run while the
    // second application was built.
    EXPECT_TRUE(forwarded);

    auto message = delivered.get_future();
    ASSERT_EQ(message.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [app, received] = message.get();
    // Comparing pointers shows that the callback receives the first application, the one serving
    // the socket.
    EXPECT_EQ(app, first.get());
    EXPECT_EQ(received.args, (std::vector<std::string>{"mivora", "--headless", "demo"}));
    EXPECT_EQ(received.working_folder, "/work");
    EXPECT_EQ(received.activation_token, "token-1");
}

// The real executable twice under one runtime folder: the second copy hands its project to the
// first and ends; the first opens it and keeps running.
TEST(SingleInstanceProcess, ASecondCopyOpensItsProjectInTheFirst) {
    testing::TempDir runtime, projects;
    fs::create_directories(projects.path() / "first");
    fs::create_directories(projects.path() / "work" / "demo");
    // Both copies get the same runtime folder, which is the only thing they need in common to meet
    // on one socket.
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path().string()}};

    testing::MivoraProcess first({"--headless", (projects.path() / "first").string()}, env);
    // Reading the first output line shows that the first copy is up before the second starts. If
    // it fails, its error stream explains why.
    auto address = first.first_line();
    ASSERT_TRUE(address) << first.stderr_text();
    const fs::path socket_path = runtime.path() / "com.mivora.desktop-sic.sock";
    ASSERT_TRUE(fs::exists(socket_path));

    // Garbage on the socket changes nothing.
    EXPECT_EQ(send_raw(socket_path, "MIVORA-SI1\n\xff\xff\xff\xff"), "refused\n");

    // The second copy runs from projects/work with the relative argument "demo", so the first copy
    // has to resolve it against the forwarded working folder and not its own.
    testing::MivoraProcess second({"--headless", "demo"}, env, projects.path() / "work");
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
    // Any output would mean that the second copy opened a window itself instead of only
    // forwarding.
    EXPECT_EQ(second.stdout_text(), "") << "the second copy served windows of its own";

    const std::string demo = fs::canonical(projects.path() / "work" / "demo").string();
    const std::string expected = "window " + project_window_label(demo) + " http://127.0.0.1:";
    // The first copy reports the new window asynchronously. The loop polls for up to 10 seconds,
    // and wait_exit with 50 ms serves as the pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first.stdout_text().find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        first.wait_exit(std::chrono::milliseconds(50));
    EXPECT_NE(first.stdout_text().find(expected), std::string::npos) << first.stdout_text() << first.stderr_text();

    // A copy with two project arguments only leaves a line in the first's error stream.
    testing::MivoraProcess third({"--headless", "a", "b"}, env);
    // A bad project argument is reported by the receiving copy, so the sender still exits with 0.
    EXPECT_EQ(third.wait_exit(), 0);
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first.stderr_text().find("Invalid second-instance project argument") == std::string::npos &&
           std::chrono::steady_clock::now() < later)
        first.wait_exit(std::chrono::milliseconds(50));
    EXPECT_NE(first.stderr_text().find("Invalid second-instance project argument: Mivora 只支持一个项目目录参数"),
              std::string::npos)
        << first.stderr_text();
    // A result of -1 after 100 ms means the first process has not exited.
    EXPECT_EQ(first.wait_exit(std::chrono::milliseconds(100)), -1) << "the first copy ended";
}

}  // namespace
}  // namespace mivora
