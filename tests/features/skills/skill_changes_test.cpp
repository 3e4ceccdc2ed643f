// Enabling, creating and installing skills on real folders: the folder-name slugs, the templates
// byte for byte, moves that would break links, and installations that create nothing or roll back.
#include "features/skills/skill_changes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "features/skills/skill_fixture.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

using SkillChanges = SkillFolders;

// Every entry below `root` (relative paths), to show that nothing was created.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The existence check uses symlink_status with an error code, so a root that is missing yields
    // an empty list instead of an exception. The iterator is built without
    // follow_directory_symlink, so a linked folder below the root is listed but not entered.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    // Sorting makes the comparison independent of directory iteration order; entries are relative
    // to the root, e.g. "scripts/deep/run.sh".
    std::sort(out.begin(), out.end());
    return out;
}

// Traced cases: "My PDF Tool!" is lowercased and each run of other characters becomes one "-",
// with edge dashes trimmed. "中文技能" and "" keep no ASCII letter or digit, so they fall back to
// "new-skill". The two UTF-8 bytes of "é" collapse into a single "-". 70 "Q" are cut to 64. 63 "a"
// plus " b" gives 65 characters, and the cut at 64 ends on "-", so trimming must run after the
// cut.
TEST(SkillSlugs, MakeOneFolderNameOfAnyDisplayName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My PDF Tool!", "my-pdf-tool"},
        {"  __x__  ", "x"},
        {"中文技能", "new-skill"},
        {"Ab--Cd", "ab-cd"},
        {"", "new-skill"},
        {"a\xC3\xA9" "b", "a-b"},
        {std::string(70, 'Q'), std::string(64, 'q')},
        {std::string(63, 'a') + " b", std::string(63, 'a')},  // the cut leaves a "-" at the end
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(slugify_skill_name(name), slug) << name;
}

TEST(SkillTemplates, AreWrittenByteForByte) {
    // The folder name fills "name:" and the display name fills the heading. The description is
    // trimmed at both ends and each of its lines is indented two spaces under a YAML "|" block.
    EXPECT_EQ(skill_template_text("pdf-tools", "PDF Tools", std::string("  Reads PDFs.\nAnd more.  ")),
              "---\nname: pdf-tools\ndescription: |\n  Reads PDFs.\n  And more.\n---\n\n# PDF Tools\n\n## Purpose\n\n"
              "- Describe what this skill does.\n\n## When to use\n\n- Describe the situations that should trigger this "
              "skill.\n\n## Instructions\n\n- Add the workflow and constraints here.\n");
    // A description that is only whitespace is replaced by the default sentence, still written as
    // a block.
    EXPECT_NE(skill_template_text("x", "x", std::string("   ")).find(
                  "description: |\n  Describe when this skill should be used and what it accomplishes.\n"),
              std::string::npos);
    // The installed template writes the description as one double-quoted string, with the quote
    // and the newline escaped. Its body has only the Instructions section.
    EXPECT_EQ(installed_skill_template_text("my-skill", "My Skill", "Say \"hi\"\nthen go"),
              "---\nname: my-skill\ndescription: \"Say \\\"hi\\\"\\nthen go\"\n---\n\n# My Skill\n\n## Instructions\n\n"
              "- Add the workflow and constraints here.\n");
    // Here too a blank description falls back to the default sentence, in quoted form.
    EXPECT_NE(installed_skill_template_text("a", "a", " ").find(
                  "description: \"Describe when this skill should be used and what it accomplishes.\"\n"),
              std::string::npos);
}

TEST_F(SkillChanges, CreatesFromTheTemplateOnce) {
    // The display name "  PDF Tools " is trimmed before slugging, so the folder and the
    // frontmatter name are both "pdf-tools". The heading keeps "PDF Tools".
    auto created = create_skill(AgentKind::Claude, SkillScope::User, "  PDF Tools ", std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->folder_name, "pdf-tools");
    EXPECT_EQ(created->name, "pdf-tools");
    EXPECT_EQ(file_text(claude_skills() / "pdf-tools/SKILL.md"),
              skill_template_text("pdf-tools", "PDF Tools", std::nullopt));
    // A second create that slugs to the same folder is refused and leaves the first file as it is.
    auto again = create_skill(AgentKind::Claude, SkillScope::User, "PDF Tools", std::nullopt, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Skill 'pdf-tools' already exists");
    // A name that is empty once spaces and tabs are trimmed is refused before any folder is made.
    auto blank = create_skill(AgentKind::Claude, SkillScope::User, " \t", std::nullopt, std::nullopt);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Skill name cannot be empty");
    // Workspace scope needs a project path; without one no folder can be resolved.
    auto no_project = ensure_skill_directory(AgentKind::Codex, SkillScope::Workspace, true, std::nullopt);
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error(), "No skill directory is available for the current scope");
    // With the third argument false, the Codex workspace folder is .agents/skills-disabled under
    // the canonical project path. The call creates that folder.
    auto made = ensure_skill_directory(AgentKind::Codex, SkillScope::Workspace, false, project().string());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (fs::canonical(project()) / ".agents/skills-disabled").string());
    EXPECT_TRUE(fs::is_directory(*made));
}

TEST_F(SkillChanges, MovesBetweenEnabledAndDisabled) {
    put_skill(claude_skills(), "pdf", skill_md("pdf"));
    // Asking for the state the skill already has succeeds without creating the skills-disabled
    // sibling folder.
    auto same = set_skill_enabled(AgentKind::Claude, SkillScope::User, "pdf", true, true, std::nullopt);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(same->enabled);
    EXPECT_FALSE(fs::exists(temp.path() / "claude/skills-disabled"));

    // Disabling moves the whole folder into "skills-disabled" beside "skills". file_path then
    // points at the moved SKILL.md.
    auto off = set_skill_enabled(AgentKind::Claude, SkillScope::User, "pdf", true, false, std::nullopt);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->file_path, (temp.path() / "claude/skills-disabled/pdf/SKILL.md").string());
    EXPECT_FALSE(fs::exists(claude_skills() / "pdf"));

    // A folder of that name already waits in the enabled folder: nothing moves.
    put_skill(claude_skills(), "pdf", skill_md("pdf", "another"));
    // The move never overwrites. The refusal names the occupied target, and the disabled copy
    // stays where it is.
    auto blocked = set_skill_enabled(AgentKind::Claude, SkillScope::User, "pdf", false, true, std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Target directory '" + (claude_skills() / "pdf").string() + "' already exists");
    EXPECT_TRUE(fs::exists(temp.path() / "claude/skills-disabled/pdf/SKILL.md"));

    // A skill that does not exist is reported by name.
    auto missing = set_skill_enabled(AgentKind::Claude, SkillScope::User, "none", true, false, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Skill 'none' does not exist");
    // ".." is rejected as a folder name before it is joined to any path, so the skill folder
    // cannot climb out.
    auto bad = set_skill_enabled(AgentKind::Claude, SkillScope::User, "..", true, false, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid skill directory name");
}

TEST_F(SkillChanges, ALinkedSourceStaysUntilItsLinksAreGone) {
    // The Claude skill is the real folder, and the Codex user folder (~/.agents/skills) holds a
    // directory link to it.
    const fs::path real = put_skill(claude_skills(), "shared", skill_md("shared"));
    fs::create_directories(agents_skills());
    fs::create_directory_symlink(real, agents_skills() / "shared");
    // Moving the real source while another entry links to it would leave that link dangling, so
    // the move is refused and SKILL.md stays.
    auto refused = set_skill_enabled(AgentKind::Claude, SkillScope::User, "shared", true, false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Other skill entries link to this source; manage those entries first");
    EXPECT_TRUE(fs::exists(real / "SKILL.md"));
    // The link itself moves, as a link.
    auto link_off = set_skill_enabled(AgentKind::Codex, SkillScope::User, "shared", true, false, std::nullopt);
    ASSERT_TRUE(link_off) << link_off.error();
    EXPECT_TRUE(fs::is_symlink(home() / ".agents/skills-disabled/shared"));
    EXPECT_TRUE(link_off->entry_is_link);
}

TEST_F(SkillChanges, InstallsANewSkillForEveryDistinctFolder) {
    // The name is trimmed and slugged to "my-skill". The empty description yields the default
    // text, which is the same as passing "" to the template.
    SkillInstallRequest request{.agents = {AgentKind::Codex, AgentKind::Pi, AgentKind::Claude},
                                .scope = SkillScope::User, .name = "  My Skill ", .description = ""};
    auto installed = install_skill(request);
    ASSERT_TRUE(installed) << installed.error();
    // Targets are grouped by resolved folder, and the first agent in request order is kept for
    // each one. Pi, listed after Codex, is dropped.
    ASSERT_EQ(installed->size(), 2u);  // codex and pi share one folder
    EXPECT_EQ((*installed)[0].agent, AgentKind::Codex);
    EXPECT_EQ((*installed)[1].agent, AgentKind::Claude);
    EXPECT_EQ(file_text(agents_skills() / "my-skill/SKILL.md"), installed_skill_template_text("my-skill", "My Skill", ""));
    EXPECT_EQ(file_text(claude_skills() / "my-skill/SKILL.md"), installed_skill_template_text("my-skill", "My Skill", ""));

    // An empty agent list, a blank name and a workspace install without a project path are each
    // refused with their own message.
    auto none = install_skill({.agents = {}, .scope = SkillScope::User, .name = "x"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Select at least one agent");
    auto blank = install_skill({.agents = {AgentKind::Claude}, .scope = SkillScope::User, .name = "  "});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Skill name cannot be empty");
    auto no_project = install_skill({.agents = {AgentKind::Claude}, .scope = SkillScope::Workspace, .name = "x"});
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error(), "No skill directory is available for the current scope");
}

TEST_F(SkillChanges, AnExistingThirdTargetCreatesNothing) {
    // The Qoder user folder is ~/.qoder-cn/skills, and the target is occupied there before the
    // install.
    put_skill(home() / ".qoder-cn/skills", "my-skill", skill_md("my-skill"));
    const auto before_claude = tree_of(temp.path() / "claude");
    // Every target is checked before anything is written, so the clash at the third agent leaves
    // the Claude tree unchanged and never creates ~/.agents.
    auto refused = install_skill({.agents = {AgentKind::Claude, AgentKind::Codex, AgentKind::Qoder},
                                  .scope = SkillScope::User, .name = "My Skill", .description = "d"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Target already exists: " + (home() / ".qoder-cn/skills/my-skill").string());
    EXPECT_EQ(tree_of(temp.path() / "claude"), before_claude);
    EXPECT_FALSE(fs::exists(home() / ".agents"));
}

class SkillImport : public SkillFolders {
protected:
    // Each test starts with a source skill folder "importer" under temp/picked, outside every
    // skill root.
    SkillImport() { source = put_skill(temp.path() / "picked", "importer", skill_md("importer")); }
    Result<std::vector<SkillInfo>> import(std::vector<AgentKind> agents, SkillScope scope = SkillScope::User) {
        // When source_directory is set, the target folder takes the source folder's name
        // "importer"; the name and description passed here are ignored.
        return install_skill({.agents = std::move(agents), .scope = scope, .name = "ignored", .description = "ignored",
                              .source_directory = source.string(), .project_path = project().string()});
    }
    fs::path source;
};

TEST_F(SkillImport, CopiesTheFolderWithoutToolFolders) {
    // A nested script marked executable checks that depth and the owner-exec bit survive the copy.
    fs::create_directories(source / "scripts/deep");
    write_text(source / "scripts/deep/run.sh", "echo hi\n");
    ::chmod((source / "scripts/deep/run.sh").c_str(), 0755);
    fs::create_directories(source / "node_modules/pkg");
    write_text(source / "node_modules/pkg/index.js", "x");
    // The link lies inside node_modules, which is skipped whole, so it is never examined and does
    // not cause a refusal.
    fs::create_symlink("/etc/passwd", source / "node_modules/link");  // inside a skipped folder: fine
    // In workspace scope, Claude copies to project/.claude/skills and Codex to
    // project/.agents/skills, both under the canonical project path.
    auto installed = import({AgentKind::Claude, AgentKind::Codex}, SkillScope::Workspace);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(installed->size(), 2u);
    const fs::path base = fs::canonical(project());
    for (const fs::path& copy : {base / ".claude/skills/importer", base / ".agents/skills/importer"}) {
        // node_modules is absent from both copies, and every other entry is present.
        EXPECT_EQ(tree_of(copy), (std::vector<std::string>{"SKILL.md", "scripts", "scripts/deep", "scripts/deep/run.sh"}));
        EXPECT_EQ(file_text(copy / "scripts/deep/run.sh"), "echo hi\n");
        EXPECT_EQ(fs::status(copy / "scripts/deep/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
    // Both copies hold the same content, so their fingerprints match.
    EXPECT_EQ((*installed)[0].content_fingerprint, (*installed)[1].content_fingerprint);
}

TEST_F(SkillImport, RefusesBadSourcesBeforeCreatingAnything) {
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a link inside", [&] { fs::create_symlink("/etc/passwd", source / "passwd"); },
         "Import does not follow resource symlinks: " + (source / "passwd").string()},
        {"a pipe inside", [&] { ::mkfifo((source / "pipe").c_str(), 0600); },
         "Import does not copy special files: " + (source / "pipe").string()},
        {"no SKILL.md", [&] { fs::remove(source / "SKILL.md"); }, "Select a skill directory containing SKILL.md"},
        {"a pipe as SKILL.md", [&] { fs::remove(source / "SKILL.md"); ::mkfifo((source / "SKILL.md").c_str(), 0600); },
         "Select a skill directory containing SKILL.md"},
    };
    for (const auto& c : cases) {
        // The source is rebuilt fresh for each case, so only one fault is present at a time.
        fs::remove_all(source);
        put_skill(source.parent_path(), "importer", skill_md("importer"));
        c.prepare();
        auto refused = import({AgentKind::Claude, AgentKind::Codex});
        // Every case is refused before either skill root is created.
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error(), c.error) << c.what;
        EXPECT_FALSE(fs::exists(claude_skills())) << c.what;
        EXPECT_FALSE(fs::exists(agents_skills())) << c.what;
    }
    // The home folder itself as the source: the targets lie inside it.
    write_text(home() / "SKILL.md", skill_md("home"));
    source = home();
    auto inside = import({AgentKind::Codex});
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), "Import destination cannot be inside the source directory");
}

TEST_F(SkillImport, ADeepSourceRollsBackEveryFolderMade) {
    fs::path deep = source;
    // 33 nested "d" folders below the source, with a file at the bottom.
    for (int level = 0; level < 33; ++level) deep /= "d";
    fs::create_directories(deep);
    write_text(deep / "leaf.txt", "x");
    // The depth failure arrives after targets may already have been started. All three are rolled
    // back: the Claude root is at most empty, and neither "importer" folder remains.
    auto refused = import({AgentKind::Claude, AgentKind::Codex, AgentKind::Qoder});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Skill directory is nested too deeply");
    EXPECT_TRUE(tree_of(claude_skills()).empty());
    EXPECT_FALSE(fs::exists(agents_skills() / "importer"));
    EXPECT_FALSE(fs::exists(home() / ".qoder-cn/skills/importer"));

    // One level less is copied.
    fs::remove_all(deep);
    // With 32 nested folders the copy passes. The limit lies between 32 and 33, and the earlier
    // rollback left the Claude target free.
    write_text(deep.parent_path() / "leaf.txt", "x");
    auto copied = import({AgentKind::Claude});
    ASSERT_TRUE(copied) << copied.error();
}

}  // namespace
}  // namespace mivora::testing
