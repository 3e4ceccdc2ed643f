// The desktop front end is a module of its own: a headless run and the command-line client never
// map GTK or WebKitGTK (nor libcurl, which the HTTP client loads when it first sends), a run with a display loads the module beside the executable, and a module
// that is missing or does not load ends the start with its reason.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/desktop_front_end.hpp"
#include "platform/desktop_test_support.hpp"
#include "support/mivora_process.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MivoraProcess;
using testing::TempDir;
using testing::wait_until;

// What the desktop brings along; none of it belongs in a process that draws nothing.
const std::vector<std::string> kDesktopLibraries = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                    "libgstreamer", "libflite", "mivora-desktop.so"};

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> desktop_libraries_in(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& name : kDesktopLibraries)
        if (text.find(name) != std::string::npos) found.push_back(name);
    return found;
}

TEST(DesktopModule, TheExecutableNeedsNoDesktopLibraryNorLibcurl) {
    // The loader's own list of what the executable needs (what ldd prints), before main runs.
    MivoraProcess listed({"cli", "--help"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
    EXPECT_EQ(listed.wait_exit(), 0);
    const std::string needed = listed.stdout_text();
    ASSERT_NE(needed.find("libc.so"), std::string::npos) << needed;
    EXPECT_EQ(desktop_libraries_in(needed), std::vector<std::string>{}) << needed;
    // The HTTP client loads libcurl (and the thirty libraries it needs) at its first request.
    EXPECT_EQ(needed.find("libcurl"), std::string::npos) << needed;
}

TEST(DesktopModule, AHeadlessRunMapsNoDesktopLibrary) {
    MivoraProcess mivora({"--headless"});
    ASSERT_TRUE(mivora.first_line()) << mivora.stderr_text();
    const std::string maps = read_text(fs::path("/proc") / std::to_string(mivora.pid()) / "maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(desktop_libraries_in(maps), std::vector<std::string>{});
    EXPECT_EQ(mivora.stop(), 0);
}

TEST(DesktopModule, TheModuleIsFoundBesideTheRunningExecutable) {
    EXPECT_EQ(host::desktop_module_path(), fs::canonical("/proc/self/exe").parent_path() / "mivora-desktop.so");
    EXPECT_TRUE(fs::exists(fs::path(MIVORA_EXECUTABLE).parent_path() / "mivora-desktop.so"))
        << "the build places the module beside the executable";
}

TEST(DesktopModule, WithADisplayTheModuleDrawsTheWindows) {
    MIVORA_REQUIRE_X_SERVER();
    MivoraProcess mivora({}, {{"DISPLAY", testing::shared_x_server().display},
                              {"NO_AT_BRIDGE", "1"},
                              {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}});
    const fs::path maps = fs::path("/proc") / std::to_string(mivora.pid()) / "maps";
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string text = read_text(maps);
            return text.find("mivora-desktop.so") != std::string::npos && text.find("libgtk-3") != std::string::npos;
        },
        30s))
        << mivora.stderr_text();
    EXPECT_EQ(mivora.stderr_text().find("running headless"), std::string::npos) << mivora.stderr_text();
    // Stopped once it is up (its descriptor written): a SIGTERM before the bridge runs ends it by
    // the signal itself.
    EXPECT_TRUE(wait_until([&] { return fs::exists(mivora.data_dir() / "runtime-v1.json"); }, 30s)) << mivora.stderr_text();
    EXPECT_EQ(mivora.stop(), 0) << mivora.stderr_text();
}

// The file of the C library this process runs with.
fs::path c_library_file() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || !info.dli_fname) return {};
    return fs::canonical(info.dli_fname);
}

// A copy of the executable in a folder of its own (a hard link: the same file), with what stands
// beside it in place of the module.
TEST(DesktopModule, AMissingOrUnloadableModuleEndsTheStartWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place;  // puts something (or nothing) at the module's path
        std::string reason;                          // what the start-up line says after the file name
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, "cannot open shared object file"},
        {"not a library", [](const fs::path& module) { std::ofstream(module) << std::string(4096, 'x'); }, "invalid ELF header"},
        {"another library",
         // One that loads but is not the desktop module: the C library itself.
         [](const fs::path& module) { fs::copy_file(c_library_file(), module); },
         "it has no entry point mivora_desktop_front_end_v1"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path folder = fs::canonical(temp.path());
        const fs::path exe = folder / "mivora";
        std::error_code linked;
        fs::create_hard_link(MIVORA_EXECUTABLE, exe, linked);
        if (linked) fs::copy_file(MIVORA_EXECUTABLE, exe);
        const fs::path module = folder / "mivora-desktop.so";
        c.place(module);
        // The module is loaded before the display is opened: no X server is needed to get here.
        MivoraProcess mivora({}, {{"DISPLAY", ":2147483"}}, {}, exe);
        EXPECT_EQ(mivora.wait_exit(30s), 101) << c.what << ": " << mivora.stderr_text();
        const std::string err = mivora.stderr_text();
        EXPECT_NE(err.find("Desktop front end missing: cannot load " + module.string() + ": "), std::string::npos)
            << c.what << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("--headless"), std::string::npos) << c.what << ": " << err;
        EXPECT_FALSE(fs::exists(mivora.data_dir() / "runtime-v1.json")) << c.what << ": the application went on";
    }
}

}  // namespace
}  // namespace mivora
