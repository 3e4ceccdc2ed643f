/*
 * Points HOME and the three agent configuration variables at folders inside one temporary
 * directory for as long as the object lives. Members are built in declaration order, so dir_
 * exists before the ScopedEnv members name paths in it, and they are restored in reverse order
 * before the directory goes. Tests take every agent file path from home() and write fixtures
 * through put(), which creates any parent folders first.
 */
#pragma once
// A temporary HOME with the agents' folders in it, and a project folder beside it, for the tests that
// read and write real configuration files.
#include <filesystem>
#include <string>

#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

class AgentHomes {
public:
    AgentHomes()
        : home_env_("HOME", (dir_.path() / "home").string()),
          claude_env_("CLAUDE_CONFIG_DIR", (dir_.path() / "home" / ".claude").string()),
          codex_env_("CODEX_HOME", (dir_.path() / "home" / ".codex").string()),
          opencode_env_("OPENCODE_CONFIG_DIR", (dir_.path() / "home" / ".config" / "opencode").string()) {
        // Only ".claude" and the project folder exist at the start; every other agent folder
        // appears only when a test writes into it.
        std::filesystem::create_directories(home() / ".claude");
        std::filesystem::create_directories(project_dir());
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path claude_state() const { return home() / ".claude" / ".claude.json"; }
    std::filesystem::path codex_config() const { return home() / ".codex" / "config.toml"; }
    std::filesystem::path project_dir() const { return dir_.path() / "project"; }
    // canonical requires the folder to exist, which the constructor guarantees, and resolves links
    // in the temporary path, so the key matches what the code under test computes.
    std::string project() const { return std::filesystem::canonical(project_dir()).string(); }

    void put(const std::filesystem::path& path, const std::string& text) const {
        std::filesystem::create_directories(path.parent_path());
        write_text(path, text);
    }

private:
    // Must stay the first member, because the environment members are initialised from its path.
    TempDir dir_;
    ScopedEnv home_env_;
    ScopedEnv claude_env_;
    ScopedEnv codex_env_;
    ScopedEnv opencode_env_;
};

}  // namespace mivora::testing
