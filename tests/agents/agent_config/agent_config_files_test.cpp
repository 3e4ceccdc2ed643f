// The agents' JSON configuration files: read as sorted values, written in place only when their
// text changes, and left untouched by every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::as_unprivileged;
using testing::file_text;
using testing::write_text;

// Gives owner all rights and group and others read and search rights on the temporary folder; 0700
// | 0050 | 0005 gives mode 0755.
class AgentConfigFiles : public ::testing::Test {
protected:
    AgentConfigFiles() { fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec); }
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    // Writes the text at the given name and returns the resulting path, so a case can create its
    // file inline.
    fs::path file(const std::string& name, const std::string& text) const {
        write_text(at(name), text);
        return at(name);
    }
    // Moves the modification time one hour back, so any rewrite would show as a changed timestamp.
    static void age(const fs::path& path) { fs::last_write_time(path, kOld); }

    // Computed once for the whole program, so every test compares against the same instant.
    static inline const fs::file_time_type kOld = fs::file_time_type::clock::now() - 1h;
    testing::TempDir dir_;
};

// A missing file and a file in a missing folder both read as an empty object, while any other JSON
// value, such as an array or a number with surrounding whitespace, comes back as it is.
TEST_F(AgentConfigFiles, ReadingGivesSortedValuesOfAnyTypeAndAMissingFileIsAnEmptyObject) {
    EXPECT_EQ(read_json_config_file(at("missing.json")), json::object());
    EXPECT_EQ(read_json_config_file(at("no-folder/missing.json")), json::object());
    EXPECT_EQ(read_json_config_file(file("array.json", "[]")), json::array());
    EXPECT_EQ(read_json_config_file(file("number.json", " 5 \n")), json(5));

    // The duplicate key "b" keeps its last value, 3. Keys are sorted at every depth, including
    // inside objects held in arrays, while array order stays as written.
    auto value = read_json_config_file(file("settings.json", R"({"b":1,"a":{"d":2,"c":[{"z":0,"y":1}]},"b":3})"));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->dump(), R"({"a":{"c":[{"y":1,"z":0}],"d":2},"b":3})");

    // Through a link to a regular file; a link that leads nowhere is a missing file.
    const auto target = file("real.json", R"({"k":true})");
    // A link to a regular file is read through. A link whose target does not exist reads like a
    // missing file rather than failing.
    fs::create_symlink(target, at("linked.json"));
    EXPECT_EQ(read_json_config_file(at("linked.json")), (json{{"k", true}}));
    fs::create_symlink(at("gone.json"), at("dangling.json"));
    EXPECT_EQ(read_json_config_file(at("dangling.json")), json::object());
}

TEST_F(AgentConfigFiles, ReadFailuresNameTheStepAndChangeNothing) {
    ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
    fs::create_directory(at("folder.json"));
    struct Case {
        const char* name;
        fs::path path;
        std::string prefix;
    };
    // An empty file is a parse failure, not an empty object. Bytes that are not UTF-8 fail at
    // reading, before parsing, as do a folder and a named pipe. The pipe case must return without
    // blocking on a writer.
    const Case cases[] = {
        {"empty file", file("empty.json", ""), "解析配置文件失败: "},
        {"not JSON", file("broken.json", "{\"hooks\": {"), "解析配置文件失败: "},
        {"text after the value", file("trailing.json", "{} {}"), "解析配置文件失败: "},
        {"TOML", file("config.json", "[features]\nhooks = false\n"), "解析配置文件失败: "},
        {"not UTF-8", file("latin1.json", "{\"name\":\"caf\xe9\"}"), "读取配置文件失败: "},
        {"a folder", at("folder.json"), "读取配置文件失败: "},
        {"a pipe (never waited on)", at("fifo.json"), "读取配置文件失败: "},
    };
    for (const auto& c : cases) {
        // The text is captured only for regular files; opening the pipe to read it here would
        // block with no writer.
        const std::string before = fs::is_regular_file(c.path) ? file_text(c.path) : "";
        auto value = read_json_config_file(c.path);
        ASSERT_FALSE(value) << c.name;
        EXPECT_TRUE(value.error().starts_with(c.prefix)) << c.name << ": " << value.error();
        // The error is longer than its prefix, so the underlying cause is appended.
        EXPECT_GT(value.error().size(), c.prefix.size()) << c.name;  // the cause follows
        if (fs::is_regular_file(c.path)) {
            EXPECT_EQ(file_text(c.path), before) << c.name;
        }
    }
}

TEST_F(AgentConfigFiles, WritingSortsMembersIndentsByTwoAndKeepsNumbersAsTheyWere) {
    // The input holds the largest unsigned 64-bit integer, a fraction, a negative number, a
    // non-ASCII string and empty containers. The output must keep each of them in its original
    // form, with the non-ASCII text unescaped.
    auto value = read_json_config_file(
        file("in.json", R"({"b":1,"a":{"timeout":5,"ratio":2.5,"big":18446744073709551615,"neg":-3,"list":[3,{"z":null,"y":"é"}],"empty":{},"none":[]}})"));
    ASSERT_TRUE(value) << value.error();
    (*value)["0-added"] = false;  // a member added by a caller lands in order too
    // The target's missing parent folders are created by the write.
    const auto out = at("new/folders/settings.json");
    ASSERT_TRUE(write_json_config_file(out, *value));
    EXPECT_EQ(file_text(out), "{\n"
                              "  \"0-added\": false,\n"
                              "  \"a\": {\n"
                              "    \"big\": 18446744073709551615,\n"
                              "    \"empty\": {},\n"
                              "    \"list\": [\n"
                              "      3,\n"
                              "      {\n"
                              "        \"y\": \"é\",\n"
                              "        \"z\": null\n"
                              "      }\n"
                              "    ],\n"
                              "    \"neg\": -3,\n"
                              "    \"none\": [],\n"
                              "    \"ratio\": 2.5,\n"
                              "    \"timeout\": 5\n"
                              "  },\n"
                              "  \"b\": 1\n"
                              "}");
    // The same text without a trailing newline, matching the file written above, which also ends
    // at "}".
    EXPECT_EQ(pretty_config_json(json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

// After both files are aged, writing the same text must leave their timestamps at kOld, which
// proves no write took place.
TEST_F(AgentConfigFiles, AFileThatAlreadyHoldsTheTextIsNotWrittenAgain) {
    const auto settings = file("settings.json", "{\n  \"a\": 1\n}");
    const auto script = file("hook.cjs", "// script\n");
    age(settings);
    age(script);
    // The file already holds exactly the two-space pretty form of {"a":1}, so nothing is written.
    ASSERT_TRUE(write_json_config_file(settings, json{{"a", 1}}));
    ASSERT_TRUE(write_text_if_changed(script, "// script\n"));
    EXPECT_EQ(fs::last_write_time(settings), kOld);
    EXPECT_EQ(fs::last_write_time(script), kOld);

    // Read-only files that already hold the text are fine; a change to them fails and leaves them.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(script, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // These run without root rights, because root would write past the read-only mode bits.
    EXPECT_TRUE(as_unprivileged([&] { return write_json_config_file(settings, json{{"a", 1}}); }));
    EXPECT_TRUE(as_unprivileged([&] { return write_text_if_changed(script, "// script\n"); }));
    auto refused = as_unprivileged([&] { return write_json_config_file(settings, json{{"a", 2}}); });
    ASSERT_FALSE(refused);
    // The JSON writer reports a fixed prefix, while the text writer names the path in its message.
    EXPECT_TRUE(refused.error().starts_with("写入配置文件失败: ")) << refused.error();
    auto refused_text = as_unprivileged([&] { return write_text_if_changed(script, "// new\n"); });
    ASSERT_FALSE(refused_text);
    EXPECT_TRUE(refused_text.error().starts_with("写入 " + script.string() + " 失败: ")) << refused_text.error();
    EXPECT_EQ(file_text(settings), "{\n  \"a\": 1\n}");
    EXPECT_EQ(file_text(script), "// script\n");

    // A different text is written in place over a longer one.
    const auto longer = file("long.json", std::string(100, ' ') + "{}");
    // The 102-byte file becomes exactly "{}", so an in-place write must also truncate the older,
    // longer text.
    ASSERT_TRUE(write_json_config_file(longer, json::object()));
    EXPECT_EQ(file_text(longer), "{}");
    // The text writer also creates missing parent folders.
    ASSERT_TRUE(write_text_if_changed(at("sub/dir/new.cjs"), "x"));
    EXPECT_EQ(file_text(at("sub/dir/new.cjs")), "x");
}

TEST_F(AgentConfigFiles, LinksAreWrittenThroughOnlyToAnExistingRegularFile) {
    // A dotfile kept elsewhere and linked into the agent's folder stays a link and gets the text.
    fs::create_directories(at("dotfiles"));
    const auto real = file("dotfiles/settings.json", "{}");
    fs::create_directories(at("agent"));
    fs::create_symlink(real, at("agent/settings.json"));
    // The text goes to the link's target, and the link itself is left as a link.
    ASSERT_TRUE(write_json_config_file(at("agent/settings.json"), json{{"theme", "dark"}}));
    EXPECT_TRUE(fs::is_symlink(at("agent/settings.json")));
    EXPECT_EQ(file_text(real), "{\n  \"theme\": \"dark\"\n}");

    // A link that leads nowhere is not followed into a new file, nor is one that leads to a folder.
    fs::create_symlink(at("elsewhere/created.json"), at("agent/dangling.json"));
    fs::create_directories(at("elsewhere"));
    fs::create_symlink(at("elsewhere"), at("agent/folder.json"));
    for (const char* name : {"agent/dangling.json", "agent/folder.json"}) {
        auto written = write_json_config_file(at(name), json::object());
        ASSERT_FALSE(written) << name;
        EXPECT_TRUE(written.error().starts_with("写入配置文件失败: ")) << written.error();
        auto text = write_text_if_changed(at(name), "x");
        ASSERT_FALSE(text) << name;
        EXPECT_TRUE(text.error().starts_with("写入 ")) << text.error();
    }
    EXPECT_FALSE(fs::exists(at("elsewhere/created.json")));
    EXPECT_TRUE(fs::is_empty(at("elsewhere")));
}

TEST_F(AgentConfigFiles, WriteFailuresNameTheStepAndLeaveTheFileAsItWas) {
    // A file where the parent folder should be.
    file("blocker", "keep");
    // The JSON writer uses a fixed prefix for a folder it cannot create.
    auto no_folder = write_json_config_file(at("blocker/settings.json"), json::object());
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("创建目录失败: ")) << no_folder.error();
    // The text writer names the first folder it failed to create, "blocker/inner", rather than the
    // file's own path.
    auto no_folder_text = write_text_if_changed(at("blocker/inner/x.cjs"), "x");
    ASSERT_FALSE(no_folder_text);
    EXPECT_TRUE(no_folder_text.error().starts_with("创建 " + at("blocker/inner").string() + " 失败: "))
        << no_folder_text.error();
    EXPECT_EQ(file_text(at("blocker")), "keep");

    // A text that is not UTF-8 cannot be serialised; the file keeps its content.
    const auto settings = file("settings.json", "{\"keep\": 1}");
    // Serialisation fails on the invalid bytes before the file is touched, so its old content
    // survives.
    auto bad = write_json_config_file(settings, json{{"name", std::string("caf\xe9")}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("序列化配置失败: ")) << bad.error();
    EXPECT_EQ(file_text(settings), "{\"keep\": 1}");

    // A folder or a pipe at the file's place: refused without waiting for a reader.
    fs::create_directory(at("folder.json"));
    ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
    // Both are refused with the write prefix, and the pipe must be refused without waiting for a
    // reader to open it.
    for (const char* name : {"folder.json", "fifo.json"}) {
        auto written = write_json_config_file(at(name), json::object());
        ASSERT_FALSE(written) << name;
        EXPECT_TRUE(written.error().starts_with("写入配置文件失败: ")) << written.error();
    }
}

TEST(DisplayPath, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(display_path("/home/u/.claude/settings.json"), "/home/u/.claude/settings.json");
    // Each invalid byte becomes its own replacement character, so two bad bytes give two, while
    // valid UTF-8 passes through unchanged.
    EXPECT_EQ(display_path("/home/\xff\xfeu/x"), "/home/\xEF\xBF\xBD\xEF\xBF\xBDu/x");
    EXPECT_EQ(display_path_owned(fs::path("/tmp/caf\xc3\xa9")), "/tmp/caf\xc3\xa9");
}

}  // namespace
}  // namespace mivora
