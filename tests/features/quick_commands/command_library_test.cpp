// The project command library in real folders: reading, rendering, listing, creating, updating.
#include <gtest/gtest.h>

#include "features/quick_commands/command_library.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::write_text;

// Fixture using a temp folder as the project; dir() is the canonical commands folder under
// .claude, matching the paths the library reports in its messages.
class CommandLibrary : public ::testing::Test {
protected:
    testing::TempDir temp;
    std::string project() const { return temp.path().string(); }
    fs::path dir() const { return fs::canonical(temp.path()) / ".claude" / "commands"; }
    void put(const std::string& name, const std::string& text) {
        fs::create_directories(dir());
        write_text(dir() / name, text);
    }
    // A draft with only a name and a template; all other fields keep their defaults.
    CommandDraft draft(std::string name, std::string tmpl) {
        CommandDraft d;
        d.name = std::move(name);
        d.template_text = std::move(tmpl);
        return d;
    }
};

TEST(CommandLibraryText, FrontMatterReading) {
    struct Case {
        std::string text;
        std::string error;  // empty: parses
        std::string body;
    };
    // Plain text is its own body. With CRLF front matter, the blank lines after it and the
    // trailing newline are dropped from the body. Empty or list front matter, an unclosed block
    // and broken YAML are errors. A leading byte-order mark hides the front matter, so the whole
    // text is body. raw_text is the input in every parsing case.
    for (const auto& c : std::vector<Case>{
             {"npm test\n", "", "npm test\n"},
             {"", "", ""},
             {"---\r\nshell: bash\r\n---\r\n\r\n\r\necho hi\r\n", "", "echo hi"},
             {"---\n---\nbody\n", "命令 frontmatter 必须是对象结构", ""},
             {"---\n- a\n---\nbody\n", "命令 frontmatter 必须是对象结构", ""},
             {"---\nshell: bash\nbody\n", "命令 Markdown 的 frontmatter 未正确闭合", ""},
             {"---\nkey: [unclosed\n---\nx\n", "解析命令 frontmatter 失败: ", ""},
             {"\xEF\xBB\xBF---\nshell: bash\n---\nx", "", "\xEF\xBB\xBF---\nshell: bash\n---\nx"},
         }) {
        auto doc = parse_command_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(doc) << c.text << ": " << doc.error();
            EXPECT_EQ(doc->body, c.body) << c.text;
            EXPECT_EQ(doc->raw_text, c.text);
        } else {
            ASSERT_FALSE(doc) << c.text;
            // Errors are matched by prefix because in the broken-YAML case the parser's own
            // message follows the fixed text.
            EXPECT_TRUE(doc.error().starts_with(c.error)) << doc.error();
        }
    }
}

TEST(CommandLibraryText, KeysAndTheirAlternatives) {
    // Several fields appear twice, in camelCase and snake_case, alongside unrecognised values, to
    // show which form wins and which values are dropped.
    auto doc = parse_command_text(
        "---\nallowed-tools: Read, Bash\nshell: zsh\ncwd: nowhere\ncwdMode: current\ncwdPath: ' a/b '\n"
        "cwd_path: other\nrequiresConfirm: 'no'\nrequires_confirm: false\nname: 42\ntags: [x, 3, ' ']\n---\nbody");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->allowed_tools, (std::vector<std::string>{"Read", "Bash"}));
    EXPECT_FALSE(doc->shell);  // "zsh" is no shell name
    EXPECT_EQ(doc->cwd_mode, CwdMode::Current);
    // cwdPath is trimmed and wins over cwd_path; cwdMode sets the mode while the unknown cwd value
    // is ignored.
    EXPECT_EQ(doc->cwd_path, "a/b");
    EXPECT_EQ(doc->requires_confirm, false);  // the quoted 'no' is a string, not a boolean
    EXPECT_FALSE(doc->name);                  // a number is no name
    // Only non-blank string tags survive: the number 3 and the blank entry are dropped.
    EXPECT_EQ(doc->tags, (std::vector<std::string>{"x"}));
    // A YAML list gives the same tools as the comma-separated form.
    auto list = parse_command_text("---\nallowed-tools:\n  - Read\n  - Bash\n---\nx");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->allowed_tools, doc->allowed_tools);

    auto tags_only = parse_command_text("---\ntags: ci\n---\nx");
    ASSERT_TRUE(tags_only);
    // With only tags set, the info reports the extended format and no test-run support.
    auto info = build_command_info(*tags_only);
    EXPECT_EQ(info.format, "extended");
    EXPECT_FALSE(info.supports_test_run);
}

TEST(CommandLibraryText, SlugAndPreview) {
    // Slugs lowercase ASCII letters and digits, turn other runs into a single hyphen and trim
    // hyphens at both ends. Non-ASCII letters such as Ä are dropped, and when nothing is left the
    // slug falls back to command.
    for (const auto& [name, slug] : std::vector<std::pair<std::string, std::string>>{
             {"Run tests", "run-tests"}, {"Build & Deploy 2!", "build-deploy-2"}, {"运行测试", "command"},
             {"--a--b--", "a-b"}, {"", "command"}, {"Ä1", "1"}})
        EXPECT_EQ(command_file_slug(name), slug) << name;
    // A preview keeps up to 120 characters and adds ... only after a cut.
    const std::string a120(120, 'a');
    EXPECT_EQ(command_preview(a120), a120);
    auto cut = command_preview(a120 + "b");
    EXPECT_EQ(cut, a120 + "...");
    // Runs of whitespace, including a multi-byte space character, collapse to one space, and the
    // ends are trimmed.
    EXPECT_EQ(command_preview("  npm\n\trun\xE3\x80\x80 test  "), "npm run test");
    // 121 two-byte letters: the cut falls on a character, not a byte
    std::string umlauts;
    for (int i = 0; i < 121; ++i) umlauts += "\xC3\xA4";
    // There are 121 characters of two bytes each: the first 120, which is 240 bytes, are kept,
    // then ... is added.
    EXPECT_EQ(command_preview(umlauts), umlauts.substr(0, 240) + "...");
}

TEST(CommandLibraryText, RenderingKeepsTheLayoutAndKeyOrder) {
    CommandDraft d;
    d.name = "Run tests";
    d.template_text = "npm test";
    d.shell = "powershell";
    d.cwd_mode = "custom";
    d.cwd_path = "packages/app";
    d.tags = std::vector<std::string>{"ci"};
    d.requires_confirm = false;
    auto v = validate_command_draft(d);
    ASSERT_TRUE(v) << v.error();
    // nullptr means there is no existing front matter to merge into. Keys come out in a fixed
    // order, and the body follows one blank line and ends with a newline.
    auto text = render_command_markdown(nullptr, *v, {});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "---\nshell: powershell\ncwd: custom\ncwdPath: packages/app\ntags:\n- ci\nrequiresConfirm: false\n"
              "---\n\nnpm test\n");

    // The template's trailing spaces and blank lines are trimmed, and with nothing else set the
    // front matter renders as an empty map.
    auto defaults = validate_command_draft(CommandDraft{"x", {}, "echo  \n\n", {}, {}, {}, {}, {}, {}});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*render_command_markdown(nullptr, *defaults, {}), "---\n{}\n---\n\necho\n");

    // Removing a key moves the last entry into its place; unknown keys, id and name stay.
    auto base = parse_command_text("---\nid: keep\ndescription: old\nshell: bash\nextra: 'a: b'\n---\nx");
    ASSERT_TRUE(base);
    // Removing description moves extra, the last entry, into its slot, giving id, extra, shell;
    // shell is then rewritten as default and extra's value comes out in double quotes.
    auto again = render_command_markdown(&base->front_matter, *defaults, {});
    EXPECT_EQ(*again, "---\nid: keep\nextra: \"a: b\"\nshell: default\n---\n\necho\n");
}

TEST(CommandLibraryText, DraftValidation) {
    struct Case {
        CommandDraft d;
        std::string error;
    };
    // A blank name, a blank template, and custom mode with a blank path are each refused with
    // their own message.
    for (const auto& c : std::vector<Case>{
             {{" ", {}, "x", {}, {}, {}, {}, {}, {}}, "命令名称不能为空"},
             {{"a", {}, " \n", {}, {}, {}, {}, {}, {}}, "命令模板不能为空"},
             {{"a", {}, "x", {}, "custom", " ", {}, {}, {}}, "自定义工作目录不能为空"},
         }) {
        auto v = validate_command_draft(c.d);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), c.error);
    }
    // The name is trimmed. Tags are trimmed, blanks dropped, and duplicates that differ only in
    // case removed, keeping the first (CI over ci). requires_confirm defaults to true.
    auto v = validate_command_draft({"a ", {}, "x", {}, {}, {}, std::vector<std::string>{"CI", " ci", "", "Lint"}, {}, {}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->name, "a");
    EXPECT_EQ(v->tags, (std::vector<std::string>{"CI", "Lint"}));
    EXPECT_TRUE(v->requires_confirm);
}

TEST_F(CommandLibrary, ListingSkipsABrokenFileAndFindingStopsAtIt) {
    // Without a project the listing succeeds and reports no workspace folder.
    EXPECT_EQ(list_commands(std::nullopt)->workspace_dir, std::nullopt);
    auto empty = list_commands(project());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->commands.empty());
    EXPECT_FALSE(fs::exists(dir()));  // listing creates nothing

    put("good.md", "echo good\n");
    put("broken.md", "---\nshell: bash\n");
    put("notes.txt", "ignored");
    // Only lowercase .md files are read, so notes.txt and UPPER.MD never appear.
    put("UPPER.MD", "ignored");
    ::testing::internal::CaptureStderr();
    auto list = list_commands(project());
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(list) << list.error();
    // The broken file is skipped with a warning on stderr, leaving only good.
    ASSERT_EQ(list->commands.size(), 1u);
    EXPECT_EQ(list->commands[0].id, "good");
    EXPECT_EQ(list->commands[0].format, "claude_native");
    // A file without front matter is claude_native, with the default shell and confirmation on.
    EXPECT_EQ(list->commands[0].shell, "default");
    EXPECT_TRUE(list->commands[0].requires_confirm);
    EXPECT_NE(err.find("skip invalid command markdown '"), std::string::npos);

    // Finding an id, even one that is absent, fails on the broken file instead of skipping it.
    auto found = find_project_command(project(), "nothing");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "命令 Markdown 的 frontmatter 未正确闭合");
    // A blank project path is refused before any lookup.
    EXPECT_EQ(find_project_command(std::string("  "), "x").error(), "请先打开项目，再管理项目命令");
}

TEST_F(CommandLibrary, CreateUpdateRenameDelete) {
    // The id is the slug of the name, and the file is named after it.
    auto created = create_command(draft("Run tests", "npm test"), project());
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->id, "run-tests");
    EXPECT_EQ(created->format, "claude_native");
    // Creating the same slug again is refused, and the message gives the full path of the existing
    // file.
    auto twice = create_command(draft("Run tests", "other"), project());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "命令文件 '" + (dir() / "run-tests.md").string() + "' 已存在");

    // Updating a file that uses legacy keys: cwd_path becomes cwdPath in place, shell is reset to
    // default because the draft leaves it unset, and the comma list of tools is rewritten as a
    // YAML list.
    put("legacy.md", "---\ncwd_path: old\nshell: bash\nallowed-tools: Read,Bash\n---\nmake\n");
    auto d = draft("Legacy", "make all");
    d.cwd_path = "new";
    auto updated = update_command("legacy", d, project());
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(file_text(dir() / "legacy.md"),
              "---\ncwdPath: new\nshell: default\nallowed-tools:\n- Read\n- Bash\n---\n\nmake all\n");

    // A new name changes the slug, so the file is renamed and the old one removed.
    auto renamed = update_command("run-tests", draft("Unit tests", "npm test"), project());
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->id, "unit-tests");
    EXPECT_FALSE(fs::exists(dir() / "run-tests.md"));
    // Renaming onto an existing slug fails and leaves the source file in place.
    auto clash = update_command("unit-tests", draft("Legacy", "x"), project());
    ASSERT_FALSE(clash);
    EXPECT_TRUE(fs::exists(dir() / "unit-tests.md"));

    ASSERT_TRUE(delete_command("unit-tests", project()));
    EXPECT_FALSE(fs::exists(dir() / "unit-tests.md"));
    // A second delete finds nothing.
    EXPECT_EQ(delete_command("unit-tests", project()).error(), "未找到指定命令");
    auto detail = get_command_detail("legacy", project());
    ASSERT_TRUE(detail);
    // The detail content is the file text exactly as stored.
    EXPECT_EQ(detail->content, file_text(dir() / "legacy.md"));
}

TEST(CommandPlaceholders, ExpandInOnePassAndStayLiteral) {
    // The values are project path, project name, cwd and home folder. Each is single-quoted, and
    // an embedded quote becomes '\''. A ${homeDir} inside a substituted value is not expanded
    // again, and unknown placeholders stay as written.
    PlaceholderValues v{"/p/${homeDir}", "a;$(x)", "/c/it's", "/home/u"};
    EXPECT_EQ(expand_command_placeholders("cd ${projectPath} && echo ${projectName} ${cwd} ${homeDir} ${other}", v),
              "cd '/p/${homeDir}' && echo 'a;$(x)' '/c/it'\\''s' '/home/u' ${other}");
}

}  // namespace
}  // namespace mivora
