// The command-line kit and the runtime descriptor in a throw-away data folder.
#include "features/runtime_link/runtime_kit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/json.hpp"
#include "core/runtime_paths.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Reads the whole file as bytes; a missing or unreadable path gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates any missing parent folders first, so a case can place a file deep inside a data folder
// that does not exist yet.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// lstat reads a symlink's own mode rather than its target's, and the 07777 mask keeps the setuid,
// setgid and sticky bits, so an expected 0755 also proves those bits are clear.
unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Each test gets its own home folder with XDG_DATA_HOME pointed into it, so install_runtime_cli
// writes there and the variable is restored when the test ends.
class RuntimeKitTest : public ::testing::Test {
protected:
    fs::path data() const { return home_.path() / "data" / "com.mivora.desktop"; }
    fs::path cli() const { return data() / "cli"; }
    fs::path shim() const { return cli() / "mivora"; }

    TempDir home_;
    // Declared after home_ so the temp path exists when the variable is set, and destroyed before
    // it so the variable is restored before the folder is removed.
    ScopedEnv xdg_{"XDG_DATA_HOME", (home_.path() / "data").string()};
};

TEST_F(RuntimeKitTest, AFreshInstallWritesThePrivateKitInOrder) {
    std::vector<std::pair<fs::path, fs::path>> skill_calls;
    RuntimeCliInstallOptions options;
    options.executable = "/opt/mivora/mivora";
    // The callback checks the order of writes: the guide must already exist when the skill step
    // runs, and the helper must come only after it.
    options.install_skill = [&](const fs::path& skills, const fs::path& disabled) -> Unit {
        // The guide is already there, the helper not yet.
        EXPECT_TRUE(fs::exists(cli() / "README.md"));
        EXPECT_FALSE(fs::exists(cli() / "runtime-context.cjs"));
        skill_calls.emplace_back(skills, disabled);
        return {};
    };
    auto installed = install_runtime_cli(options);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, shim());
    EXPECT_EQ(cli_shim_path().value(), shim());

    // The executable path is single-quoted, and "$@" forwards the caller's arguments unchanged
    // after the cli subcommand.
    EXPECT_EQ(read_text(shim()), "#!/bin/sh\n# Mivora CLI shim v1\nexec '/opt/mivora/mivora' cli \"$@\"\n");
    EXPECT_EQ(mode_of(shim()), 0755u);
    // Both the cli folder and the data folder above it must be open to the owner only.
    EXPECT_EQ(mode_of(cli()), 0700u);
    EXPECT_EQ(mode_of(data()), 0700u);
    ASSERT_EQ(skill_calls.size(), 1u);
    EXPECT_EQ(skill_calls[0].first, cli() / "skills");
    EXPECT_EQ(skill_calls[0].second, cli() / "skills-disabled");

    const std::string guide = read_text(cli() / "README.md");
    EXPECT_TRUE(guide.starts_with("# Mivora Runtime CLI v1\n"));
    // Each section must appear as its own heading line, so the search wraps it in newlines on both
    // sides.
    for (const char* section : {"## 在 Mivora 终端中", "## AI 如何自动发现", "## 在外部脚本或服务中", "## AI 排障流程",
                                "## JSON 和错误约定", "## 本机 HTTP API"})
        EXPECT_NE(guide.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    const std::string helper = read_text(cli() / "runtime-context.cjs");
    EXPECT_NE(helper.find("module.exports = { getContext, guidance }"), std::string::npos);
}

TEST_F(RuntimeKitTest, AnUnchangedLauncherIsLeftAsItIs) {
    RuntimeCliInstallOptions options;
    options.executable = "/opt/mivora/mivora";
    ASSERT_TRUE(install_runtime_cli(options));
    // Backdating by a day makes any rewrite of the launcher show up as a changed modification
    // time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(shim(), old_time);
    ASSERT_TRUE(install_runtime_cli(options));
    EXPECT_EQ(fs::last_write_time(shim()), old_time);

    // A launcher that lost its execute bits runs again, with its text and time kept.
    ::chmod(shim().c_str(), 0644);
    // Only the mode is repaired; the text already matches, so the file is not rewritten and the
    // backdated time survives.
    ASSERT_TRUE(install_runtime_cli(options));
    EXPECT_EQ(mode_of(shim()), 0755u);
    EXPECT_EQ(fs::last_write_time(shim()), old_time);
}

TEST_F(RuntimeKitTest, WhatStandsAtTheLauncherPathDecidesWhetherItIsReplaced) {
    // The exact text a fresh install writes for this executable, used both as the expected result
    // and as the target of the symlink case.
    const std::string ours = "#!/bin/sh\n# Mivora CLI shim v1\nexec '/opt/mivora/mivora' cli \"$@\"\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> put;  // what the user's folder holds at the launcher path
        bool replaced;
    };
    // The marker counts only on the first or second line, and CRLF line endings are accepted; an
    // empty or one-line file, a marker on a later line, invalid UTF-8, a folder or a symlink
    // counts as occupied and is kept.
    const Case cases[] = {
        {"an older launcher: marker on the second line", [](const fs::path& p) {
             write_text(p, "#!/bin/sh\n# Mivora CLI shim v1\nexec '/old/mivora' cli \"$@\"\n");
         }, true},
        {"the marker on the first line", [](const fs::path& p) { write_text(p, "# Mivora CLI shim v1\nexit 1\n"); }, true},
        {"a line end with a carriage return", [](const fs::path& p) {
             write_text(p, "@echo off\r\nrem Mivora CLI shim v1\r\n\"C:\\mivora.exe\" cli %*\r\n");
         }, true},
        {"a foreign script", [](const fs::path& p) { write_text(p, "#!/bin/sh\necho mine\n"); }, false},
        {"the marker on the third line", [](const fs::path& p) { write_text(p, "#!/bin/sh\n#\n# Mivora CLI shim v1\n"); },
         false},
        {"an empty file", [](const fs::path& p) { write_text(p, ""); }, false},
        {"one line without the marker", [](const fs::path& p) { write_text(p, "#!/bin/sh"); }, false},
        {"text that is not UTF-8", [](const fs::path& p) { write_text(p, "#!/bin/sh\n# Mivora CLI shim v1 \xff\n"); },
         false},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
        {"a link to a launcher", [&](const fs::path& p) {
             // Writing the link target first also creates the cli folder, so the next call finds
             // it already there.
             write_text(p.parent_path() / "elsewhere", ours);
             fs::create_directories(p.parent_path());
             fs::create_symlink(p.parent_path() / "elsewhere", p);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "data").string());
        const fs::path launcher = home.path() / "data" / "com.mivora.desktop" / "cli" / "mivora";
        c.put(launcher);
        std::error_code ec;
        // symlink_status does not follow the link, so only a real folder, not a link to one, is
        // treated as a folder here.
        const bool was_folder = fs::is_directory(fs::symlink_status(launcher, ec));
        // A folder cannot be read as text, so for that case the check below looks for its inside
        // entry instead.
        const std::string before = was_folder ? std::string() : read_text(launcher);

        RuntimeCliInstallOptions options;
        options.executable = "/opt/mivora/mivora";
        bool skill_step = false;
        options.install_skill = [&](const fs::path&, const fs::path&) -> Unit {
            skill_step = true;
            return {};
        };
        auto installed = install_runtime_cli(options);
        if (c.replaced) {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_EQ(read_text(launcher), ours);
            EXPECT_EQ(mode_of(launcher), 0755u);
            continue;
        }
        // A refused install stops before any other kit step: the error is shim_path_occupied, the
        // skill callback never runs, and neither the guide nor the helper appears.
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "shim_path_occupied");
        EXPECT_FALSE(skill_step);
        EXPECT_FALSE(fs::exists(launcher.parent_path() / "README.md")) << "nothing of the kit is written";
        EXPECT_FALSE(fs::exists(launcher.parent_path() / "runtime-context.cjs"));
        if (was_folder)
            EXPECT_TRUE(fs::is_directory(launcher / "inside"));
        else
            EXPECT_EQ(read_text(launcher), before) << "left untouched";
    }
}

TEST_F(RuntimeKitTest, AFailedStepEndsTheInstallWithItsText) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Unit skill_result;
        std::string error_contains;
        bool helper_written;
    };
    // One row has the skill step fail and expects its own text passed through; the other puts a
    // folder at the guide path and expects a filesystem error mentioning a directory; in both rows
    // the helper is never written.
    const Case cases[] = {
        {"the skill copy fails", [] {}, fail("旧版运行时技能已被修改"), "旧版运行时技能已被修改", false},
        {"a folder where the guide goes", [&] { fs::create_directories(cli() / "README.md" / "x"); }, Unit{},
         "directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the data folder between rows so what one row leaves behind cannot change the next
        // row.
        fs::remove_all(data());
        c.prepare();
        RuntimeCliInstallOptions options;
        options.executable = "/opt/mivora/mivora";
        options.install_skill = [&](const fs::path&, const fs::path&) { return c.skill_result; };
        auto installed = install_runtime_cli(options);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().find(c.error_contains), std::string::npos) << installed.error();
        EXPECT_EQ(fs::exists(cli() / "runtime-context.cjs"), c.helper_written);
    }
}

// The launcher run by sh, from a data folder and to an executable whose paths hold blanks, quotes
// and a dollar sign: every argument arrives as it was given.
TEST_F(RuntimeKitTest, TheLauncherRunsThroughShFromAnAwkwardPath) {
    TempDir awkward;
    // The data folder path holds a single quote, double quotes and $HOME, all characters that sh
    // would treat specially if it saw them unquoted.
    const fs::path data_home = awkward.path() / "it's a \"data\" $HOME";
    ScopedEnv xdg("XDG_DATA_HOME", data_home.string());
    // Backquotes, $PATH and single quotes in the executable's folder mean the exec line only works
    // if the embedded single quotes are escaped within the single-quoted path.
    const fs::path exe = awkward.path() / "bin 'quoted' `x` $PATH" / "fake mivora";
    // Prints each argument in angle brackets on its own line, so blanks and empty arguments show
    // in the output.
    write_text(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
    fs::permissions(exe, fs::perms::owner_all);

    RuntimeCliInstallOptions options;
    options.executable = exe.string();
    auto launcher = install_runtime_cli(options);
    ASSERT_TRUE(launcher) << launcher.error();
    // The launcher sits at the data home, then com.mivora.desktop, then cli and mivora, so two
    // parents up from it is the application's data folder.
    EXPECT_EQ(launcher->parent_path().parent_path(), data_home / "com.mivora.desktop");

    // The empty last argument checks that "$@" keeps empty arguments; expected begins with <cli>
    // because the shim inserts that subcommand first.
    const std::vector<std::string> args = {"terminal", "read", "--terminal", "a b", "it's", "$HOME", "\"q\"", ""};
    const std::string expected = "<cli>\n<terminal>\n<read>\n<--terminal>\n<a b>\n<it's>\n<$HOME>\n<\"q\">\n<>\n";
    // Runs once through sh with the launcher as its script and once directly through the shebang,
    // which also needs the execute bits.
    for (bool through_sh : {true, false}) {
        SCOPED_TRACE(through_sh ? "sh LAUNCHER" : "LAUNCHER");
        platform::SpawnOptions run;
        run.program = through_sh ? "/bin/sh" : launcher->string();
        if (through_sh) run.args.push_back(launcher->string());
        run.args.insert(run.args.end(), args.begin(), args.end());
        // HOME is set to another value so that a wrongly expanded $HOME argument could not match
        // its literal text.
        run.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nowhere"};
        auto done = platform::run_captured(run, {});
        ASSERT_TRUE(done) << done.error().detail;
        EXPECT_EQ(done->status.code, 0) << done->stderr_bytes;
        EXPECT_EQ(done->stdout_bytes, expected);
    }
}

TEST_F(RuntimeKitTest, TheDescriptorOfANewStartReplacesAStaleOne) {
    // What a crashed earlier run left: another port, token and pid, and modes that are too open.
    fs::create_directories(data());
    ::chmod(data().c_str(), 0755);
    const fs::path descriptor = data() / "runtime-v1.json";
    write_text(descriptor, R"({"protocolVersion":1,"port":1234,"token":"stale","pid":1})");
    ::chmod(descriptor.c_str(), 0644);

    const std::string token(64, 'a');
    // The new write must replace the stale content and tighten the file to 0600 and the folder to
    // 0700.
    ASSERT_TRUE(write_runtime_descriptor(HookIngestConfig{41234, token}, 777));
    // The serialisation is exact: keys in this order and no whitespace between them.
    EXPECT_EQ(read_text(descriptor), R"({"protocolVersion":1,"port":41234,"token":")" + token + R"(","pid":777})");
    EXPECT_EQ(mode_of(descriptor), 0600u);
    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(runtime_descriptor_path().value(), descriptor);

    // A folder in its place is an error, and the folder stays.
    fs::remove(descriptor);
    // With a folder at the descriptor path the write reports failure and leaves the folder and its
    // entry in place.
    fs::create_directories(descriptor / "x");
    EXPECT_FALSE(write_runtime_descriptor(HookIngestConfig{41234, token}, 777));
    EXPECT_TRUE(fs::exists(descriptor / "x"));
}

}  // namespace
}  // namespace mivora
