/*
 * Tests command-line parsing into LaunchOptions and the usage and version texts. Each case gives
 * the arguments, the expected flags, the first unknown option and the leftover project arguments.
 * The texts are checked for their fixed start, a single-line usage line and the options the help
 * must name.
 */
#include "core/launch_arguments.hpp"

#include <gtest/gtest.h>

#include "core/app_manifest.hpp"

namespace mivora {
namespace {

// Anything starting with "-" that is not exactly a known option is unknown, including "-" alone,
// "--headless=yes" and "-H". After the first "--" every argument is a project, even a second "--".
TEST(LaunchOptions, OptionsAreKnownByNameAndEverythingElseIsAProject) {
    struct Case {
        std::vector<std::string> args;
        bool headless, help, version;
        std::optional<std::string> unknown;
        std::vector<std::string> projects;
    };
    const std::vector<Case> cases = {
        {{}, false, false, false, std::nullopt, {}},
        {{"--headless", "demo"}, true, false, false, std::nullopt, {"demo"}},
        {{"demo", "--headless"}, true, false, false, std::nullopt, {"demo"}},
        {{"--help"}, false, true, false, std::nullopt, {}},
        {{"-h"}, false, true, false, std::nullopt, {}},
        {{"--version"}, false, false, true, std::nullopt, {}},
        // The first unknown option is the one reported; none of them is a project.
        {{"--verbose", "-x", "demo"}, false, false, false, "--verbose", {"demo"}},
        {{"-"}, false, false, false, "-", {}},
        {{"--headless=yes"}, false, false, false, "--headless=yes", {}},
        {{"-H"}, false, false, false, "-H", {}},
        // After "--" nothing is an option.
        {{"--headless", "--", "--help", "-dash-folder"}, true, false, false, std::nullopt, {"--help", "-dash-folder"}},
        {{"--", "--"}, false, false, false, std::nullopt, {"--"}},
    };
    for (const auto& c : cases) {
        const LaunchOptions o = parse_launch_options(c.args);
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(o.headless, c.headless) << shown;
        EXPECT_EQ(o.help, c.help) << shown;
        EXPECT_EQ(o.version, c.version) << shown;
        EXPECT_EQ(o.unknown_option, c.unknown) << shown;
        EXPECT_EQ(o.project_args, c.projects) << shown;
    }
}

TEST(LaunchOptions, UsageAndVersionTexts) {
    // The help text must begin with the usage line, and that line's only newline is its last
    // character.
    EXPECT_EQ(launch_version_text(), "Mivora " + std::string(kApplicationManifest.version) + "\n");
    const std::string line = launch_usage_line();
    EXPECT_TRUE(line.starts_with("Usage: mivora ")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    const std::string help = launch_usage_text();
    EXPECT_TRUE(help.starts_with(line));
    for (const char* option : {"--headless", "-h, --help", "--version", "cli COMMAND"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace mivora
