#include "agents/session_titles/codex_session_titles.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "agents/session_titles/session_title_commands.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using Titles = std::map<std::string, std::string>;

class CodexTitles : public ::testing::Test {
protected:
    fs::path index() const { return temp_.path() / "session_index.jsonl"; }
    void write(const std::string& text) const { testing::write_text(index(), text); }
    Result<Titles> read(const std::vector<std::string>& ids) { return titles_.read(temp_.path(), ids); }

    timespec modified() const {
        struct stat st {};
        EXPECT_EQ(::stat(index().c_str(), &st), 0);
        return st.st_mtim;
    }
    // Rewrites the index and gives it the modification time `time`, so that only its content differs.
    void write_at(const std::string& text, timespec time) const {
        write(text);
        const timespec times[2] = {time, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, index().c_str(), times, 0), 0);
    }

    testing::TempDir temp_;
    CodexTitleIndex titles_;
};

TEST_F(CodexTitles, ReadsTheLastUsableNameOfEachAskedId) {
    write("{\"id\":\"a\",\"thread_name\":\"  first name  \"}\n"
          "\n"
          "not json at all\n"
          "{\"id\":\"b\",\"thread_name\":\" \\t \"}\n"
          "{\"id\":7,\"thread_name\":\"number id\"}\n"
          "[\"id\",\"a\"]\n"
          "{\"id\":\"c\",\"thread_name\":null}\n"
          "{\"id\":\"not-asked\",\"thread_name\":\"other\"}\n"
          "{\"id\":\"a\",\"thread_name\":\"later name\",\"updated_at\":\"x\"}\r\n"
          "{\"id\":\"d\",\"thread_name\":\"no final line feed\"}");
    auto titles = read({"a", "b", "c", "d", "7", "a", "missing"});
    ASSERT_TRUE(titles) << titles.error();
    EXPECT_EQ(*titles, (Titles{{"a", "later name"}, {"d", "no final line feed"}}));
}

TEST_F(CodexTitles, EmptyIdsAndAMissingIndexGiveNoNames) {
    EXPECT_EQ(read({"a"}), Titles{});
    // A folder in the index's place fails any read; an empty id list never opens it.
    fs::create_directory(index());
    EXPECT_EQ(read({}), Titles{});
    auto refused = read({"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
}

TEST_F(CodexTitles, AnInvalidUtf8LineFailsAndKeepsTheCache) {
    write("{\"id\":\"a\",\"thread_name\":\"one\"}\n");
    const timespec first = modified();
    ASSERT_EQ(read({"a"}), (Titles{{"a", "one"}}));
    write("{\"id\":\"a\",\"thread_name\":\"two\"}\n{\"id\":\"b\",\"thread_name\":\"\xff\"}\n");
    auto refused = read({"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stream did not contain valid UTF-8");
    // The entry of the first read is still there: a file of its size and time gets its answer.
    write_at("{\"id\":\"a\",\"thread_name\":\"xyz\"}\n", first);
    EXPECT_EQ(read({"a"}), (Titles{{"a", "one"}}));
}

TEST_F(CodexTitles, ReusesTheAnswerWhileFileAndIdSetStayTheSame) {
    write("{\"id\":\"a\",\"thread_name\":\"one\"}\n{\"id\":\"b\",\"thread_name\":\"two\"}\n");
    const timespec first = modified();
    ASSERT_EQ(read({"a", "b"}), (Titles{{"a", "one"}, {"b", "two"}}));
    // Same size and time, other content: the cache answers, for the same set in any order.
    write_at("{\"id\":\"a\",\"thread_name\":\"ONE\"}\n{\"id\":\"b\",\"thread_name\":\"TWO\"}\n", first);
    EXPECT_EQ(read({"b", "a", "b"}), (Titles{{"a", "one"}, {"b", "two"}}));
    // A subset or a superset reads the file again.
    EXPECT_EQ(read({"a"}), (Titles{{"a", "ONE"}}));
    EXPECT_EQ(read({"a", "b", "c"}), (Titles{{"a", "ONE"}, {"b", "TWO"}}));
    // So does another size.
    write("{\"id\":\"a\",\"thread_name\":\"uno\"}\n");
    EXPECT_EQ(read({"a", "b", "c"}), (Titles{{"a", "uno"}}));
    // And another modification time alone.
    write_at("{\"id\":\"a\",\"thread_name\":\"dos\"}\n", first);
    EXPECT_EQ(read({"a", "b", "c"}), (Titles{{"a", "dos"}}));
}

TEST(CodexTitleCommand, ReadsCodexHomeOrTheHomeFolder) {
    testing::TempDir temp;
    fs::create_directories(temp.path() / "home" / ".codex");
    fs::create_directories(temp.path() / "codex");
    testing::write_text(temp.path() / "home" / ".codex" / "session_index.jsonl", "{\"id\":\"s1\",\"thread_name\":\"home\"}\n");
    testing::write_text(temp.path() / "codex" / "session_index.jsonl", "{\"id\":\"s1\",\"thread_name\":\"codex home\"}\n");
    testing::ScopedEnv home("HOME", (temp.path() / "home").string());
    {
        testing::ScopedEnv codex("CODEX_HOME", (temp.path() / "codex").string());
        EXPECT_EQ(read_codex_session_titles({"s1"}), (Titles{{"s1", "codex home"}}));
    }
    testing::ScopedEnv empty("CODEX_HOME", "");
    EXPECT_EQ(read_codex_session_titles({"s1"}), (Titles{{"s1", "home"}}));
}

}  // namespace
}  // namespace mivora
