/*
 * Tests saving edited text back into the project, starting with encoding it under one of five
 * encoding names. It checks that the bytes are written while keeping the file's mode, and its
 * inode where hard links exist. An expected content guards against lost updates. Saves are refused
 * for links swapped in after the check, files locked by another save, read-only files and a full
 * disk. The fixture's save helper passes the project root, optional encoding and expected content
 * to save_project_file, and TearDown clears the after-check hook.
 */
#include "features/file_tree/file_saving.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "features/file_tree/file_tree_fixture.hpp"
#include "platform/beneath.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

class FileSavingTest : public testing::ProjectFolderTest {
protected:
    void TearDown() override { platform::set_after_check_hook_for_testing(nullptr); }
    // Wraps save_project_file with the project root; an absent encoding writes UTF-8, as in the
    // first case of the encoding table.
    Unit save(const std::string& rel, std::string_view content, std::optional<std::string> encoding = std::nullopt,
              std::optional<ExpectedFileContent> expected = std::nullopt) {
        return save_project_file(project.string(), p(rel), content, encoding, expected);
    }
};

TEST_F(FileSavingTest, EncodesEachOfTheFiveNamesAndNothingElse) {
    struct Case {
        std::optional<std::string> encoding;
        std::string text;
        std::string bytes;
    } cases[] = {
        {std::nullopt, "h\u00E9", "h\xC3\xA9"},
        {"utf-8", "", ""},
        {"UTF-8", "x", "x"},  // names are compared exactly
        {"latin1", "\u00E9", "\xC3\xA9"},
        {"utf-8-bom", "", "\xEF\xBB\xBF"},
        {"utf-16le", "a\U0001F600", std::string("\xFF\xFE" "a\0\x3D\xD8\x00\xDE", 8)},
        {"utf-16be", "", "\xFE\xFF"},
        {"gbk", "\u4F60\u20AC\r\n", "\xC4\xE3\x80\r\n"},
    };
    // latin1 is not one of the names, so like UTF-8 it writes UTF-8 bytes; the mark forms write
    // the mark even for empty text, and UTF-16 writes characters past the BMP as surrogate pairs.
    for (const auto& c : cases) EXPECT_EQ(encode_text_for_save(c.text, c.encoding).value(), c.bytes);
    // A character GBK cannot hold fails the encoding instead of being replaced.
    EXPECT_EQ(encode_text_for_save("\U0001F600", "gbk").error(), "保存文件失败: 内容包含 GBK 编码无法表示的字符");
}

TEST_F(FileSavingTest, ASaveWritesTheNewBytesKeepsTheModeAndLeavesNoTail) {
    write(project / "a.txt", "a long old content");
    ::chmod((project / "a.txt").c_str(), 0751);
    ASSERT_TRUE(save("a.txt", "short"));
    // The old bytes past the new length are gone, and the mode bits set above survive the save.
    EXPECT_EQ(read(project / "a.txt"), "short");
    struct stat st{};
    ::stat((project / "a.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_TRUE(save("a.txt", ""));
    EXPECT_EQ(read(project / "a.txt"), "");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);
}

TEST_F(FileSavingTest, EscapeAndControlBytesSurviveAReadAndASave) {
    const std::string text = "\x1B[31mred\x1B[0m\x07\x08\r\n";
    write(project / "ansi.log", text);
    // The expected content matches the file, so the save goes ahead and the control bytes come
    // through unchanged.
    ASSERT_TRUE(save("ansi.log", text + "more", "utf-8", ExpectedFileContent{text, "utf-8"}));
    EXPECT_EQ(read(project / "ansi.log"), text + "more");
}

TEST_F(FileSavingTest, TheExpectedContentGuardsAgainstLostUpdates) {
    const std::string gbk_on_disk = "\xC4\xE3\xBA\xC3";
    write(project / "g.txt", gbk_on_disk);
    // The same text in another encoding is a conflict: bytes are compared.
    EXPECT_EQ(save("g.txt", "new", "gbk", ExpectedFileContent{"\u4F60\u597D", "utf-8"}).error(), "file-write-conflict");
    // A prefix of the text, or a text differing by one character, also conflicts.
    EXPECT_EQ(save("g.txt", "new", "gbk", ExpectedFileContent{"\u4F60", "gbk"}).error(), "file-write-conflict");
    EXPECT_EQ(save("g.txt", "new", "gbk", ExpectedFileContent{"\u4F60\u597E", "gbk"}).error(), "file-write-conflict");
    // No conflicting save touched the file.
    EXPECT_EQ(read(project / "g.txt"), gbk_on_disk);
    // The expected text encoded as GBK equals the bytes on disk, so this save proceeds.
    ASSERT_TRUE(save("g.txt", "\u597D\u4F60", "gbk", ExpectedFileContent{"\u4F60\u597D", "gbk"}));
    EXPECT_EQ(read(project / "g.txt"), "\xBA\xC3\xC4\xE3");
    // Without `expected` nothing is compared.
    ASSERT_TRUE(save("g.txt", "plain"));
    EXPECT_EQ(read(project / "g.txt"), "plain");
}

TEST_F(FileSavingTest, RefusesBeforeOpeningWhatCannotBeSaved) {
    write(project / "a.txt", "old");
    fs::create_directories(project / "folder");
    struct Case {
        std::string path;
        std::string content;
        std::optional<std::string> encoding;
        std::string error;
    } cases[] = {
        {p("missing.txt"), "x", std::nullopt, "目标路径不存在"},
        {p("folder"), "x", std::nullopt, "目标路径不是文件"},
        {project.string(), "x", std::nullopt, "不允许修改项目根目录"},
        {(outside / "x").string(), "x", std::nullopt, "不允许访问项目目录之外的路径"},
        {p("a.txt"), "\U0001F600", "gbk", "保存文件失败: 内容包含 GBK 编码无法表示的字符"},
    };
    // Each refusal comes before the file is opened: a.txt keeps its old content, even for the GBK
    // encoding failure, and the missing file is not created.
    for (const auto& c : cases)
        EXPECT_EQ(save_project_file(project.string(), c.path, c.content, c.encoding, std::nullopt).error(), c.error) << c.path;
    EXPECT_EQ(read(project / "a.txt"), "old");
    EXPECT_FALSE(fs::exists(project / "missing.txt"));
}

TEST_F(FileSavingTest, AFileWithSeveralLinksIsRewrittenInPlace) {
    write(project / "a.txt", "old old old");
    // A second hard link to the same file.
    ASSERT_EQ(::link((project / "a.txt").c_str(), (project / "b.txt").c_str()), 0);
    struct stat before{}, after{};
    ::stat((project / "a.txt").c_str(), &before);
    ASSERT_TRUE(save("a.txt", "new"));
    ::stat((project / "a.txt").c_str(), &after);
    // The inode stays the same and b.txt sees the new content, so the file was rewritten in place,
    // not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read(project / "b.txt"), "new");
}

TEST_F(FileSavingTest, ASecondSaveOfALockedFileFailsAtOnce) {
    write(project / "a.txt", "old");
    // An open file description lock conflicts even with this same process, which a classic POSIX
    // record lock would not.
    int fd = ::open((project / "a.txt").c_str(), O_RDWR);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    // The save fails at once instead of waiting for the lock.
    EXPECT_EQ(save("a.txt", "new").error(),
              "文件正在被其他操作保存: lock acquisition failed because the operation would block");
    ::close(fd);
    EXPECT_EQ(read(project / "a.txt"), "old");
    // Once the descriptor is closed the lock is gone and the save succeeds.
    EXPECT_TRUE(save("a.txt", "new"));
}

TEST_F(FileSavingTest, ALinkSwappedInAfterTheCheckIsRefused) {
    write(project / "src/a.txt", "inside");
    write(outside / "a.txt", "outside");
    // The swap lands after the checks, so opening src/a.txt through the link would reach outside's
    // file.
    platform::set_after_check_hook_for_testing([&] {
        fs::rename(project / "src", base / "moved-src");
        link(outside, project / "src");
    });
    auto r = save("src/a.txt", "changed");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("打开文件进行保存失败: ")) << r.error();
    EXPECT_EQ(read(outside / "a.txt"), "outside");
}

TEST_F(FileSavingTest, AReadOnlyFileIsRefusedForAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to save as another user";
    write(project / "a.txt", "old");
    ::chmod((project / "a.txt").c_str(), 0444);
    ::chmod(base.c_str(), 0777);
    ::chmod(project.c_str(), 0777);
    auto r = testing::as_unprivileged([&] { return save("a.txt", "new"); });
    EXPECT_EQ(r.error(), "当前文件为只读，无法保存");
    EXPECT_EQ(read(project / "a.txt"), "old");
}

TEST_F(FileSavingTest, ASaveOnAFullFileSystemLeavesTheOldFileWhole) {
    const auto small = project / "small";
    fs::create_directories(small);
    // Mounting needs privilege; without it the test is skipped.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Detaching the mount in a destructor runs even when an ASSERT below returns early.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string old_content(20000, 'o');
    write(small / "a.txt", old_content);
    // 200000 bytes cannot fit in 64 KiB, while the 20000-byte original did.
    auto r = save("small/a.txt", std::string(200000, 'n'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("保存文件失败: ")) << r.error();
    EXPECT_EQ(read(small / "a.txt"), old_content);
    // No partial file is left beside the original.
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1);
    // With two links the length is reserved first, so the rewrite fails before a byte changes.
    ASSERT_EQ(::link((small / "a.txt").c_str(), (small / "b.txt").c_str()), 0);
    EXPECT_FALSE(save("small/a.txt", std::string(200000, 'n')));
    // b.txt, the other link, still holds the old bytes.
    EXPECT_EQ(read(small / "b.txt"), old_content);
}

}  // namespace
}  // namespace mivora
