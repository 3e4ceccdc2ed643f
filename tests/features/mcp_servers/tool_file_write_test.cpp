// Replacing other tools' files: only on change, whole or not at all, with their mode and links, and
// never over a change that another program made since the file was read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/mcp_servers/tool_file_write.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::write_text;

// The sorted file names let a test assert that no temporary or backup file is left beside the
// target.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Writing through a symlink must keep the link a link, put the text in its target and keep the
// target's 0604 mode.
TEST(ToolFileWrite, ReplacesWholeKeepsModeAndLinkAndSkipsEqualText) {
    testing::TempDir dir;
    const fs::path real = dir.path() / "real.json";
    const fs::path link = dir.path() / "link.json";
    write_text(real, "old");
    ::chmod(real.c_str(), 0604);
    fs::create_symlink(real, link);

    // The pieces are joined in order, here "n", "e" and "w" into "new".
    const std::string_view pieces[] = {"n", "e", "w"};
    auto written = write_tool_file(link, pieces);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, ToolFileWrite::Written);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(file_text(real), "new");
    struct stat st{};
    ::stat(real.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0604u);

    // The same text again gives Unchanged, leaves the modification time alone and leaves no extra
    // file in the directory.
    const auto before = fs::last_write_time(real);
    const std::string_view same[] = {"new"};
    EXPECT_EQ(write_tool_file(link, same), ToolFileWrite::Unchanged);
    EXPECT_EQ(fs::last_write_time(real), before);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.json", "real.json"}));

    // A dangling link fails rather than creating its missing target.
    fs::create_symlink(dir.path() / "gone.json", dir.path() / "dangling.json");
    EXPECT_FALSE(write_tool_file(dir.path() / "dangling.json", same));
    EXPECT_FALSE(fs::exists(dir.path() / "gone.json"));
}

// The third argument is the text read earlier. When the disk differs from it, nothing is written
// and the outcome is ChangedMeanwhile, not an error. An empty optional means the file was missing
// at read time, so finding it now is also a change.
TEST(ToolFileWrite, AChangeSinceTheReadIsNeverOverwritten) {
    testing::TempDir dir;
    const fs::path file = dir.path() / ".claude.json";
    write_text(file, "changed by Claude Code");
    const std::string_view pieces[] = {"ours"};
    auto outcome = write_tool_file(file, pieces, std::optional<std::string_view>("what we read"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, ToolFileWrite::ChangedMeanwhile);
    EXPECT_EQ(file_text(file), "changed by Claude Code");
    // A file that appeared although it was missing when read.
    auto appeared = write_tool_file(file, pieces, std::optional<std::string_view>());
    ASSERT_TRUE(appeared);
    EXPECT_EQ(*appeared, ToolFileWrite::ChangedMeanwhile);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".claude.json"}));

    // When the disk holds exactly what was read, the write goes ahead.
    auto as_read = write_tool_file(file, pieces, std::optional<std::string_view>("changed by Claude Code"));
    ASSERT_TRUE(as_read);
    EXPECT_EQ(*as_read, ToolFileWrite::Written);
    EXPECT_EQ(file_text(file), "ours");
}

// The loop builds just over 9 MiB (9 << 20 is 9,437,184 bytes). The result is an expected holding
// an optional, and the optional is empty for a missing file, as the last line checks.
TEST(ToolFileWrite, LargeFilesReadWholeIntoTheirOwnRegion) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "large.json";
    std::string text;
    for (int i = 0; text.size() < (9u << 20); ++i) text += "line " + std::to_string(i) + "\n";
    write_text(file, text);
    auto read = read_tool_file_bytes(file);
    ASSERT_TRUE(read && *read) << (read ? "missing" : read.error());
    EXPECT_EQ((*read)->view(), text);
    // A moved FileBytes keeps a view of the same size, and a later read of the now small file
    // returns the new text.
    FileBytes moved = std::move(**read);
    EXPECT_EQ(moved.view().size(), text.size());
    write_text(file, "small");
    EXPECT_EQ((*read_tool_file_bytes(file))->view(), "small");
    EXPECT_FALSE(*read_tool_file_bytes(dir.path() / "missing.json"));
}

// The backup is the path with ".mivora-backup" appended and is written only while none exists, so
// the second call keeps "# first". With no file yet the call succeeds and creates nothing.
TEST(ToolFileWrite, TheFirstBackupIsKeptAndNeverOverwritten) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "config.toml";
    EXPECT_TRUE(keep_first_backup(file));  // nothing to keep yet
    EXPECT_FALSE(fs::exists(dir.path() / "config.toml.mivora-backup"));
    write_text(file, "# first");
    ASSERT_TRUE(keep_first_backup(file));
    write_text(file, "# second");
    ASSERT_TRUE(keep_first_backup(file));
    EXPECT_EQ(file_text(dir.path() / "config.toml.mivora-backup"), "# first");
}

}  // namespace
}  // namespace mivora
