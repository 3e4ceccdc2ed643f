// Every command the web interface calls must exist in the back end's table, so a renamed or
// missing command fails the build rather than the user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/command_tables.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

std::set<std::string> commands_called_by_the_interface(std::vector<std::string>* places) {
    // Calls are written as invoke("name", …) or invoke<T>("name", …) with a literal name.
    const std::regex call(R"re(\binvoke\s*(?:<[^;()]*?>)?\s*\(\s*["'`]([a-z0-9_:|]+)["'`])re");
    std::set<std::string> names;
    const fs::path root = fs::path(MIVORA_SOURCE_DIR) / "web" / "src";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension().string();
        if (ext != ".ts" && ext != ".tsx") continue;
        const auto name = entry.path().filename().string();
        if (name.find(".test.") != std::string::npos) continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            names.insert((*it)[1]);
            places->push_back(entry.path().lexically_relative(root).string() + ": " + (*it)[1].str());
        }
    }
    return names;
}

TEST(WebCommands, EveryCommandTheInterfaceCallsIsInTheTable) {
    std::vector<std::string> places;
    const auto called = commands_called_by_the_interface(&places);
    for (const auto& name : called) {
        if (name.starts_with("plugin:")) continue;  // routed to the host's plug-ins
        EXPECT_NE(command_table().find(name), nullptr) << "the interface calls " << name << ", which the back end lacks";
    }
}

TEST(WebCommands, TheTableHasNoDuplicateNames) {
    std::set<std::string> seen;
    for (const auto& entry : command_table().entries()) EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
}

}  // namespace
}  // namespace mivora
