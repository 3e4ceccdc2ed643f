/*
 * Checks lookup of a program name on a PATH value: find_program_on_path gives the first match,
 * find_programs_on_path every match in entry order, and is_executable_file tells an executable
 * regular file from the rest. The fixture gives each folder a "tool" of a different kind. The
 * cases show that only absolute entries are searched and that only executable regular files, or
 * links to them, count.
 */
#include "platform/program_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.hpp"

namespace mivora::platform {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, writes a two-line sh script, then sets the mode.
void write_file(const fs::path& path, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, mode);
}

class ProgramLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
        write_file(root() / "exec1/tool", exec);
        write_file(root() / "exec2/tool", exec);
        write_file(root() / "noexec/tool", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(root() / "dir/tool");  // a folder of that name, even with x bits
        fs::create_directories(root() / "links");
        fs::create_symlink(root() / "exec2/tool", root() / "links/tool");
        fs::create_directories(root() / "broken");
        // A link to a path that does not exist, so it leads to no file.
        fs::create_symlink(root() / "nowhere/tool", root() / "broken/tool");
        write_file(root() / "relative/tool", exec);
        // The same folder written relative to the current folder: it must not count.
        relative_ = fs::relative(root() / "relative", fs::current_path()).string();
    }
    fs::path root() const { return dir_.path(); }
    std::string abs(const char* name) const { return (root() / name).string(); }

    testing::TempDir dir_;
    std::string relative_;
};

TEST_F(ProgramLookupTest, FindsExecutableRegularFilesOnAbsoluteEntriesOnly) {
    struct Case {
        std::string path_value;
        std::optional<std::string> found;
    };
    const std::string exec1 = abs("exec1/tool");
    const std::string exec2 = abs("exec2/tool");
    // An entry with a trailing slash gives the same path, empty and missing entries are skipped,
    // and the first executable in entry order wins.
    const Case cases[] = {
        {"", std::nullopt},
        {":", std::nullopt},
        {abs("exec1"), exec1},
        {abs("exec1") + "/", exec1},
        {abs("noexec"), std::nullopt},
        {abs("dir"), std::nullopt},
        {abs("broken"), std::nullopt},
        {abs("links"), abs("links/tool")},  // the link as found, not its target
        {abs("noexec") + ":" + abs("dir") + ":" + abs("exec2"), exec2},
        {abs("exec1") + ":" + abs("exec2"), exec1},
        {relative_, std::nullopt},
        {"." , std::nullopt},
        {relative_ + ":" + abs("exec2"), exec2},
        {"::" + abs("exec2") + ":", exec2},
        {abs("missing") + ":" + abs("exec1"), exec1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_value);
        auto found = find_program_on_path("tool", c.path_value);
        if (c.found) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->string(), *c.found);
        } else {
            // found->string() is only evaluated when the expectation fails, that is when something
            // was found.
            EXPECT_FALSE(found) << found->string();
        }
    }
}

TEST_F(ProgramLookupTest, ListsEveryMatchInPathOrder) {
    // The relative entry and the non-executable file are skipped, leaving three matches in entry
    // order.
    auto path_value = abs("exec2") + ":" + relative_ + ":" + abs("noexec") + ":" + abs("exec1") + ":" + abs("links");
    auto all = find_programs_on_path("tool", path_value);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].string(), abs("exec2/tool"));
    EXPECT_EQ(all[1].string(), abs("exec1/tool"));
    EXPECT_EQ(all[2].string(), abs("links/tool"));
}

TEST_F(ProgramLookupTest, NamesThatAreNotPlainFileNamesMatchNothing) {
    auto path_value = abs("exec1") + ":" + root().string();
    // exec1/tool would name a real executable under root(), yet a name with a slash, an empty name
    // or a dot name finds nothing.
    for (const char* name : {"", ".", "..", "exec1/tool", "/bin/sh", "../exec1/tool"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(find_programs_on_path(name, path_value).empty());
    }
    EXPECT_TRUE(is_executable_file(abs("exec1/tool")));
    EXPECT_FALSE(is_executable_file(abs("noexec/tool")));
    EXPECT_FALSE(is_executable_file(abs("dir/tool")));
}

}  // namespace
}  // namespace mivora::platform
