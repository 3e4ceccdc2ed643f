#pragma once
// Real skill folders under a temporary home: HOME, CLAUDE_CONFIG_DIR, CODEX_HOME and
// XDG_CONFIG_HOME point into one temporary folder for the test, with a project folder beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/skills/skill_roots.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

class SkillFolders : public ::testing::Test {
protected:
    SkillFolders()
        : home_env("HOME", (temp.path() / "home").string()),
          claude_env("CLAUDE_CONFIG_DIR", (temp.path() / "claude").string()),
          codex_env("CODEX_HOME", (temp.path() / "codex").string()),
          xdg_env("XDG_CONFIG_HOME", (temp.path() / "xdg").string()),
          opencode_env("OPENCODE_CONFIG_DIR", "") {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(project());
    }

    std::filesystem::path home() const { return temp.path() / "home"; }
    std::filesystem::path project() const { return temp.path() / "project"; }
    std::filesystem::path claude_skills() const { return temp.path() / "claude" / "skills"; }
    std::filesystem::path agents_skills() const { return home() / ".agents" / "skills"; }

    static std::string skill_md(const std::string& name, const std::string& description = "Does things.") {
        return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n# " + name + "\n";
    }

    // A skill folder with its SKILL.md (and any further files).
    static std::filesystem::path put_skill(const std::filesystem::path& root, const std::string& folder,
                                           const std::string& text) {
        std::filesystem::create_directories(root / folder);
        write_text(root / folder / "SKILL.md", text);
        return root / folder;
    }

    TempDir temp;
    ScopedEnv home_env, claude_env, codex_env, xdg_env, opencode_env;
};

}  // namespace mivora::testing
