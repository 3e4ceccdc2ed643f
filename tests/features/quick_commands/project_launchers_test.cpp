// Project launchers in real folders: the file's rules and form, the size limit, links out of the
// project, and resolving working folders.
#include <gtest/gtest.h>

#include "features/quick_commands/project_launchers.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::write_text;

// Expected error texts shared by the launcher-level and terminal-level cases below; the range 1–12
// uses an en dash written as a universal character name.
constexpr std::string_view kLauncherRule = "启动组合名称、ID 或终端数量无效（每组 1\u201312 个终端）";
constexpr std::string_view kTerminalRule = "终端名称、项目相对目录或命令无效";

// A launcher with the given id, the name Dev and, by default, one valid terminal.
ProjectLauncher launcher(std::string id, std::vector<LauncherTerminal> terminals = {{"web", "src", "npm run dev"}}) {
    return {std::move(id), "Dev", std::move(terminals)};
}

class Launchers : public ::testing::Test {
protected:
    // Each test gets p/src inside a fresh temp folder.
    void SetUp() override { fs::create_directories(temp.path() / "p" / "src"); }
    std::string project() const { return (temp.path() / "p").string(); }
    // canonical, so expected paths match resolved ones even if the temp folder sits behind a link.
    fs::path root() const { return fs::canonical(temp.path() / "p"); }
    // The launchers file lives in .mivora at the project root.
    fs::path file() const { return root() / ".mivora" / "launchers.json"; }
    testing::TempDir temp;
};

TEST(LauncherRules, DirectoryTable) {
    // A directory must be non-empty and relative, with no drive letter or other colon and no ..
    // segment under either separator. Dots inside names are fine, and the length is capped at 1024
    // characters.
    for (auto [directory, ok] : std::vector<std::pair<std::string, bool>>{
             {"src", true}, {"./src", true}, {"src//app", true}, {".", true}, {"...", true}, {"a..b/c", true},
             {"", false}, {"/src", false}, {"\\src", false}, {"C:/x", false}, {"a:b", false},
             {"src/../x", false}, {"src\\..\\x", false}, {"..", false}, {std::string(1024, 'a'), true},
             {std::string(1025, 'a'), false}}) {
        EXPECT_EQ(is_launcher_directory(directory), ok) << directory.substr(0, 40);
    }
}

TEST(LauncherRules, ValidationTable) {
    auto many = [](std::size_t n) {
        // n copies of a valid terminal with an empty command, used to probe the limit of 1 to 12
        // terminals.
        std::vector<LauncherTerminal> out(n, LauncherTerminal{"t", ".", ""});
        return out;
    };
    std::vector<ProjectLauncher> forty_one;
    for (int i = 0; i < 41; ++i) forty_one.push_back(launcher("l" + std::to_string(i)));
    struct Case {
        LauncherFile file;
        std::string error;
    };
    // The ids a and "a " are accepted together, while a repeated a is refused. The version must be
    // 1, with at most 40 launchers. Names may not be blank, and a command may not contain a NUL
    // byte.
    for (const auto& c : std::vector<Case>{
             {{1, {launcher("a"), launcher("a ")}}, ""},
             {{2, {}}, "启动组合版本无效或数量超过 40"},
             {{1, forty_one}, "启动组合版本无效或数量超过 40"},
             {{1, {launcher("a"), launcher("a")}}, std::string(kLauncherRule)},
             {{1, {launcher("a", many(0))}}, std::string(kLauncherRule)},
             {{1, {launcher("a", many(12))}}, ""},
             {{1, {launcher("a", many(13))}}, std::string(kLauncherRule)},
             {{1, {{"a", " ", many(1)}}}, std::string(kLauncherRule)},
             {{1, {launcher("a", {{"t", "src", std::string("a\0b", 3)}})}}, std::string(kTerminalRule)},
             {{1, {launcher("a", {{" ", "src", ""}})}}, std::string(kTerminalRule)},
             {{1, {launcher("a", {{"t", "../x", ""}})}}, std::string(kTerminalRule)},
         }) {
        auto valid = validate_launcher_file(c.file);
        // An empty string stands for success, so one comparison covers both outcomes.
        EXPECT_EQ(valid ? "" : valid.error(), c.error) << c.file.launchers.size();
    }
}

TEST_F(Launchers, MissingFileLoadsEmptyAndSaveWritesThePrettyForm) {
    // A project without the file loads as version 1 with no launchers.
    auto empty = load_project_launchers(project());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->version, 1u);
    EXPECT_TRUE(empty->launchers.empty());

    ASSERT_TRUE(save_project_launchers(project(), {1, {launcher("dev")}}));
    // Saved as JSON indented by two spaces, ending with a newline, with keys in the order shown.
    EXPECT_EQ(file_text(file()),
              "{\n  \"version\": 1,\n  \"launchers\": [\n    {\n      \"id\": \"dev\",\n      \"name\": \"Dev\",\n"
              "      \"terminals\": [\n        {\n          \"title\": \"web\",\n          \"directory\": \"src\",\n"
              "          \"command\": \"npm run dev\"\n        }\n      ]\n    }\n  ]\n}\n");
    auto loaded = load_project_launchers(project());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->launchers.size(), 1u);
    EXPECT_EQ(loaded->launchers[0].terminals[0].command, "npm run dev");
    // Only the file is left in .mivora, so saving leaves no extra file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

    // A refused save leaves the file as it was.
    auto before = file_text(file());
    // Version 2 fails validation, and the file on disk is unchanged.
    EXPECT_FALSE(save_project_launchers(project(), {2, {}}));
    EXPECT_EQ(file_text(file()), before);
}

TEST_F(Launchers, UnreadableFiles) {
    fs::create_directories(file().parent_path());
    const std::string head = R"({"version":1,"launchers":[]})";
    struct Case {
        std::string text;
        std::string error;  // empty: loads; otherwise a prefix, "*" for any reader text
    };
    // Exactly 1 MiB loads, and one byte more is refused for size. A leading byte-order mark, an
    // unknown key at any level and a missing launchers array are refused by the reader. A version
    // other than 1 fails the validation rule.
    for (const auto& c : std::vector<Case>{
             {head + std::string(1024 * 1024 - head.size(), ' '), ""},
             {head + std::string(1024 * 1024 - head.size() + 1, ' '), "启动组合配置超过 1 MiB"},
             {"\xEF\xBB\xBF" + head, "*"},
             {R"({"version":1,"launchers":[],"x":1})", "*"},
             {R"({"version":1})", "*"},
             {R"({"version":1,"launchers":[{"id":"a","name":"n","terminals":[{"title":"t","directory":".","command":"","x":1}]}]})", "*"},
             {R"({"version":2,"launchers":[]})", "启动组合版本无效或数量超过 40"},
         }) {
        write_text(file(), c.text);
        auto loaded = load_project_launchers(project());
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << loaded.error();
        } else {
            ASSERT_FALSE(loaded) << c.text.substr(0, 60);
            // An error of * accepts any non-empty message, because reader texts are not fixed.
            if (c.error != "*") EXPECT_EQ(loaded.error(), c.error);
            else EXPECT_FALSE(loaded.error().empty());
        }
    }
}

TEST_F(Launchers, ConfigFolderLinkOutOfTheProject) {
    fs::create_directories(temp.path() / "outside");
    // .mivora is a link to a folder outside the project, so both load and save are refused.
    fs::create_directory_symlink(temp.path() / "outside", root() / ".mivora");
    for (const auto& error : {load_project_launchers(project()).error(),
                              save_project_launchers(project(), {1, {}}).error()})
        EXPECT_EQ(error, ".mivora 配置路径必须位于项目内");
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(temp.path() / "outside"));
    // Preparing does not read the file.
    EXPECT_TRUE(prepare_project_launcher(project(), launcher("a")));
}

TEST_F(Launchers, PrepareResolvesEveryFolderInsideTheProject) {
    fs::create_directories(root() / "src" / "app");
    fs::create_directories(temp.path() / "outside");
    fs::create_directory_symlink(temp.path() / "outside", root() / "out");
    write_text(root() / "notes.txt", "x");

    // The backslash and forward-slash forms resolve to the same canonical folder, and . resolves
    // to the root.
    auto prepared = prepare_project_launcher(
        project(), launcher("a", {{"one", "src\\app", "make"}, {"two", "src/app", ""}, {"three", ".", "ls"}}));
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->size(), 3u);
    EXPECT_EQ(prepared->at(0).directory, (root() / "src" / "app").string());
    EXPECT_EQ(prepared->at(1).directory, prepared->at(0).directory);
    EXPECT_EQ(prepared->at(2).directory, root().string());
    EXPECT_EQ(prepared->at(0).command, "make");

    // A link leading outside and a regular file both fail as not being a folder in the project; a
    // missing folder fails with the terminal title as prefix followed by further detail.
    for (auto [directory, error] : std::vector<std::pair<std::string, std::string>>{
             {"out", "t: 工作目录必须是项目内的目录"},
             {"notes.txt", "t: 工作目录必须是项目内的目录"},
             {"missing", "t: "},
         }) {
        auto failed = prepare_project_launcher(project(), launcher("a", {{"t", directory, ""}}));
        ASSERT_FALSE(failed) << directory;
        EXPECT_TRUE(failed.error().starts_with(error)) << failed.error();
        if (directory == "missing") {
            EXPECT_GT(failed.error().size(), error.size());
        }
    }
}

}  // namespace
}  // namespace mivora
