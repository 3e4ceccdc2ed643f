// The managed runtime skill on real folders: the built-in document, a fresh install through a
// staging folder, a re-install that writes nothing, the refresh of an older copy of ours, every copy
// that is not ours (or no longer ours) left byte for byte as it was, the former product's copies,
// and the agents' folders.
#include "features/runtime_link/runtime_skill.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/random.hpp"
#include "core/sha256.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of the bytes as hex, the form a marker stores as contentHash.
std::string hex_sha256(const std::string& bytes) {
    const auto digest = sha256_of({bytes});
    return to_hex(digest.data(), digest.size());
}

// The marker a writer would leave for this owner and document. Its hash ties the marker to one
// exact text.
std::string marker_for(std::string_view owner, const std::string& document) {
    return managed_skill_json({std::string(owner), hex_sha256(document)});
}

// Every entry under `root` with its bytes (files), "<dir>" or "-> target", and its mtime: a
// snapshot to show that an install changed nothing at all.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Snapshots map each path relative to the root to its mtime and content, so two snapshots
    // compare entry by entry.
    std::map<std::string, std::string> tree;
    std::error_code ec;
    // symlink_status also finds a dangling link at the root. A root that does not exist gives an
    // empty map, not an error.
    if (!fs::exists(fs::symlink_status(root, ec))) return tree;
    // The iterator does not follow directory links by default, so a linked folder is recorded as a
    // link, not as its contents.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), root);
        struct stat st{};
        ::lstat(it->path().c_str(), &st);
        // lstat reads the times of the entry itself, to the nanosecond. A rewrite with the same
        // bytes still changes the snapshot.
        std::string entry = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
        // Links are tested first, because is_directory and is_regular_file follow links.
        if (it->is_symlink()) entry += "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) entry += "<dir>";
        else if (it->is_regular_file()) entry += file_text(it->path());
        else entry += "<other>";
        tree[rel.string()] = entry;
    }
    return tree;
}

// Moves a file's modification time into the past, so that a rewrite cannot go unseen.
void age(const fs::path& path) { fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24)); }

class RuntimeSkill : public ::testing::Test {
protected:
    // The skills folder and the disabled-skills folder sit side by side under one base, which the
    // tests remove to start over.
    fs::path skills() const { return temp.path() / "base" / "skills"; }
    fs::path disabled() const { return temp.path() / "base" / "skills-disabled"; }
    fs::path skill() const { return skills() / "mivora-runtime"; }
    fs::path legacy() const { return skills() / "bravelin-runtime"; }

    // The status looks at the skill folder itself, while the install takes the skills folder that
    // holds it.
    RuntimeSkillState status() const { return runtime_skill_status(skill(), disabled()); }
    Result<RuntimeSkillState> install() const { return install_runtime_skill(skills(), disabled()); }

    // A copy as some writer left it: the document and, unless empty, the marker.
    void put_copy(const fs::path& folder, const std::string& document, const std::string& marker,
                  std::string_view marker_name = ".mivora-managed.json") const {
        // With an empty marker only the document is written, which is how a user's own skill
        // looks.
        fs::create_directories(folder);
        write_text(folder / "SKILL.md", document);
        if (!marker.empty()) write_text(folder / marker_name, marker);
    }

    TempDir temp;
};

TEST(RuntimeSkillText, IsTheSkillDocumentWithCrLfLines) {
    const std::string& text = runtime_skill_text();
    EXPECT_TRUE(text.starts_with("---\r\nname: mivora-runtime\r\ndescription: Read running Mivora projects, terminals, "
                                 "and logs with its bundled CLI."));
    EXPECT_NE(text.find("（运行日志、启动报错、脚本输出）.\r\n---\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\n"));
    // Every line feed must follow a carriage return. at − 1 cannot underflow, because the text
    // starts with "---\r\n", so no line feed sits at byte 0.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_EQ(text[at - 1], '\r') << "line feed without carriage return at byte " << at;
    for (std::string_view section : {"# Mivora Runtime", "## Invoke the CLI", "## Find and read the relevant run",
                                     "## Diagnose and verify", "mivora terminal read --terminal", "MIVORA_CLI_GUIDE"})
        EXPECT_NE(text.find(section), std::string::npos) << section;
}

TEST(RuntimeSkillMarker, WrittenCompactInOrderReadLeniently) {
    // The marker is written compact, owner before contentHash.
    EXPECT_EQ(managed_skill_json({"o", "h"}), R"({"owner":"o","contentHash":"h"})");
    // Reading accepts any key order and ignores extra keys.
    auto read = parse_managed_skill(R"({"contentHash":"h","extra":[1],"owner":"o"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->owner, "o");
    EXPECT_EQ(read->content_hash, "h");
    // A marker must be a JSON object with both fields as strings. Anything else reads as no marker
    // at all.
    for (std::string_view bad : {"", "not json", "[]", R"({"owner":"o"})", R"({"owner":1,"contentHash":"h"})",
                                 R"({"owner":"o","contentHash":null})"})
        EXPECT_FALSE(parse_managed_skill(bad)) << bad;
}

TEST_F(RuntimeSkill, FreshInstallGoesThroughAStagingFolderAndReadsInstalled) {
    EXPECT_EQ(status(), RuntimeSkillState::NotInstalled);
    ASSERT_EQ(install(), RuntimeSkillState::Installed);
    EXPECT_EQ(file_text(skill() / "SKILL.md"), runtime_skill_text());
    // The marker states the fixed owner and the hash of exactly the text written beside it.
    EXPECT_EQ(file_text(skill() / ".mivora-managed.json"),
              R"({"owner":"com.mivora.desktop/runtime-skill","contentHash":")" + hex_sha256(runtime_skill_text()) + "\"}");
    EXPECT_EQ(status(), RuntimeSkillState::Installed);
    // Only the skill itself is left: no staging folder, nothing in the disabled-skills folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(skills())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"mivora-runtime"});
    // A fresh install does not create the disabled-skills folder.
    EXPECT_FALSE(fs::exists(disabled()));
}

TEST_F(RuntimeSkill, ReinstallOfAnUnchangedCopyWritesNothing) {
    ASSERT_EQ(install(), RuntimeSkillState::Installed);
    // The files and the folder are aged by a day, so any rewrite, even of the same bytes, shows in
    // the mtimes.
    for (const auto& name : {"SKILL.md", ".mivora-managed.json"}) age(skill() / name);
    age(skill());
    const auto before = tree_of(skills());
    ASSERT_EQ(install(), RuntimeSkillState::Installed);
    // Same bytes and same times everywhere: the second install wrote nothing.
    EXPECT_EQ(tree_of(skills()), before);
}

TEST_F(RuntimeSkill, CopyOfAnOlderVersionIsRefreshedInPlace) {
    // An earlier text of ours, with a marker whose hash matches that text.
    const std::string older = "---\r\nname: mivora-runtime\r\n---\r\nolder text\r\n";
    put_copy(skill(), older, marker_for(kRuntimeSkillOwner, older));
    // A copy of ours whose text still matches its marker reads as Installed, whatever text it
    // holds.
    ASSERT_EQ(status(), RuntimeSkillState::Installed);
    ASSERT_EQ(install(), RuntimeSkillState::Installed);
    EXPECT_EQ(file_text(skill() / "SKILL.md"), runtime_skill_text());
    // The marker is rewritten too, now hashing this build's text.
    EXPECT_EQ(file_text(skill() / ".mivora-managed.json"), marker_for(kRuntimeSkillOwner, runtime_skill_text()));
}

TEST_F(RuntimeSkill, CopyTheUserEditedIsModifiedForGood) {
    ASSERT_EQ(install(), RuntimeSkillState::Installed);
    // The document no longer matches its marker's hash, which is how a user edit is detected.
    write_text(skill() / "SKILL.md", runtime_skill_text() + "my own note\r\n");
    age(skill() / "SKILL.md");
    const auto before = tree_of(skills());
    EXPECT_EQ(status(), RuntimeSkillState::Modified);
    // Repeated installs keep answering Modified and never overwrite the edit; the snapshot proves
    // it.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(install(), RuntimeSkillState::Modified);
    EXPECT_EQ(tree_of(skills()), before);
}

TEST_F(RuntimeSkill, DisabledEntryWinsAndNothingIsInstalled) {
    // An entry under the skill's name in the disabled folder is enough, even an empty folder.
    fs::create_directories(disabled() / "mivora-runtime");
    EXPECT_EQ(status(), RuntimeSkillState::Disabled);
    EXPECT_EQ(install(), RuntimeSkillState::Disabled);
    // Not even the skills folder is created.
    EXPECT_FALSE(fs::exists(skills()));
    // Whatever the skills folder holds, even an outdated copy of ours.
    put_copy(skill(), "old", marker_for(kRuntimeSkillOwner, "old"));
    EXPECT_EQ(install(), RuntimeSkillState::Disabled);
    EXPECT_EQ(file_text(skill() / "SKILL.md"), "old");
}

// Things in the skill's place that are not an unchanged copy of ours: each keeps every byte and
// time, and the install says what it found (or fails with the file system's text).
TEST_F(RuntimeSkill, WhatIsNotOursIsLeftAlone) {
    // Each case builds what sits in the skill's place and states the expected state, or that the
    // install must fail.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<RuntimeSkillState> state;  // none: the install fails
        bool unprivileged = false;               // read-only places only hold for a user that is not root
    };
    const std::string doc = runtime_skill_text();
    const std::string ours = marker_for(kRuntimeSkillOwner, doc);
    // Links are never followed and unreadable entries are never read. Each of these gives Conflict
    // except the permission cases and a skills folder that is a file.
    const std::vector<Case> cases = {
        {"a folder without a marker (the user's own skill)", [&] { put_copy(skill(), "mine", ""); },
         RuntimeSkillState::Conflict},
        {"a marker of another owner", [&] { put_copy(skill(), doc, marker_for("someone/else", doc)); },
         RuntimeSkillState::Conflict},
        {"a marker that is not JSON", [&] { put_copy(skill(), doc, "{owner"); }, RuntimeSkillState::Conflict},
        {"a file in the skill folder's place",
         [&] {
             fs::create_directories(skills());
             write_text(skill(), "file");
         },
         RuntimeSkillState::Conflict},
        {"the skill folder is a link to a copy of ours",
         [&] {
             put_copy(temp.path() / "elsewhere", "old", marker_for(kRuntimeSkillOwner, "old"));
             fs::create_directories(skills());
             // The link leads to a valid copy of ours, but a link in the skill's place is still a
             // Conflict.
             fs::create_directory_symlink(temp.path() / "elsewhere", skill());
         },
         RuntimeSkillState::Conflict},
        {"a dangling link in the skill folder's place",
         [&] {
             fs::create_directories(skills());
             fs::create_directory_symlink(temp.path() / "nowhere", skill());
         },
         RuntimeSkillState::Conflict},
        {"a folder in SKILL.md's place",
         [&] {
             fs::create_directories(skill() / "SKILL.md");
             write_text(skill() / ".mivora-managed.json", ours);
         },
         RuntimeSkillState::Conflict},
        {"SKILL.md is a link",
         [&] {
             fs::create_directories(skill());
             write_text(temp.path() / "doc", "old");
             fs::create_symlink(temp.path() / "doc", skill() / "SKILL.md");
             write_text(skill() / ".mivora-managed.json", marker_for(kRuntimeSkillOwner, "old"));
         },
         RuntimeSkillState::Conflict},
        {"the marker is a link",
         [&] {
             put_copy(skill(), "old", "");
             write_text(temp.path() / "marker", marker_for(kRuntimeSkillOwner, "old"));
             fs::create_symlink(temp.path() / "marker", skill() / ".mivora-managed.json");
         },
         RuntimeSkillState::Conflict},
        {"SKILL.md is a pipe (never read)",
         [&] {
             fs::create_directories(skill());
             // Opening a FIFO for reading would block, so the install must judge the entry's type
             // before reading it.
             ASSERT_EQ(::mkfifo((skill() / "SKILL.md").c_str(), 0644), 0);
             write_text(skill() / ".mivora-managed.json", ours);
         },
         RuntimeSkillState::Conflict},
        {"a read-only copy of an older version",
         [&] {
             put_copy(skill(), "old", marker_for(kRuntimeSkillOwner, "old"));
             // The folder stays writable and only SKILL.md is made read-only. The install must
             // fail with the file system's text and change nothing.
             fs::permissions(skill(), fs::perms::all);
             fs::permissions(skill() / "SKILL.md", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         std::nullopt, true},
        {"a read-only skills folder (fresh install)",
         [&] {
             fs::create_directories(skills());
             // The skills folder can be listed but not written, so nothing can be created inside
             // it.
             fs::permissions(skills(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         },
         std::nullopt, true},
        {"a file in the skills folder's place",
         [&] {
             // A file where the skills folder should be makes the agent Unavailable rather than a
             // failure.
             fs::create_directories(skills().parent_path());
             write_text(skills(), "file");
         },
         RuntimeSkillState::Unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty base and removes any link target left by the previous
        // case.
        fs::remove_all(temp.path() / "base");
        fs::remove_all(temp.path() / "elsewhere");
        c.arrange();
        // The test folders must be reachable for the unprivileged user.
        fs::permissions(temp.path(), fs::perms::all);
        fs::permissions(temp.path() / "base", fs::perms::all);
        // The snapshot covers the whole temporary folder, including the targets of links and the
        // files they point to.
        const auto before = tree_of(temp.path());
        auto result = c.unprivileged ? as_unprivileged([&] { return install(); }) : install();
        if (c.state) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.state);
        } else {
            ASSERT_FALSE(result.has_value());
            // "Permission denied" is the system's message for EACCES. The error carries the file
            // system's text.
            EXPECT_NE(result.error().find("Permission denied"), std::string::npos) << result.error();
        }
        // Whatever the outcome, not one byte or time anywhere under the temporary folder may
        // change.
        EXPECT_EQ(tree_of(temp.path()), before);
    }
}

TEST_F(RuntimeSkill, LegacyCopyOfTheFormerProductMovesToTheNewName) {
    const std::string old = "legacy document\r\n";
    // The legacy copy uses its own marker file name and owner.
    put_copy(legacy(), old, marker_for(kLegacyRuntimeSkillOwner, old), ".bravelin-managed.json");
    ASSERT_EQ(install(), RuntimeSkillState::Installed);
    EXPECT_FALSE(fs::exists(legacy()));
    // The legacy marker file does not travel along under the new name.
    EXPECT_FALSE(fs::exists(skill() / ".bravelin-managed.json"));
    // Moved under our name and owner, then refreshed to this build's text.
    EXPECT_EQ(file_text(skill() / "SKILL.md"), runtime_skill_text());
    // After the move the copy is ours, so it is refreshed like any older copy of ours.
    EXPECT_EQ(file_text(skill() / ".mivora-managed.json"), marker_for(kRuntimeSkillOwner, runtime_skill_text()));
}

TEST_F(RuntimeSkill, LegacyCopiesThatAreNotToBeMoved) {
    const std::string old = "legacy document\r\n";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> error;
        bool new_copy_installed;
    };
    // Only an unchanged legacy copy of the legacy owner is moved. An edited or unreadable one
    // stops the install with a fixed error. One that is not of that owner, or is reached through a
    // link, is left where it is, with the new skill installed beside it.
    const std::vector<Case> cases = {
        {"edited by the user: the install stops with the notice",
         [&] {
             put_copy(legacy(), old + "edited", marker_for(kLegacyRuntimeSkillOwner, old), ".bravelin-managed.json");
         },
         std::string(kLegacySkillModifiedError), false},
        {"its document unreadable (a folder): the same notice",
         [&] {
             fs::create_directories(legacy() / "SKILL.md");
             write_text(legacy() / ".bravelin-managed.json", marker_for(kLegacyRuntimeSkillOwner, old));
         },
         std::string(kLegacySkillModifiedError), false},
        {"a marker of another owner: the user's own, the new skill goes beside it",
         [&] { put_copy(legacy(), old, marker_for("someone/else", old), ".bravelin-managed.json"); }, std::nullopt,
         true},
        {"no marker: the user's own",
         [&] { put_copy(legacy(), old, ""); }, std::nullopt, true},
        {"a link to a legacy copy",
         [&] {
             put_copy(temp.path() / "elsewhere", old, marker_for(kLegacyRuntimeSkillOwner, old), ".bravelin-managed.json");
             fs::create_directories(skills());
             fs::create_directory_symlink(temp.path() / "elsewhere", legacy());
         },
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp.path() / "base");
        fs::remove_all(temp.path() / "elsewhere");
        c.arrange();
        // Snapshot of the legacy entry alone, to prove that no case touches it.
        const auto legacy_before = tree_of(legacy());
        auto result = install();
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_EQ(result, RuntimeSkillState::Installed);
        }
        EXPECT_EQ(tree_of(legacy()), legacy_before);
        // The new skill exists only in the cases where the install went on past the legacy copy.
        EXPECT_EQ(fs::exists(skill()), c.new_copy_installed);
    }
}

TEST_F(RuntimeSkill, LegacyCopyBesideOursStaysAndLegacyDisabledEntryIsRenamed) {
    const std::string old = "legacy document\r\n";
    put_copy(legacy(), old, marker_for(kLegacyRuntimeSkillOwner, old), ".bravelin-managed.json");
    // An unchanged current copy of ours already sits beside the legacy one.
    put_copy(skill(), runtime_skill_text(), marker_for(kRuntimeSkillOwner, runtime_skill_text()));
    const auto legacy_before = tree_of(legacy());
    EXPECT_EQ(install(), RuntimeSkillState::Installed);
    // With our copy present, the legacy copy is not moved and stays byte for byte.
    EXPECT_EQ(tree_of(legacy()), legacy_before);

    fs::remove_all(temp.path() / "base");
    // A legacy entry in the disabled folder, without a marker.
    put_copy(disabled() / "bravelin-runtime", old, "");
    EXPECT_EQ(install(), RuntimeSkillState::Disabled);
    // The entry is renamed to the new name with its contents kept, and the result is Disabled with
    // no skill installed.
    EXPECT_FALSE(fs::exists(disabled() / "bravelin-runtime"));
    EXPECT_EQ(file_text(disabled() / "mivora-runtime" / "SKILL.md"), old);
    EXPECT_FALSE(fs::exists(skill()));
}

// The agents' folders, under a home of the test's own.
class AgentRuntimeSkills : public ::testing::Test {
protected:
    // The fixture creates only the home folder; each agent's base folder is left to the tests.
    AgentRuntimeSkills() { fs::create_directories(home()); }
    fs::path home() const { return temp.path() / "home"; }

    TempDir temp;
    // HOME and XDG_CONFIG_HOME point into the temporary folder for the life of the fixture.
    ScopedEnv home_env{"HOME", (temp.path() / "home").string()};
    ScopedEnv xdg_env{"XDG_CONFIG_HOME", (temp.path() / "xdg").string()};
    // Empty values count as unset: the first test expects the home defaults while these are empty.
    ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", ""};
    ScopedEnv opencode_env{"OPENCODE_CONFIG_DIR", ""};
};

TEST_F(AgentRuntimeSkills, FoldersPerAgent) {
    // Two of the agents share one base folder. One agent's base comes from XDG_CONFIG_HOME rather
    // than HOME.
    const std::vector<std::pair<std::string, fs::path>> bases = {
        {"claude", home() / ".claude"},          {"codex", home() / ".agents"},
        {"pi", home() / ".agents"},              {"qoder", home() / ".qoder-cn"},
        {"antigravity", home() / ".gemini/config"}, {"opencode", temp.path() / "xdg/opencode"},
    };
    for (const auto& [agent, base] : bases) {
        auto dirs = runtime_skill_dirs_for_agent(agent);
        // The outer result must succeed and the inner optional must hold folders for every known
        // agent.
        ASSERT_TRUE(dirs.has_value() && dirs->has_value()) << agent;
        EXPECT_EQ((*dirs)->skills, base / "skills") << agent;
        EXPECT_EQ((*dirs)->disabled, base / "skills-disabled") << agent;
    }
    {
        // A non-empty config variable replaces that agent's base. The override ends with this
        // block.
        ScopedEnv claude("CLAUDE_CONFIG_DIR", "/cfg/claude");
        ScopedEnv opencode("OPENCODE_CONFIG_DIR", "/cfg/opencode");
        EXPECT_EQ((*runtime_skill_dirs_for_agent("claude"))->skills, fs::path("/cfg/claude/skills"));
        EXPECT_EQ((*runtime_skill_dirs_for_agent("opencode"))->skills, fs::path("/cfg/opencode/skills"));
    }
    // Unknown names succeed with no folders. Matching is exact, so letter case or a trailing space
    // makes the name unknown.
    for (std::string_view other : {"", "shell", "Claude", "codex "}) {
        auto dirs = runtime_skill_dirs_for_agent(other);
        ASSERT_TRUE(dirs.has_value());
        EXPECT_FALSE(dirs->has_value()) << other;
    }
}

TEST_F(AgentRuntimeSkills, SetUpInstallsOnlyForAgentsThatAreSetUp) {
    // Only agents whose base folder already exists as a folder get the skill from the set-up pass.
    fs::create_directories(home() / ".agents");
    fs::create_directories(home() / ".claude");
    // A file where one agent's base should be makes that agent Unavailable, and the file is left
    // untouched.
    write_text(home() / ".qoder-cn", "a file, not a folder");
    install_runtime_skills();
    for (const fs::path& base : {home() / ".agents", home() / ".claude"})
        EXPECT_EQ(file_text(base / "skills/mivora-runtime/SKILL.md"), runtime_skill_text()) << base;
    // No base folder is created for an agent that has none.
    EXPECT_FALSE(fs::exists(home() / ".gemini"));
    EXPECT_FALSE(fs::exists(temp.path() / "xdg"));
    EXPECT_EQ(file_text(home() / ".qoder-cn"), "a file, not a folder");
    // codex and pi share one folder: what one has, the other sees.
    EXPECT_EQ(agent_runtime_skill("pi").state, RuntimeSkillState::Installed);
    EXPECT_EQ(agent_runtime_skill("codex").document, home() / ".agents/skills/mivora-runtime/SKILL.md");
    EXPECT_EQ(agent_runtime_skill("qoder").state, RuntimeSkillState::Unavailable);
    // An agent with no base folder reads as NotInstalled.
    EXPECT_EQ(agent_runtime_skill("opencode").state, RuntimeSkillState::NotInstalled);
    // An unknown agent has no document path.
    EXPECT_FALSE(agent_runtime_skill("shell").document);
}

TEST_F(AgentRuntimeSkills, TerminalSpawnsEnsureTheirAgentClaudeWhenNoneIsNamed) {
    // With no agent named, the default agent is ensured and reads as Installed afterwards.
    ASSERT_TRUE(ensure_runtime_skill_for_agent(std::nullopt));
    EXPECT_EQ(agent_runtime_skill("claude").state, RuntimeSkillState::Installed);
    ASSERT_TRUE(ensure_runtime_skill_for_agent(std::string("shell")));
    // Unlike the set-up pass, ensuring an agent installs the skill even though its base folder did
    // not exist.
    ASSERT_TRUE(ensure_runtime_skill_for_agent(std::string("qoder")));
    EXPECT_EQ(agent_runtime_skill("qoder").state, RuntimeSkillState::Installed);
    // A name that is not an agent succeeds without installing anything, so the shared folder never
    // appears.
    EXPECT_FALSE(fs::exists(home() / ".agents"));
}

TEST_F(AgentRuntimeSkills, ConcurrentInstallsLeaveOneWholeCopy) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Odd threads use the per-agent path and even threads install straight into the same
            // folders, so both entry points race on one skill.
            auto done = i % 2 ? ensure_runtime_skill_for_agent(std::string("codex"))
                              : install_runtime_skill_copy(home() / ".agents/skills", home() / ".agents/skills-disabled");
            if (!done) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> names;
    // Exactly one entry under the skills folder: no staging folder is left over from any thread.
    for (const auto& entry : fs::directory_iterator(home() / ".agents/skills")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"mivora-runtime"});
    EXPECT_EQ(agent_runtime_skill("codex").state, RuntimeSkillState::Installed);
}

}  // namespace
}  // namespace mivora::testing
