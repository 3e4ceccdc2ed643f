// What start-up runs on without, it names on the error stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/loopback_http.hpp"
#include "support/mivora_process.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// Starts the headless executable with the bridge port already taken and a folder where the
// descriptor file should go. Both problems are expected on the error stream, while start-up still
// completes and the process exits with code 0.
TEST(StartupMessages, ABridgePortHeldElsewhereAndAnUnwritableDescriptorAreNamed) {
    // Someone else listens on the port the pages would use.
    std::uint16_t held_port = 0;
    // listen_on fills held_port with the port it got and returns the socket. The socket stays open
    // until after stop, so the port stays occupied for the whole run.
    const int held = testing::loopback_detail::listen_on("127.0.0.1", held_port);
    ASSERT_GE(held, 0);
    const std::string port = std::to_string(held_port);

    // A folder stands where the runtime descriptor goes.
    testing::TempDir data;
    const fs::path descriptor = data.path() / "com.mivora.desktop" / "runtime-v1.json";
    // Creating occupied under runtime-v1.json makes that path a directory, so writing the
    // descriptor there has to fail.
    fs::create_directories(descriptor / "occupied");
    fs::permissions(data.path() / "com.mivora.desktop", fs::perms::owner_all, fs::perm_options::replace);

    testing::MivoraProcess mivora({"--headless"}, {{"MIVORA_BRIDGE_PORT", port}, {"XDG_DATA_HOME", data.path().string()}});
    const auto line = mivora.first_line();
    ASSERT_TRUE(line) << mivora.stderr_text();
    std::smatch address_port;
    ASSERT_TRUE(std::regex_search(*line, address_port, std::regex(R"(^http://127\.0\.0\.1:(\d+)/)"))) << *line;
    // The printed address must name a different port from the held one, which shows the bridge
    // fell back instead of giving up.
    EXPECT_NE(address_port[1].str(), port) << "the pages were sent to the port someone else holds";
    EXPECT_EQ(mivora.stop(), 0) << "the application ran on";
    ::close(held);

    const std::string errors = mivora.stderr_text();
    struct Expected {
        const char* what;
        std::string line;
    };
    // The descriptor line is matched only up to the colon, since the system error text that
    // follows it is not fixed.
    const Expected expected[] = {
        {"the held port", "Bridge: port " + port + " is not available (Address already in use); the pages use port " +
                              address_port[1].str() + " instead\n"},
        {"the descriptor", "Could not write the runtime descriptor " + descriptor.string() + ": "},
    };
    for (const auto& e : expected) EXPECT_NE(errors.find(e.line), std::string::npos) << e.what << "\n" << errors;
}

}  // namespace
}  // namespace mivora
