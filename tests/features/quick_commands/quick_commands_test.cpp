// Quick commands in real project folders and a real settings database: the file's rules and form,
// the move of legacy global entries, edits, moves, the catalog and the usage map.
#include <gtest/gtest.h>

#include <unistd.h>

#include "database/database.hpp"
#include "app/brand_migration.hpp"
#include "database/settings_access.hpp"
#include "features/quick_commands/project_config_files.hpp"
#include "features/quick_commands/quick_commands.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::write_text;

// Builds the smallest valid command: fixed label "L" and action "terminal-command". Each table row
// changes one field of it, so each row exercises one rule.
CommandDefinition def(std::string id, std::string command = "echo hi") {
    return {.id = std::move(id), .label = "L", .action = "terminal-command", .command = std::move(command)};
}

// Joins `unit` n times. The tables use it to probe length limits with multi-byte text: repeat("中",
// 80) is 80 characters but 240 bytes of UTF-8.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Builds an entry in the old global-list form, whose scope object of type "repository" binds it to
// a project path. The label and the "make <id>" command carry the id, so moved entries can be told
// apart.
json legacy(std::string id, std::string project) {
    return json{{"id", id},
                {"label", "Legacy " + id},
                {"action", "terminal-command"},
                {"command", "make " + id},
                {"scope", {{"type", "repository"}, {"repositoryId", project}}}};
}

// Each test gets a fresh temporary folder with an empty project folder "p" and a settings database
// stored beside it under "data". The project folder therefore only ever holds what the code under
// test writes.
class QuickCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp.path() / "p");
        auto opened = open_database(temp.path() / "data");
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
    }
    std::string project() const { return (temp.path() / "p").string(); }
    // fs::canonical throws if "p" does not exist, so this works only after SetUp. It also resolves
    // any links in the temporary path.
    fs::path file() const { return fs::canonical(temp.path() / "p") / ".mivora" / "quick-commands.json"; }
    // Replaces the whole legacy global list. An ASSERT inside a void helper ends only the helper,
    // not the calling test.
    void set_global(const json& values) {
        auto conn = db->lock();
        ASSERT_TRUE(write_json_setting(conn.get(), kGlobalQuickCommandsKey, values));
    }
    // The stored list; its objects' members come back sorted, so compare with sorted_json.
    json global() {
        auto conn = db->lock();
        auto value = read_json_setting(conn.get(), kGlobalQuickCommandsKey);
        EXPECT_TRUE(value);
        // read_json_setting can fail or find no value. Both cases come back as JSON null, so a
        // comparison fails instead of dereferencing an empty value.
        return value && *value ? **value : json(nullptr);
    }
    std::vector<std::string> ids(const std::vector<CommandDefinition>& list) {
        std::vector<std::string> out;
        for (const auto& d : list) out.push_back(d.id);
        return out;
    }
    // The failure message says "missing" when the read succeeded but found no file. In that case
    // an empty list is returned, so the caller's comparison reports the difference.
    std::vector<std::string> file_ids() {
        auto read = read_project_command_file(file());
        EXPECT_TRUE(read && *read) << (read ? "missing" : read.error());
        return read && *read ? ids(**read) : std::vector<std::string>{};
    }

    testing::TempDir temp;
    std::shared_ptr<Database> db;
};

// Each row pairs a list with the error validate_command_definitions must give; an empty error
// means the list must validate.
TEST(QuickCommandRules, ValidationTable) {
    struct Case {
        std::vector<CommandDefinition> list;
        std::string error;  // empty: valid
    };
    // Applies one change to def("x") and wraps the result in a one-element list.
    auto with = [](auto change) {
        auto d = def("x");
        change(d);
        return std::vector{d};
    };
    std::vector<CommandDefinition> forty, forty_one;
    // Ids c0..c39 go to `forty` and c40 goes to `forty_one`. Prepending `forty` then makes
    // `forty_one` hold 41 distinct ids, so only the count rule can fire, not the duplicate rule.
    for (int i = 0; i < 41; ++i) (i < 40 ? forty : forty_one).push_back(def("c" + std::to_string(i)));
    forty_one.insert(forty_one.begin(), forty.begin(), forty.end());
    for (const auto& c : std::vector<Case>{
             {forty, ""},
             {forty_one, "快捷命令数量不能超过 40 条"},
             {{def("a"), def("a ")}, ""},
             {{def("a"), def("a")}, "快捷命令 ID 为空、过长或重复"},
             {{def("   ")}, "快捷命令 ID 为空、过长或重复"},
             {{def(repeat("中", 80))}, ""},
             {{def(repeat("中", 81))}, "快捷命令 ID 为空、过长或重复"},
             {with([](auto& d) { d.label = repeat("é", 80); }), ""},
             {with([](auto& d) { d.label = repeat("é", 81); }), "快捷命令名称或正文过长"},
             {with([](auto& d) { d.command = repeat("x", 4001); }), "快捷命令名称或正文过长"},
             {with([](auto& d) { d.action = "script"; }), "快捷命令类型无效"},
             {with([](auto& d) { d.agent_id = "Claude"; }), "快捷命令绑定的智能体类型无效"},
             {with([](auto& d) { d.agent_id = "pi"; }), ""},
         }) {
        // In the table, "a" and "a " are different ids, while an id of spaces only counts as
        // blank. The agent id "pi" is accepted and "Claude" is refused.
        auto valid = validate_command_definitions(c.list);
        // Valid rows print the first id and error rows print the last; for the 41-entry row that
        // is c40, the entry over the cap.
        if (c.error.empty()) EXPECT_TRUE(valid) << c.list.front().id << ": " << valid.error();
        else EXPECT_EQ(valid ? "" : valid.error(), c.error) << c.list.back().id;
    }
}

TEST_F(QuickCommands, FileFormAndReadingRules) {
    auto d = def("build", "make \"all\"");
    // With no agent id, the written form leaves out agentId entirely but still writes
    // "appendEnter": true. It uses two-space indentation, escaped quotes and a trailing newline.
    d.agent_id = std::nullopt;
    ASSERT_TRUE(write_project_command_file(file(), {d}));
    EXPECT_EQ(file_text(file()),
              "{\n  \"version\": 1,\n  \"commands\": [\n    {\n      \"id\": \"build\",\n      \"label\": \"L\",\n"
              "      \"action\": \"terminal-command\",\n      \"command\": \"make \\\"all\\\"\",\n"
              "      \"appendEnter\": true\n    }\n  ]\n}\n");
    // An empty list still writes the version and an empty commands array rather than removing the
    // file.
    ASSERT_TRUE(write_project_command_file(file(), {}));
    EXPECT_EQ(file_text(file()), "{\n  \"version\": 1,\n  \"commands\": []\n}\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // A read-side entry with an empty label, an empty command, a null agentId and no appendEnter
    // member; the valid row checks that appendEnter then defaults to true.
    const std::string entry = R"({"id":"a","label":"","action":"agent-prompt","command":"","agentId":null})";
    // Rows: two leading byte-order marks still read. Version 2 is refused. An unknown member, a
    // repeated key, a missing commands array and trailing text each give the format-error prefix.
    // Two entries with the same id fail the same id rule as validation.
    for (const auto& c : std::vector<Case>{
             {"\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":1,\"commands\":[" + entry + "]}", ""},
             {"{\"version\":2,\"commands\":[]}", "不支持此快捷命令配置版本"},
             {R"({"version":1,"commands":[{"id":"a","label":"","action":"agent-prompt","command":"","icon":"x"}]})",
              "快捷命令配置格式错误: "},
             {R"({"version":1,"commands":[],"extra":1})", "快捷命令配置格式错误: "},
             {R"({"version":1,"version":1,"commands":[]})", "快捷命令配置格式错误: "},
             {R"({"version":1})", "快捷命令配置格式错误: "},
             {R"({"version":1,"commands":[]} x)", "快捷命令配置格式错误: "},
             {"{\"version\":1,\"commands\":[" + entry + "," + entry + "]}", "快捷命令 ID 为空、过长或重复"},
         }) {
        write_text(file(), c.text);
        auto read = read_project_command_file(file());
        if (c.error.empty()) {
            ASSERT_TRUE(read && *read) << c.text << ": " << (read ? "none" : read.error());
            ASSERT_EQ((*read)->size(), 1u);
            EXPECT_TRUE((*read)->front().append_enter);  // absent means true
            EXPECT_FALSE((*read)->front().agent_id);
        } else {
            ASSERT_FALSE(read) << c.text;
            // The check is a prefix match because format errors append the parser's own detail
            // after the fixed text.
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
        }
    }
}

// The file limit is inclusive: a file of exactly kQuickCommandFileLimit bytes reads, and one byte
// more is refused with the size error.
TEST_F(QuickCommands, SizeLimitIsOneMebibyte) {
    fs::create_directories(file().parent_path());
    const std::string head = "{\"version\":1,\"commands\":[]}";
    // The JSON plus trailing spaces, which are legal JSON whitespace, makes the file exactly the
    // limit long.
    write_text(file(), head + std::string(kQuickCommandFileLimit - head.size(), ' '));
    auto exact = read_project_command_file(file());
    EXPECT_TRUE(exact && *exact) << (exact ? "" : exact.error());
    write_text(file(), head + std::string(kQuickCommandFileLimit - head.size() + 1, ' '));
    auto over = read_project_command_file(file());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "快捷命令配置文件过大");
}

TEST_F(QuickCommands, LegacyEntriesMoveOnceAndOthersStay) {
    // Entries that must survive untouched: a global-scope entry, a bare number and an entry with
    // no scope. They are interleaved with legacy entries for the project, one of them spelled with
    // a trailing slash, and one legacy entry for another path.
    const json untouched = json::array({json{{"id", "g"}, {"scope", {{"type", "global"}}}}, 7, json{{"id", "n"}}});
    json values = json::array({legacy("one", project()), untouched[0], legacy("two", project() + "/"), untouched[1],
                               legacy("three", project()), untouched[2], legacy("other", "/elsewhere")});
    set_global(values);
    // The load moves the three matching entries into the project file in list order. It returns
    // them scoped to project() without the trailing slash, and rewrites the global list with the
    // rest in their old order.
    auto loaded = load_quick_commands(*db, project());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 3u);
    EXPECT_EQ(loaded->at(1).definition.id, "two");
    EXPECT_EQ(loaded->at(1).scope.repository_id, project());
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(global(), sorted_json(json::array({untouched[0], untouched[1], untouched[2], legacy("other", "/elsewhere")})));

    // Nothing is left to move: the file and the list stay as they are.
    auto before = fs::last_write_time(file());
    auto again = load_quick_commands(*db, project());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 3u);
    // The unchanged modification time shows that the second load did not rewrite the file.
    EXPECT_EQ(fs::last_write_time(file()), before);
    EXPECT_EQ(global().size(), 4u);

    // Blank or absent paths give nothing and touch nothing.
    for (const auto& blank : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
        auto none = load_quick_commands(*db, blank);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
}

// The file already holds "shared" and "mine". The global list holds a legacy "shared", a legacy
// "new" and a bare 1.
TEST_F(QuickCommands, CommittedFileMergesLegacyByIdAndTheFileWins) {
    auto kept = def("shared", "from the file");
    ASSERT_TRUE(write_project_command_file(file(), {kept, def("mine")}));
    set_global(json::array({legacy("shared", project()), legacy("new", project()), 1}));
    auto loaded = load_project_quick_commands(*db, project());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->unmigrated);
    // File entries keep their order and new legacy ids are appended after them. On a shared id the
    // file's copy wins, and the legacy duplicate is still removed from the global list.
    EXPECT_EQ(ids(loaded->commands), (std::vector<std::string>{"shared", "mine", "new"}));
    EXPECT_EQ(loaded->commands.front().command, "from the file");
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"shared", "mine", "new"}));
    EXPECT_EQ(global(), json::array({1}));
}

TEST_F(QuickCommands, LegacyEntriesBreakingARuleStayGlobalAndAreReported) {
    json values = json::array();
    // This builds 41 legacy entries, then a repeated c0 and an entry whose numeric id cannot be
    // read: 43 in all, at indexes 0 to 42.
    for (int i = 0; i < 41; ++i) values.push_back(legacy("c" + std::to_string(i), project()));
    values.push_back(legacy("c0", project()));                        // a repeated id
    values.push_back(json{{"id", 5}, {"scope", values[0]["scope"]}});  // does not read
    set_global(values);
    auto loaded = load_project_quick_commands(*db, project());
    ASSERT_TRUE(loaded) << loaded.error();
    // c0..c39 move. c40 (over the 40-entry cap), the repeated c0 and the unreadable entry stay
    // behind, which is why the message counts 3.
    EXPECT_EQ(loaded->commands.size(), 40u);
    ASSERT_TRUE(loaded->unmigrated);
    EXPECT_TRUE(loaded->unmigrated->starts_with("3 条旧项目快捷命令未迁移")) << *loaded->unmigrated;
    EXPECT_EQ(file_ids().size(), 40u);
    EXPECT_EQ(global(), sorted_json(json::array({values[40], values[41], values[42]})));

    // The catalog names the project with what was left behind.
    auto catalog = load_quick_command_catalog(*db, {project()});
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->commands.size(), 40u);
    ASSERT_EQ(catalog->errors.size(), 1u);
    EXPECT_EQ(catalog->errors[0].project_path, project());
    // The project stays usable: a save still goes through.
    auto replaced = QuickCommand{def("c1", "changed"), {project()}};
    ASSERT_TRUE(save_quick_command(*db, replaced, std::nullopt, {}));
    EXPECT_EQ(file_ids().size(), 40u);
}

TEST_F(QuickCommands, AFormerConfigFolderIsCopiedOnce) {
    // The migration hook is set through a free function, so it is cleared right after the load and
    // before any ASSERT can return early and leave it set for later tests.
    set_project_config_migration(migrate_legacy_project_config);
    const auto former = fs::canonical(temp.path() / "p") / ".bravelin";
    fs::create_directories(former);
    write_text(former / "quick-commands.json", R"({"version":1,"commands":[{"id":"old","label":"L","action":"terminal-command","command":"ls"}]})");
    auto loaded = load_quick_commands(*db, project());
    set_project_config_migration({});
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front().definition.id, "old");
    EXPECT_TRUE(fs::exists(file()));
    // The former file still exists: it was copied, not moved.
    EXPECT_TRUE(fs::exists(former / "quick-commands.json"));
}

TEST_F(QuickCommands, ConfigFolderLinks) {
    fs::create_directories(temp.path() / "outside");
    // .mivora is made a link to a folder outside the project; the load refuses it.
    fs::create_directory_symlink(temp.path() / "outside", temp.path() / "p" / ".mivora");
    auto out = load_quick_commands(*db, project());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ".mivora 配置路径必须位于项目目录内");
    fs::remove_all(temp.path() / "outside");
    // Once the link's target is gone, the dangling link gives a different error. The next check
    // shows the load did not recreate the target.
    auto dangling = load_quick_commands(*db, project());
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error(), ".mivora 配置路径包含无效链接");
    EXPECT_FALSE(fs::exists(temp.path() / "outside"));

    auto not_dir = load_quick_commands(*db, (temp.path() / "missing").string());
    ASSERT_FALSE(not_dir);
    // A missing project folder gives a fixed prefix followed by the system's detail.
    EXPECT_TRUE(not_dir.error().starts_with("无法打开项目目录: ")) << not_dir.error();
}

TEST_F(QuickCommands, SaveEditsInPlaceAndMovesBetweenProjects) {
    fs::create_directories(temp.path() / "q");
    const auto other = (temp.path() / "q").string();
    int events = 0;
    // Counts change callbacks. The save at 273 gives 1, the refused move gives none, and the
    // successful move gives 2, so a move fires one event and not one per project.
    auto count = [&] { ++events; };
    ASSERT_TRUE(write_project_command_file(file(), {def("a"), def("b"), def("c")}));

    // Another spelling of the same folder is an edit, not a move.
    ASSERT_TRUE(save_quick_command(*db, {def("b", "edited"), {project()}}, QuickCommandScope{project() + "//"}, count));
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ((*read_project_command_file(file()))->at(1).command, "edited");

    // A move into a project that holds the id changes neither list.
    const auto other_file = fs::canonical(other) / ".mivora" / "quick-commands.json";
    ASSERT_TRUE(write_project_command_file(other_file, {def("c")}));
    // Moving "c" into a project that already holds "c" fails before either file changes.
    auto clash = save_quick_command(*db, {def("c"), {other}}, QuickCommandScope{project()}, count);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "目标项目已存在相同 ID 的快捷命令");
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"a", "b", "c"}));

    ASSERT_TRUE(save_quick_command(*db, {def("a"), {other}}, QuickCommandScope{project()}, count));
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"b", "c"}));
    // The moved command is appended after the target's existing entries.
    EXPECT_EQ(ids(**read_project_command_file(other_file)), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(events, 2);

    // An empty id is refused before any write, so no event fires.
    auto invalid = save_quick_command(*db, {def(""), {project()}}, std::nullopt, count);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(events, 2);
}

// Removing an id that is not there still writes an empty-list file and fires the callback once.
TEST_F(QuickCommands, RemoveWritesTheFileEvenWhenNothingMatches) {
    int events = 0;
    ASSERT_TRUE(remove_quick_command(*db, "nothing", {project()}, [&] { ++events; }));
    EXPECT_EQ(file_text(file()), "{\n  \"version\": 1,\n  \"commands\": []\n}\n");
    EXPECT_EQ(events, 1);
}

TEST_F(QuickCommands, CatalogListsEachProjectOnceAndReportsMissingFolders) {
    ASSERT_TRUE(write_project_command_file(file(), {def("a")}));
    const auto gone = (temp.path() / "gone").string();
    set_global(json::array({legacy("old", gone)}));
    // The project, its trailing-slash spelling and a blank path give one project; the blank path
    // is skipped.
    auto catalog = load_quick_command_catalog(*db, {project(), project() + "/", "  "});
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->commands.size(), 2u);
    EXPECT_EQ(catalog->commands[0].scope.repository_id, project());
    // The legacy entry for a missing folder is still listed under its stored path, and the folder
    // is reported once with the "unavailable" error.
    EXPECT_EQ(catalog->commands[1].definition.id, "old");
    EXPECT_EQ(catalog->commands[1].scope.repository_id, gone);
    ASSERT_EQ(catalog->errors.size(), 1u);
    EXPECT_EQ(catalog->errors[0].error, "项目目录不可用");
    // Read-only: the legacy entry is still there.
    EXPECT_EQ(global().size(), 1u);
}

TEST_F(QuickCommands, UsageKeepsTheLatestTimePerExactPath) {
    // Zero and 2^53 are refused. 2^53 - 1, the largest integer a double holds exactly, is accepted
    // below.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{1} << 53}) {
        auto refused = record_quick_command_use(*db, project(), "a", bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Invalid quick command usage");
    }
    // An empty project path is refused.
    EXPECT_FALSE(record_quick_command_use(*db, "", "a", 5));
    EXPECT_EQ(*record_quick_command_use(*db, project(), "a", 500), 500u);
    // A use recorded with an earlier time keeps 500; the call returns the time that is now stored.
    EXPECT_EQ(*record_quick_command_use(*db, project(), "a", 100), 500u);
    EXPECT_EQ(*record_quick_command_use(*db, project(), "b", (std::uint64_t{1} << 53) - 1), (std::uint64_t{1} << 53) - 1);
    auto usage = load_quick_command_usage(*db, project());
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->at("a"), 500u);
    // Paths are exact keys: the trailing-slash spelling has no usage.
    EXPECT_TRUE(load_quick_command_usage(*db, project() + "/")->empty());

    {
        auto conn = db->lock();
        // Writes a negative time straight into the stored map, so the next load fails with a parse
        // error that names the setting key.
        ASSERT_TRUE(write_json_setting(conn.get(), kQuickCommandUsageKey, json{{"p", {{"a", -1}}}}));
    }
    auto damaged = load_quick_command_usage(*db, "p");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().starts_with("解析设置 quickCommands.usageByProject 失败: ")) << damaged.error();
}

}  // namespace
}  // namespace mivora
