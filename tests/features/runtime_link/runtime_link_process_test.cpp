// The runtime link of the real executable: what a start leaves in the data folder, and that the
// descriptor of a new start replaces the one an earlier start left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "agents/hook_ingest/hook_client.hpp"
#include "core/json.hpp"
#include "support/mivora_process.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::HookReply;
using testing::HookRequest;
using testing::MivoraProcess;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

HookReply status_call(std::uint16_t port, const std::string& token) {
    HookRequest request;
    request.target = "/api/v1/runtime";
    request.body = R"({"method":"status"})";
    request.headers = {"x-mivora-token: " + token};
    request.timeout_ms = 5000;
    return testing::send_hook_request(port, request);
}

TEST(RuntimeLinkProcess, EachStartWritesTheKitAndReplacesTheDescriptor) {
    testing::TempDir data;
    const fs::path folder = data.path() / "com.mivora.desktop";
    const fs::path descriptor = folder / "runtime-v1.json";
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.path().string()}};

    json first;
    {
        MivoraProcess mivora({"--headless"}, env);
        ASSERT_TRUE(mivora.first_line()) << mivora.stderr_text();
        first = json::parse(read_text(descriptor));
        EXPECT_EQ(first["pid"], mivora.pid());

        // The workers answer on the descriptor's port with its token.
        const HookReply reply = status_call(first["port"], first["token"]);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
        const json status = json::parse(reply.body);
        EXPECT_EQ(status["data"]["pid"], mivora.pid());
        EXPECT_EQ(status["data"]["cliPath"], (folder / "cli" / "mivora").string());
        EXPECT_TRUE(std::regex_match(status["data"]["runtimeId"].get<std::string>(), std::regex("[0-9a-f]{32}")));

        // The kit, written while the application starts: a launcher that runs this very executable.
        for (int i = 0; i < 500 && !fs::exists(folder / "cli" / "runtime-context.cjs"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string launcher = read_text(folder / "cli" / "mivora");
        EXPECT_EQ(launcher, "#!/bin/sh\n# Mivora CLI shim v1\nexec '" + fs::canonical(MIVORA_EXECUTABLE).string() +
                                "' cli \"$@\"\n");
        struct stat st{};
        ASSERT_EQ(::stat((folder / "cli" / "mivora").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(fs::is_regular_file(folder / "cli" / "README.md"));
        EXPECT_TRUE(fs::is_regular_file(folder / "cli" / "runtime-context.cjs"));
        EXPECT_EQ(mivora.stop(), 0);
    }
    // The descriptor stays after the exit.
    ASSERT_TRUE(fs::exists(descriptor));

    MivoraProcess again({"--headless"}, env);
    ASSERT_TRUE(again.first_line()) << again.stderr_text();
    const json second = json::parse(read_text(descriptor));
    EXPECT_EQ(second["pid"], again.pid());
    EXPECT_NE(second["token"], first["token"]);
    EXPECT_EQ(status_call(second["port"], second["token"]).status, 200);
    // The earlier run's token is refused by the new one.
    const HookReply stale = status_call(second["port"], first["token"]);
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(stale.body, R"({"error":{"code":"unauthorized"},"ok":false,"protocolVersion":1})");
    EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace mivora
