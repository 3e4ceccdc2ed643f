#pragma once
// What the installer tests share: a temporary HOME (its name has a space in it, as many do) with
// none of the agents' folder variables set, files put into it, snapshots of every file in it to
// show what an installation wrote, and commands run through sh as the agents run them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallHome {
public:
    explicit InstallHome(const std::string& name = "my home")
        : home_(make_home(temp_, name)),
          home_env_("HOME", home_.string()),
          codex_("CODEX_HOME", ""),
          claude_("CLAUDE_CONFIG_DIR", ""),
          opencode_("OPENCODE_CONFIG_DIR", ""),
          xdg_config_("XDG_CONFIG_HOME", ""),
          pi_("PI_CODING_AGENT_DIR", "") {}

    const fs::path& home() const { return home_; }
    fs::path operator/(const std::string& relative) const { return home_ / relative; }

    fs::path put(const std::string& relative, const std::string& text) const {
        const fs::path path = home_ / relative;
        fs::create_directories(path.parent_path());
        write_text(path, text);
        return path;
    }
    std::string text(const std::string& relative) const { return file_text(home_ / relative); }
    json json_of(const std::string& relative) const { return json::parse(text(relative)); }

    // Puts `content` at `relative` and expects `install` to fail with a text that begins with
    // `error` ("{}" standing for the file's path), leaving the file as it was.
    template <class Install>
    void expect_refused(const std::string& relative, const std::string& content, std::string error,
                        Install install) const {
        const fs::path path = put(relative, content);
        auto status = install();
        ASSERT_FALSE(status);
        if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, path.string());
        EXPECT_TRUE(status.error().starts_with(error)) << status.error();
        EXPECT_EQ(text(relative), content);
    }

    // Every regular file under HOME with its bytes and modification time.
    struct FileState {
        std::string bytes;
        fs::file_time_type modified;
        bool operator==(const FileState&) const = default;
    };
    std::map<std::string, FileState> snapshot() const {
        std::map<std::string, FileState> files;
        for (const auto& entry : fs::recursive_directory_iterator(home_)) {
            if (!entry.is_regular_file()) continue;
            files[entry.path().lexically_relative(home_).string()] = {file_text(entry.path()),
                                                                      fs::last_write_time(entry.path())};
        }
        return files;
    }
    // Sets every file's time an hour back, so that a rewrite shows in the time.
    void age_all() const {
        for (const auto& entry : fs::recursive_directory_iterator(home_))
            if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 1h);
    }

private:
    static fs::path make_home(const TempDir& temp, const std::string& name) {
        // Searchable by others, for the steps that run as an unprivileged user.
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(temp.path() / name);
        return temp.path() / name;
    }

    TempDir temp_;
    fs::path home_;
    ScopedEnv home_env_, codex_, claude_, opencode_, xdg_config_, pi_;
};

struct ShellRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `command` as the agents do, with /bin/sh -c, in a bare environment: `vars`, and PATH and
// HOME from ours unless `vars` sets them.
inline ShellRun run_through_sh(const std::string& command, const std::string& input,
                               const std::map<std::string, std::string>& vars) {
    std::map<std::string, std::string> merged = vars;
    const char* path = std::getenv("PATH");
    merged.try_emplace("PATH", path ? path : "/usr/bin:/bin");
    if (const char* home = std::getenv("HOME")) merged.try_emplace("HOME", home);
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", command};
    std::vector<std::string> env;
    for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
    options.env = env;
    options.stdin_mode = platform::Stdio::Pipe;
    platform::RunLimits limits;
    limits.timeout = 20s;
    limits.input = input;
    auto result = platform::run_captured(options, limits);
    ShellRun run;
    if (!result) {
        run.err = result.error().detail;
        return run;
    }
    run.exit_code = result->status.code;
    run.out = result->stdout_bytes;
    run.err = result->stderr_bytes;
    return run;
}

}  // namespace mivora::testing
