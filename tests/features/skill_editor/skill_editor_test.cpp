// The skill editor on real folders: the front matter rules, loading one skill, and the optimistic
// save (another program's edit, a moved link, a save through a linked folder, a read-only file).
#include "features/skill_editor/skill_editor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/task_runtime.hpp"
#include "features/skill_editor/skill_editor_commands.hpp"
#include "features/skills/skill_fixture.hpp"
#include "support/invocation.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

// One call through the editor's rows, answered as the bridge would see it.
Result<json> invoke_command(const std::string& command, json args) {
    // A fresh table holds only the rows that register_skill_editor_commands adds, so dispatch can
    // reach nothing else.
    ipc::CommandTable table;
    register_skill_editor_commands(table);
    AnswerProbe probe;
    auto inv = make_invocation(nullptr, command, std::move(args), probe);
    // A false return from dispatch is reported with the command name, but the call still goes on
    // to wait on the probe.
    EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared())) << command;
    // The answer may be produced on TaskRuntime::shared() rather than inline, so this blocks for
    // up to 60 seconds until the probe records it.
    const RecordedAnswer answer = probe.wait(std::chrono::seconds(60));
    json body = json::parse(answer.body);
    // A failed answer whose body is a JSON string becomes that plain message; any other body
    // becomes its dump. This lets tests compare exact texts such as the invalid-args messages.
    if (!answer.ok) return fail(body.is_string() ? body.get<std::string>() : body.dump());
    return body;
}

// Each case gives the text, the folder it sits in and the exact issue codes in order; an empty
// list means valid.
TEST(SkillValidation, ChecksTheFrontMatterRules) {
    struct Case {
        std::string content;
        std::string folder;
        std::vector<std::string> issues;
    };
    // A valid description line is shared so that the name cases test only the name rules.
    const std::string ok_description = "description: Reads PDFs.\n";
    // An empty block and a top-level YAML list both count as malformed. A leading byte-order mark
    // with CRLF line ends still parses. Uppercase, a leading hyphen or a doubled hyphen make a
    // name invalid, and so does the number 12. A name of 64 characters passes and 65 fails. A
    // blank or absent description is invalid. In the last pair, 1024 × 2 = 2048 bytes pass, so the
    // limit counts characters, not bytes.
    const std::vector<Case> cases = {
        {"# no front matter\n", "pdf", {"missingFrontmatter"}},
        {"---\n---\nbody\n", "pdf", {"malformedYaml"}},
        {"---\nname: [oops\n---\n", "pdf", {"malformedYaml"}},
        {"---\n- a list\n---\n", "pdf", {"malformedYaml"}},
        {"---\nname: pdf\n" + ok_description + "---\n", "pdf", {}},
        {"\xEF\xBB\xBF---\r\nname: pdf\r\n" "description: Reads PDFs.\r\n---\r\n", "pdf", {}},
        {"---\nname: PDF-Tools\n" + ok_description + "---\n", "PDF-Tools", {"invalidName"}},
        {"---\nname: pdf-tools\n" + ok_description + "---\n", "pdf_tools", {"nameMismatch"}},
        {"---\nname: -pdf\n" + ok_description + "---\n", "-pdf", {"invalidName"}},
        {"---\nname: pdf--x\n" + ok_description + "---\n", "pdf--x", {"invalidName"}},
        {"---\nname: " + std::string(64, 'a') + "\n" + ok_description + "---\n", std::string(64, 'a'), {}},
        {"---\nname: " + std::string(65, 'a') + "\n" + ok_description + "---\n", std::string(65, 'a'), {"invalidName"}},
        {"---\nname: 12\n" + ok_description + "---\n", "12", {"invalidName"}},
        {"---\nname: pdf\ndescription: '   '\n---\n", "pdf", {"invalidDescription"}},
        {"---\nname: pdf\n---\n", "pdf", {"invalidDescription"}},
        {"---\nname: Bad\ndescription: ''\n---\n", "Bad", {"invalidName", "invalidDescription"}},
        // 1024 characters (two bytes each) pass, 1025 do not.
        {"---\nname: pdf\ndescription: " + [] { std::string s; for (int i = 0; i < 1024; ++i) s += "é"; return s; }() + "\n---\n", "pdf", {}},
        {"---\nname: pdf\ndescription: " + [] { std::string s; for (int i = 0; i < 1025; ++i) s += "é"; return s; }() + "\n---\n", "pdf", {"invalidDescription"}},
    };
    // The whole vector is compared, so the order of issues (name before description) and any
    // duplicates matter.
    for (const auto& c : cases) EXPECT_EQ(validate_skill_content(c.content, c.folder).issues, c.issues) << c.content;
    // A folder that differs from the name would give nameMismatch, yet the parsed name and
    // description are still returned.
    const auto read = validate_skill_content("---\nname: pdf\ndescription: Reads PDFs.\n---\n", "other");
    EXPECT_EQ(read.name, "pdf");
    EXPECT_EQ(read.description, "Reads PDFs.");
}

class SkillEditing : public SkillFolders {
protected:
    // Every test starts from a Claude user skill "pdf" whose SKILL.md is skill_md("pdf"); folder
    // keeps its directory.
    SkillEditing() { folder = put_skill(claude_skills(), "pdf", skill_md("pdf")); }

    // The expected content and resolved path come from an earlier load, so the save refuses when
    // the file's text or real location has changed since. Passing an older SkillDetail acts as a
    // stale editor.
    SkillSaveRequest request(const std::string& content, const SkillDetail& loaded) const {
        return SkillSaveRequest{.agent = AgentKind::Claude,
                                .scope = SkillScope::User,
                                .folder_name = "pdf",
                                .enabled = true,
                                .project_path = std::nullopt,
                                .content = content,
                                .expected_content = loaded.content,
                                .expected_resolved_path = loaded.skill.resolved_file_path};
    }
    // Uses the same agent, scope, name, enabled flag and empty project path as request(), so load
    // and save address one file.
    Result<SkillDetail> load() const { return get_skill_detail(AgentKind::Claude, SkillScope::User, "pdf", true, std::nullopt); }

    // Nothing but SKILL.md (and what the test put there) in a folder: no temporary file left over.
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        // Sorting makes the comparison independent of directory iteration order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
};

TEST_F(SkillEditing, SavesAndRefusesChangedFiles) {
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->content, skill_md("pdf"));

    const std::string edited = skill_md("pdf", "Reads and writes PDFs.");
    // The disk still holds loaded->content, so the content check passes and edited is written.
    auto saved = save_skill_content(request(edited, *loaded));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->content, edited);
    EXPECT_EQ(saved->skill.description, "Reads and writes PDFs.");
    EXPECT_EQ(file_text(folder / "SKILL.md"), edited);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"SKILL.md"});

    // The editor still holds the first text: another program's edit shows.
    auto stale = save_skill_content(request(skill_md("pdf", "Mine."), *loaded));
    // loaded still carries the original text while the disk holds edited, so the save is refused
    // as skill_content_changed and the file is left alone.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "skill_content_changed");
    EXPECT_EQ(file_text(folder / "SKILL.md"), edited);

    // The baseline here is *saved, so the content check would pass. The refusal comes from
    // validation (uppercase name, no description), and nothing is written.
    auto invalid = save_skill_content(request("---\nname: PDF\n---\n", *saved));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "skill_validation_failed");
    EXPECT_EQ(file_text(folder / "SKILL.md"), edited);

    fs::remove(folder / "SKILL.md");
    // With SKILL.md gone, the expected resolved path no longer leads to a file. The save reports
    // skill_path_changed and does not recreate the file.
    auto gone = save_skill_content(request(skill_md("pdf", "Again."), *saved));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "skill_path_changed");
    EXPECT_FALSE(fs::exists(folder / "SKILL.md"));
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(SkillEditing, SavesThroughALinkedFolderAndKeepsTheFileMode) {
    // The skill folder of Codex is a link to a real folder elsewhere.
    const fs::path real = put_skill(temp.path() / "store", "tool", skill_md("tool"));
    ::chmod((real / "SKILL.md").c_str(), 0444);
    fs::create_directories(agents_skills());
    fs::create_directory_symlink(real, agents_skills() / "tool");
    // Codex user skills are read from agents_skills(). Loading through the link marks
    // entry_is_link and resolves the path to the real folder.
    auto loaded = get_skill_detail(AgentKind::Codex, SkillScope::User, "tool", true, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->skill.entry_is_link);
    // canonical is compared because the resolved path is fully resolved, including any links in
    // the temporary directory itself.
    EXPECT_EQ(loaded->skill.resolved_file_path, (fs::canonical(real) / "SKILL.md").string());

    SkillSaveRequest save{.agent = AgentKind::Codex, .scope = SkillScope::User, .folder_name = "tool",
                          .enabled = true, .content = skill_md("tool", "Changed."),
                          .expected_content = loaded->content,
                          .expected_resolved_path = loaded->skill.resolved_file_path};
    auto saved = save_skill_content(save);
    ASSERT_TRUE(saved) << saved.error();
    // The link itself survives, and the new text lands in the real folder's file.
    EXPECT_TRUE(fs::is_symlink(agents_skills() / "tool"));
    EXPECT_EQ(file_text(real / "SKILL.md"), skill_md("tool", "Changed."));
    struct stat st{};
    ASSERT_EQ(::stat((real / "SKILL.md").c_str(), &st), 0);
    // Masking with 07777 keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(names_in(real), std::vector<std::string>{"SKILL.md"});

    // The link now leads to another copy with the same text: the path changed, nothing is written.
    const fs::path other = put_skill(temp.path() / "store2", "tool", file_text(real / "SKILL.md"));
    fs::remove(agents_skills() / "tool");
    fs::create_directory_symlink(other, agents_skills() / "tool");
    // The expected content matches the other copy exactly, so only the resolved path differs. The
    // refusal shows the path check stands on its own.
    save.expected_content = saved->content;
    save.content = skill_md("tool", "Third.");
    auto moved = save_skill_content(save);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "skill_path_changed");
    // Neither copy is touched by the refused save.
    EXPECT_EQ(file_text(other / "SKILL.md"), skill_md("tool", "Changed."));
    EXPECT_EQ(file_text(real / "SKILL.md"), skill_md("tool", "Changed."));
}

TEST_F(SkillEditing, DetailRefusesBadAddressesAndSpecialFiles) {
    auto missing = get_skill_detail(AgentKind::Claude, SkillScope::User, "nope", true, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Skill 'nope' does not exist");
    // A name containing ".." and a separator is refused outright rather than followed.
    auto escaping = get_skill_detail(AgentKind::Claude, SkillScope::User, "../skills/pdf", true, std::nullopt);
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error(), "Invalid skill directory name");
    // Workspace scope with no project path has no skill directory to look in.
    auto no_project = get_skill_detail(AgentKind::Claude, SkillScope::Workspace, "pdf", true, std::nullopt);
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error(), "No skill directory is available for the current scope");

    fs::create_directories(claude_skills() / "piped");
    // A FIFO stands in for SKILL.md. Opening one for reading would block until a writer appeared,
    // so the detail must refuse it by file type.
    ASSERT_EQ(::mkfifo((claude_skills() / "piped/SKILL.md").c_str(), 0600), 0);
    auto piped = get_skill_detail(AgentKind::Claude, SkillScope::User, "piped", true, std::nullopt);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "SKILL.md is not a regular file: " + (claude_skills() / "piped/SKILL.md").string());
}

TEST_F(SkillEditing, TheCommandsReadTheirRecordsByKey) {
    auto loaded = load();
    ASSERT_TRUE(loaded);
    // The command layer reads camelCase keys from a single "request" object.
    json request = {{"agent", "claude"}, {"scope", "user"}, {"folderName", "pdf"}, {"enabled", true},
                    {"content", skill_md("pdf", "Via the table.")}, {"expectedContent", loaded->content},
                    {"expectedResolvedPath", loaded->skill.resolved_file_path}};
    auto saved = invoke_command("save_skill_content", {{"request", request}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["content"], skill_md("pdf", "Via the table."));
    // The id joins agent, scope and folder name with colons.
    EXPECT_EQ((*saved)["skill"]["id"], "claude:user:pdf");

    // The args decoder names both the argument and the absent field in its message.
    request.erase("expectedContent");
    auto missing = invoke_command("save_skill_content", {{"request", request}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `request` for command `save_skill_content`: missing field `expectedContent`");
    // Agent values are matched case-sensitively, so "Claude" is an unknown variant.
    auto wrong_agent = invoke_command("get_skill_detail", {{"agent", "Claude"}, {"scope", "user"},
                                                           {"folderName", "pdf"}, {"enabled", true}});
    ASSERT_FALSE(wrong_agent);
    EXPECT_TRUE(wrong_agent.error().starts_with("invalid args `agent` for command `get_skill_detail`: unknown variant"))
        << wrong_agent.error();
}

}  // namespace
}  // namespace mivora::testing
