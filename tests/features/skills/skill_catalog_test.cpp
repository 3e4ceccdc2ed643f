// The skill roots, the front matter reader and the catalog on real folders: links from two roots,
// identical, diverged and conflicting copies, the shared Codex and Pi folder, what enters the
// fingerprint, and the files that are refused.
#include "features/skills/skill_catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "features/runtime_link/runtime_skill.hpp"
#include "features/skills/skill_frontmatter.hpp"
#include "features/skills/skill_fixture.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

using Catalog = SkillFolders;

// Returns the first catalog entry with this agent, folder name and scope, or nullptr; scope
// defaults to User, which most checks look at.
const SkillInfo* find_skill(const SkillCatalog& catalog, AgentKind agent, std::string_view folder,
                            SkillScope scope = SkillScope::User) {
    for (const auto& skill : catalog.skills)
        if (skill.agent == agent && skill.folder_name == folder && skill.scope == scope) return &skill;
    return nullptr;
}

TEST(SplitFrontmatter, FindsTheBlockBetweenTheDashLines) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // The opening line must be the very first bytes, after at most one BOM, and the closing line
    // must be exactly three dashes ending at a line feed, a CRLF or the end of the text. Line
    // endings inside the block are kept, and only the first block counts.
    const std::vector<Case> cases = {
        {"---\nname: a\n---\nbody", "name: a\n"},
        {"\xEF\xBB\xBF---\nname: a\n---\n", "name: a\n"},
        {"---\r\nname: a\r\n---\r\nbody", "name: a\r\n"},
        {"---\n---\n", ""},
        {"---\nname: a\n---", "name: a\n"},            // a closing line without a line feed
        {"---\nname: a\n--- \nmore\n", std::nullopt},  // "--- " is not a closing line
        {"---\nname: a\n", std::nullopt},
        {"\n---\nname: a\n---\n", std::nullopt},
        {" ---\nname: a\n---\n", std::nullopt},
        {"", std::nullopt},
        {"---\na: 1\n---\nb: 2\n---\n", "a: 1\n"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\na: 1\n---\n", std::nullopt},  // only one BOM is dropped
    };
    for (const auto& c : cases) EXPECT_EQ(split_frontmatter(c.text), c.expected) << c.text;
}

TEST(SkillMdFrontmatter, TakesOnlyStringValues) {
    struct Case {
        std::string text;
        std::string name;
        std::string description;
    };
    // Only string values survive: numbers, booleans, null, lists and maps give empty fields.
    // Quoted values keep their padding, a block scalar keeps its final line feed, and broken YAML,
    // a top-level list or no front matter give empty fields rather than an error.
    const std::vector<Case> cases = {
        {"---\nname: pdf\ndescription: Reads PDFs.\n---\n", "pdf", "Reads PDFs."},
        {"---\nname: 123\ndescription: true\n---\n", "", ""},
        {"---\nname: \"123\"\ndescription: 'yes'\n---\n", "123", "yes"},
        {"---\nname: [a, b]\ndescription: {x: 1}\n---\n", "", ""},
        {"---\nname:\ndescription: ~\n---\n", "", ""},
        {"---\nname: a\ndescription: |\n  one\n  two\n---\n", "a", "one\ntwo\n"},
        {"---\nname: '  padded  '\n---\n", "  padded  ", ""},
        {"---\nname: [broken\n---\n", "", ""},
        {"---\n- a\n- b\n---\n", "", ""},
        {"no front matter\n", "", ""},
    };
    for (const auto& c : cases) {
        const auto front = parse_skill_md_frontmatter(c.text);
        EXPECT_EQ(front.name, c.name) << c.text;
        EXPECT_EQ(front.description, c.description) << c.text;
    }
}

TEST_F(Catalog, RootsFollowTheAgentsFoldersAndTheProject) {
    struct Case {
        AgentKind agent;
        fs::path user;
        std::string workspace;
    };
    fs::create_directories(project() / "sub");
    const fs::path canonical_project = fs::canonical(project());
    // Codex and Pi share ~/.agents for user skills, and Codex, Antigravity and Pi share the
    // .agents workspace folder; the Claude and OpenCode user roots sit under the temporary folder,
    // not the home folder.
    const std::vector<Case> cases = {
        {AgentKind::Claude, temp.path() / "claude", ".claude"},
        {AgentKind::Codex, home() / ".agents", ".agents"},
        {AgentKind::Qoder, home() / ".qoder-cn", ".qoder"},
        {AgentKind::Antigravity, home() / ".gemini/config", ".agents"},
        {AgentKind::OpenCode, temp.path() / "xdg/opencode", ".opencode"},
        {AgentKind::Pi, home() / ".agents", ".agents"},
    };
    for (const auto& c : cases) {
        auto user = skill_root_dirs(c.agent, SkillScope::User, std::nullopt);
        ASSERT_TRUE(user && *user) << agent_kind_name(c.agent);
        // Each root is a pair: the enabled folder skills and its sibling skills-disabled.
        EXPECT_EQ((*user)->enabled, c.user / "skills");
        EXPECT_EQ((*user)->disabled, c.user / "skills-disabled");
        // The runtime skill uses the same folders.
        auto runtime = runtime_skill_dirs_for_agent(agent_kind_name(c.agent));
        ASSERT_TRUE(runtime && *runtime);
        EXPECT_EQ((*runtime)->skills, (*user)->enabled);
        // The project is given as sub/.., so the expected workspace root shows the path is made
        // canonical.
        auto workspace = skill_root_dirs(c.agent, SkillScope::Workspace, (project() / "sub/..").string());
        ASSERT_TRUE(workspace && *workspace);
        EXPECT_EQ((*workspace)->enabled, canonical_project / c.workspace / "skills");
        // A missing or blank project gives success with no workspace root, not an error.
        for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
            auto missing = skill_root_dirs(c.agent, SkillScope::Workspace, none);
            ASSERT_TRUE(missing);
            EXPECT_FALSE(missing->has_value());
        }
    }
    ScopedEnv no_home("HOME", "");
    auto failed = skill_root_dirs(AgentKind::Claude, SkillScope::User, std::nullopt);
    // With HOME empty the password database may still name a home folder; only check the text.
    if (!failed) {
        EXPECT_EQ(failed.error(), "Unable to resolve the user home directory");
    }
}

TEST_F(Catalog, ListsEveryRootAndOneCopyOfTheSharedCodexFolder) {
    // Only folders holding SKILL.md are skills: not-a-skill has no SKILL.md, and loose-file.md is
    // not a folder.
    put_skill(agents_skills(), "shared", skill_md("shared"));
    fs::create_directories(agents_skills() / "not-a-skill");
    write_text(agents_skills() / "loose-file.md", "x");
    put_skill(home() / ".agents/skills-disabled", "resting", skill_md("resting"));
    auto catalog = list_skills(std::nullopt);
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->skills.size(), 2u);
    const SkillInfo& shared = catalog->skills[0];
    EXPECT_EQ(shared.id, "codex:user:shared");
    EXPECT_EQ(shared.agent, AgentKind::Codex);
    // The shared ~/.agents skill is listed once, under Codex, with the other agents that read it
    // named as effective agents.
    EXPECT_EQ(shared.effective_agents, (std::vector{AgentKind::Codex, AgentKind::OpenCode, AgentKind::Pi}));
    EXPECT_TRUE(shared.enabled);
    EXPECT_EQ(shared.file_path, (agents_skills() / "shared/SKILL.md").string());
    EXPECT_EQ(shared.source_dir, agents_skills().string());
    EXPECT_FALSE(shared.entry_is_link);
    // 64 hex characters, the length of a SHA-256 digest.
    EXPECT_EQ(shared.content_fingerprint.size(), 64u);
    ASSERT_TRUE(shared.updated_at.has_value());
    EXPECT_GT(*shared.updated_at, 0);
    EXPECT_FALSE(catalog->skills[1].enabled);
    EXPECT_EQ(catalog->skills[1].id, "codex:user:resting");

    // Twelve roots, two for each of six agents, with workspace before user; with no project, the
    // workspace entries carry no folders.
    ASSERT_EQ(catalog->roots.size(), 12u);
    EXPECT_EQ(catalog->roots[0].agent, AgentKind::Claude);
    EXPECT_EQ(catalog->roots[0].scope, SkillScope::Workspace);
    EXPECT_FALSE(catalog->roots[0].enabled_dir.has_value());
    EXPECT_EQ(catalog->roots[1].enabled_dir, (temp.path() / "claude/skills").string());
    EXPECT_EQ(catalog->roots[11].agent, AgentKind::Pi);
    EXPECT_EQ(catalog->roots[11].disabled_dir, (home() / ".agents/skills-disabled").string());

    // The JSON keys come out in camelCase and in this fixed order.
    const json written = write_json_of(shared);
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "enabled", "scope", "agent",
                                              "effectiveAgents", "conflictStatus", "conflictAgents",
                                              "conflictingPaths", "contentFingerprint", "folderName", "filePath",
                                              "resolvedFilePath", "entryIsLink", "sourceDir", "updatedAt"}));
}

TEST_F(Catalog, MarksCopiesByNameAndContent) {
    // One folder linked from a second root of the same scope: one file, no conflict.
    const fs::path real = put_skill(claude_skills(), "linked", skill_md("linked"));
    fs::create_directories(agents_skills());
    // The link points at the real Claude folder, so both entries resolve to one file.
    fs::create_directory_symlink(real, agents_skills() / "linked");
    // Identical real copies.
    put_skill(claude_skills(), "same", skill_md("same"));
    put_skill(agents_skills(), "same", skill_md("same"));
    // Different enabled copies; names that differ only in case group together.
    put_skill(claude_skills(), "differ", skill_md("Differ", "one"));
    put_skill(agents_skills(), "differ", skill_md("differ", "two"));
    // Different copies, one of them disabled.
    put_skill(claude_skills(), "quiet", skill_md("quiet", "one"));
    // Only one copy of quiet is enabled.
    put_skill(home() / ".agents/skills-disabled", "quiet", skill_md("quiet", "two"));
    // The same name in the workspace scope is a group of its own.
    put_skill(project() / ".claude/skills", "same", skill_md("same", "workspace"));

    // With a project given, the workspace roots are read too.
    auto catalog = list_skills(project().string());
    ASSERT_TRUE(catalog) << catalog.error();
    auto check = [&](AgentKind agent, std::string_view folder, std::string_view status,
                     std::vector<AgentKind> agents, std::size_t paths) {
        const SkillInfo* skill = find_skill(*catalog, agent, folder);
        ASSERT_NE(skill, nullptr) << folder;
        EXPECT_EQ(skill->conflict_status, status) << folder;
        EXPECT_EQ(skill->conflict_agents, agents) << folder;
        EXPECT_EQ(skill->conflicting_paths.size(), paths) << folder;
    };
    // The same target reached through a link gives no conflict and no paths.
    check(AgentKind::Claude, "linked", "none", {}, 0);
    check(AgentKind::Codex, "linked", "none", {}, 0);
    EXPECT_TRUE(find_skill(*catalog, AgentKind::Codex, "linked")->entry_is_link);
    EXPECT_EQ(find_skill(*catalog, AgentKind::Codex, "linked")->resolved_file_path,
              (fs::canonical(real) / "SKILL.md").string());
    // Equal content in two roots is an identical-copy that lists both paths but names no agent.
    check(AgentKind::Claude, "same", "identical-copy", {}, 2);
    check(AgentKind::Codex, "same", "identical-copy", {}, 2);
    // Different enabled content gives runtime-conflict and names OpenCode.
    check(AgentKind::Claude, "differ", "runtime-conflict", {AgentKind::OpenCode}, 2);
    check(AgentKind::Codex, "differ", "runtime-conflict", {AgentKind::OpenCode}, 2);
    // With one copy disabled, the difference is a diverged copy rather than a runtime conflict.
    check(AgentKind::Claude, "quiet", "diverged-copy", {}, 2);
    EXPECT_EQ(find_skill(*catalog, AgentKind::Claude, "same", SkillScope::Workspace)->conflict_status, "none");
    // Conflicting paths list the Claude copy before the Codex copy.
    EXPECT_EQ(find_skill(*catalog, AgentKind::Claude, "differ")->conflicting_paths,
              (std::vector<std::string>{(claude_skills() / "differ/SKILL.md").string(),
                                        (agents_skills() / "differ/SKILL.md").string()}));

    // Workspace first, then agent order, enabled first, then name by bytes ("Differ" < "linked").
    std::vector<std::string> order;
    for (const auto& skill : catalog->skills) order.push_back(skill.id);
    // codex:user:quiet comes last because it is disabled, even though q sorts before s.
    EXPECT_EQ(order, (std::vector<std::string>{"claude:workspace:same", "claude:user:differ", "claude:user:linked",
                                               "claude:user:quiet", "claude:user:same", "codex:user:differ",
                                               "codex:user:linked", "codex:user:same", "codex:user:quiet"}));
}

TEST_F(Catalog, FingerprintSkipsToolFoldersAndTakesLinkTargetsAsText) {
    const fs::path skill = put_skill(claude_skills(), "print", skill_md("print"));
    write_text(temp.path() / "outside.txt", "one");
    // Returns an empty string after recording a failure, so the later comparisons still run.
    auto fingerprint = [&] {
        auto value = skill_content_fingerprint(skill);
        EXPECT_TRUE(value) << value.error();
        return value.value_or("");
    };
    const std::string plain = fingerprint();
    fs::create_directories(skill / "node_modules/pkg");
    write_text(skill / "node_modules/pkg/index.js", "module.exports = 1;");
    fs::create_directories(skill / ".git");
    write_text(skill / ".git/HEAD", "ref");
    write_text(skill / ".DS_Store", "finder");
    // A pipe is not a regular file and is skipped, so hashing never blocks on it.
    ASSERT_EQ(::mkfifo((skill / "pipe").c_str(), 0600), 0);
    // node_modules, .git, .DS_Store and the pipe all leave the digest as it was.
    EXPECT_EQ(fingerprint(), plain);

    fs::create_directories(skill / "dist");
    write_text(skill / "dist/out.js", "x");
    const std::string with_dist = fingerprint();
    // dist is not among the skipped folders, so its file changes the digest.
    EXPECT_NE(with_dist, plain);

    // A link enters the digest as its target path text.
    fs::create_symlink(temp.path() / "outside.txt", skill / "data");
    const std::string with_link = fingerprint();
    EXPECT_NE(with_link, with_dist);
    write_text(temp.path() / "outside.txt", "two, changed");
    EXPECT_EQ(fingerprint(), with_link);  // the target's bytes do not count
    fs::remove(skill / "data");
    fs::create_symlink(temp.path() / "elsewhere.txt", skill / "data");  // dangling, other text
    EXPECT_NE(fingerprint(), with_link);

    // The digest of the documented byte stream: entries by relative path, "/" between components.
    const fs::path small = put_skill(temp.path() / "loose", "small", "S");
    write_text(small / "a", "A");
    fs::create_directories(small / "d");
    write_text(small / "d/x", "X");
    fs::create_symlink("t", small / "l");
    auto digest = skill_content_fingerprint(small);
    ASSERT_TRUE(digest) << digest.error();
    // The stream is 33 bytes: SKILL.md, NUL, S, NUL is 11; a, NUL, A, NUL is 4; d/x, NUL, X, NUL
    // is 6; l, NUL, symlink, NUL, t, NUL is 12. Paths sort by bytes, so SKILL.md precedes a, the
    // folder d adds no entry of its own, and a link is written as the word symlink followed by its
    // target.
    const std::string_view stream("SKILL.md\0S\0a\0A\0d/x\0X\0l\0symlink\0t\0", 33);
    EXPECT_EQ(*digest, sha256_hex_of({stream}));
}

TEST_F(Catalog, RefusesUnreadableSkillsWithoutBlocking) {
    // A byte that is not valid UTF-8 in the front matter fails the whole listing with the
    // decoder's message.
    const fs::path broken = put_skill(claude_skills(), "latin", "---\nname: caf\xE9\n---\n");
    auto not_utf8 = list_skills(std::nullopt);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(), "stream did not contain valid UTF-8");
    // Each bad skill is removed after its check so that it does not fail the next listing.
    fs::remove_all(broken);

    // A pipe in the place of SKILL.md would block a reader for good: it is refused.
    fs::create_directories(claude_skills() / "piped");
    ASSERT_EQ(::mkfifo((claude_skills() / "piped/SKILL.md").c_str(), 0600), 0);
    auto piped = list_skills(std::nullopt);
    ASSERT_FALSE(piped);
    // The message names the full path of the refused file.
    EXPECT_EQ(piped.error(), "SKILL.md is not a regular file: " + (claude_skills() / "piped/SKILL.md").string());
    fs::remove_all(claude_skills() / "piped");

    // Dangling links (a skill folder or its SKILL.md) are not skills.
    fs::create_directory_symlink(temp.path() / "gone", claude_skills() / "dangling");
    fs::create_directories(claude_skills() / "half");
    fs::create_symlink(temp.path() / "gone.md", claude_skills() / "half/SKILL.md");
    auto rest = list_skills(std::nullopt);
    ASSERT_TRUE(rest) << rest.error();
    // Both dangling forms are skipped silently: the listing succeeds and is empty.
    EXPECT_TRUE(rest->skills.empty());
}

TEST(SkillFolderNames, RefuseEverythingButOneComponent) {
    // A name must be one component: no empty name, no . or .., no / or \, and no drive prefix such
    // as C: or c:tools.
    for (std::string_view bad : {"", ".", "..", "../x", "a/b", "a\\b", "x/", "C:", "c:tools", "/abs"})
        EXPECT_FALSE(validate_skill_folder_name(bad)) << bad;
    // A colon is allowed past the second character, three dots are a plain name, and spaces and
    // non-ASCII letters pass.
    for (std::string_view good : {"pdf-tools", "My Skill", "a.b", "...", "ab:c", "技能"})
        EXPECT_TRUE(validate_skill_folder_name(good)) << good;
}

}  // namespace
}  // namespace mivora::testing
