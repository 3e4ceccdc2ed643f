#pragma once
// A temporary HOME (with a blank in its name) for the Claude hook tests: Claude's folder is
// ~/.claude (CLAUDE_CONFIG_DIR empty counts as unset), a project folder beside it, and the files'
// folders searchable by others so that a read-only file can be tried as an unprivileged user.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

class ClaudeHome : public ::testing::Test {
protected:
    ClaudeHome() {
        namespace fs = std::filesystem;
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(home());
        fs::create_directories(project());
    }

    std::filesystem::path home() const { return dir_.path() / "my home"; }
    std::filesystem::path claude_dir() const { return home() / ".claude"; }
    std::filesystem::path settings() const { return claude_dir() / "settings.json"; }
    std::filesystem::path script() const { return claude_dir() / "hooks" / "mivora-hook.cjs"; }
    std::filesystem::path project() const { return dir_.path() / "project"; }
    std::filesystem::path project_settings() const { return project() / ".claude" / "settings.json"; }

    static std::filesystem::path put(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        write_text(path, text);
        return path;
    }
    // The file's JSON, or null when it is missing or not JSON.
    static json read(const std::filesystem::path& path) {
        return json::parse(file_text(path), nullptr, false).is_discarded() ? json() : json::parse(file_text(path));
    }

    TempDir dir_;
    ScopedEnv home_env_{"HOME", (dir_.path() / "my home").string()};
    ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", ""};
};

}  // namespace mivora::testing
