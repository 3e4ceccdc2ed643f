/*
 * Exercises the file-tree entry operations: name validation, creating, renaming, copying inside
 * the project and in from outside, moving and sending to the trash, plus parsing file URIs from
 * the clipboard. Every operation takes the project root first and returns either a value or an
 * error string. The tests match that string exactly, or by prefix where OS error text follows it.
 * Race tests install a hook through platform::set_after_check_hook_for_testing that runs between
 * an operation's checks and its action, planting a file or swapping a folder for a link to
 * `outside`. A pass therefore shows the action does not rely on the earlier check.
 */
#include "features/file_tree/entry_changes.hpp"

#include <gtest/gtest.h>

#include "features/file_tree/entry_copying.hpp"
#include "features/file_tree/file_tree_fixture.hpp"
#include "host/file_clipboard.hpp"
#include "platform/beneath.hpp"
#include "support/trash_home.hpp"

#include <sys/statfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mivora {
namespace {

class EntryChangesTest : public testing::ProjectFolderTest {
protected:
    // Resetting the hook to nullptr after each test keeps a race hook from firing inside the next
    // test's operations.
    void TearDown() override { platform::set_after_check_hook_for_testing(nullptr); }
    // The project folder as a string, the form every operation takes as its root argument.
    std::string root() const { return project.string(); }
};

TEST_F(EntryChangesTest, NamesAreTrimmedAndCheckedInOrder) {
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"  a.txt  ", "a.txt"}, {"   ", "名称不能为空"},       {"", "名称不能为空"},
        {".", "名称不能为 . 或 .."}, {" .. ", "名称不能为 . 或 .."}, {"a/b", "名称不能包含路径分隔符"},
        {"a\\b", "名称不能包含路径分隔符"}, {"a?", "名称包含非法字符"}, {"a<b", "名称包含非法字符"},
        {"CON", "CON"},         {"tail.", "tail."},
    };
    // Each case holds either the trimmed name a valid input yields or the first error it hits; "
    // .. " gets the dot error, so trimming comes before the dot check, and "CON" and "tail." pass
    // unchanged.
    for (const auto& c : cases) {
        auto r = validate_entry_name(c.name);
        // Success and failure both yield a string here, so one table covers valid and invalid
        // names; the streamed name labels a failing case.
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.name;
    }
}

TEST_F(EntryChangesTest, CreatesFilesAndFoldersOnlyWhereNothingIsYet) {
    // The padded name is trimmed, and the result is the path of the new file.
    auto file = create_project_file(root(), root(), "  new.txt ");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, p("new.txt"));
    EXPECT_EQ(read(project / "new.txt"), "");
    EXPECT_EQ(create_project_directory(root(), root(), "dir").value(), p("dir"));
    EXPECT_TRUE(fs::is_directory(project / "dir"));
    // An existing entry of either kind blocks both file and folder creation.
    EXPECT_EQ(create_project_file(root(), root(), "dir").error(), "同名文件或文件夹已存在");
    EXPECT_EQ(create_project_directory(root(), root(), "new.txt").error(), "同名文件或文件夹已存在");
    // A link to a missing target still counts as taken, so the existence check looks at the name
    // itself rather than following the link.
    link(base / "nowhere", project / "dangling");
    EXPECT_EQ(create_project_file(root(), root(), "dangling").error(), "同名文件或文件夹已存在");
    // The parent must exist, be a folder and lie inside the project, and the project root itself
    // must exist; each failure has its own message.
    EXPECT_EQ(create_project_file(root(), p("new.txt"), "x").error(), "目标路径不是文件夹");
    EXPECT_EQ(create_project_file(root(), p("gone"), "x").error(), "目标文件夹不存在");
    EXPECT_EQ(create_project_file(root(), outside.string(), "x").error(), "不允许访问项目目录之外的路径");
    EXPECT_EQ(create_project_file((base / "gone").string(), root(), "x").error(), "项目目录不存在");
    // The refused outside parent left nothing behind.
    EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST_F(EntryChangesTest, AFileThatAppearsAfterTheCheckIsNeverTruncated) {
    // The hook writes race.txt after the existence check passed, so only the create itself can
    // notice the name is now taken.
    platform::set_after_check_hook_for_testing([&] { write(project / "race.txt", "theirs"); });
    auto r = create_project_file(root(), root(), "race.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("新建文件失败: ")) << r.error();
    // The planted content survives, so the create refuses an existing file instead of truncating
    // it.
    EXPECT_EQ(read(project / "race.txt"), "theirs");
}

TEST_F(EntryChangesTest, AFolderSwappedForALinkAfterTheCheckIsRefused) {
    fs::create_directories(project / "src");
    // After the checks, src moves away and a link to outside takes its name; creating inside it
    // must not follow the link.
    platform::set_after_check_hook_for_testing([&] {
        fs::rename(project / "src", base / "moved");
        link(outside, project / "src");
    });
    auto r = create_project_file(root(), p("src"), "planted");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("新建文件失败: ")) << r.error();
    EXPECT_FALSE(fs::exists(outside / "planted"));
}

TEST_F(EntryChangesTest, RenamesWithinTheFolderAndNeverReplaces) {
    write(project / "a.txt", "a");
    write(project / "b.txt", "b");
    link(outside, project / "out-link");
    // Renaming to the same name after trimming succeeds and returns the unchanged path.
    EXPECT_EQ(rename_project_entry(root(), p("a.txt"), " a.txt ").value(), p("a.txt"));
    EXPECT_EQ(rename_project_entry(root(), p("a.txt"), "b.txt").error(), "同名文件或文件夹已存在");
    // A change of case alone is a rename, not a clash, and keeps the content.
    EXPECT_EQ(rename_project_entry(root(), p("a.txt"), "A.txt").value(), p("A.txt"));
    EXPECT_EQ(read(project / "A.txt"), "a");
    // A link is renamed as the link.
    EXPECT_EQ(rename_project_entry(root(), p("out-link"), "renamed-link").value(), p("renamed-link"));
    EXPECT_TRUE(fs::is_symlink(project / "renamed-link"));
    EXPECT_TRUE(fs::exists(outside));

    // "sub/.." counts as the root though sub does not exist, so the path is resolved lexically; a
    // missing parent surfaces the OS error text with its code.
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {root(), "不允许修改项目根目录"},
        {p("sub/.."), "不允许修改项目根目录"},
        {p("missing"), "目标路径不存在"},
        {p("gone/x"), "无法解析目标父目录: No such file or directory (os error 2)"},
        {(outside / "x").string(), "不允许访问项目目录之外的路径"},
    };
    for (const auto& c : cases) EXPECT_EQ(rename_project_entry(root(), c.path, "z").error(), c.error) << c.path;

    // The hook plants late.txt after the check, so the rename itself must refuse to replace it;
    // the error carries the OS text for an existing target.
    platform::set_after_check_hook_for_testing([&] { write(project / "late.txt", "theirs"); });
    auto r = rename_project_entry(root(), p("b.txt"), "late.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "重命名失败: File exists (os error 17)");
    EXPECT_EQ(read(project / "late.txt"), "theirs");
    // Neither file changed: the rename failed without moving or overwriting anything.
    EXPECT_EQ(read(project / "b.txt"), "b");
}

TEST_F(EntryChangesTest, CopiesGetFreeNamesAndNeverCopyLinks) {
    write(project / "notes.txt", "n");
    write(project / "images.v1/a.png", "a");
    write(project / ".gitignore", "g");
    write(project / "archive.tar.gz", "t");
    // Copies into the source folder take the first free " (n)" suffix: before the last extension
    // for files, at the end for folders and after the whole name for a dotfile, so archive.tar.gz
    // becomes archive.tar (1).gz.
    auto copied = copy_project_entries(root(), {p("notes.txt"), p("images.v1"), p(".gitignore"), p("archive.tar.gz")}, root());
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, (std::vector<std::string>{p("notes (1).txt"), p("images.v1 (1)"), p(".gitignore (1)"),
                                                 p("archive.tar (1).gz")}));
    EXPECT_EQ(read(project / "images.v1 (1)/a.png"), "a");
    // With notes (1).txt now taken, the next copy moves on to (2).
    EXPECT_EQ(copy_project_entries(root(), {p("notes.txt")}, root()).value(), std::vector<std::string>{p("notes (2).txt")});
    EXPECT_EQ(copy_project_entries(root(), {p("images.v1")}, p("images.v1")).error(), "不能复制文件夹到其自身或子目录");
    EXPECT_EQ(copy_project_entries(root(), {root()}, p("images.v1")).error(), "不允许修改项目根目录");
    EXPECT_EQ(copy_project_entries(root(), {p("notes.txt")}, outside.string()).error(), "不允许访问项目目录之外的路径");
    // A source that no longer exists is skipped, not an error, so the result is an empty list.
    EXPECT_TRUE(copy_project_entries(root(), {p("vanished")}, root()).value().empty());

    write(project / "tree/inner/file", "f");
    link(outside, project / "tree/inner/link");
    // A link anywhere inside a copied folder refuses the whole copy, as does a link given directly
    // as the source.
    EXPECT_EQ(copy_project_entries(root(), {p("tree")}, root()).error(),
              "暂不支持复制符号链接或目录链接，请复制其原始文件或目录");
    EXPECT_EQ(copy_project_entries(root(), {p("tree/inner/link")}, root()).error(),
              "暂不支持复制符号链接或目录链接，请复制其原始文件或目录");
}

TEST_F(EntryChangesTest, ACopySourceWhoseFolderIsSwappedForALinkIsNotReadFromOutside) {
    write(project / "src/a.txt", "inside");
    write(outside / "a.txt", "outside secret");
    fs::create_directories(project / "dest");
    // The swap happens after the source was checked, so reading a.txt through the new src would
    // read outside's file.
    platform::set_after_check_hook_for_testing([&] {
        fs::rename(project / "src", base / "moved");
        link(outside, project / "src");
    });
    auto r = copy_project_entries(root(), {p("src/a.txt")}, p("dest"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("复制文件失败: ")) << r.error();
    // Nothing reaches dest, so the outside content is not copied in.
    EXPECT_FALSE(fs::exists(project / "dest/a.txt"));
}

TEST_F(EntryChangesTest, ExternalCopiesTakeANewNameOnlyForOneSource) {
    write(outside / "one.txt", "1");
    write(outside / "two.txt", "2");
    write(project / "taken.txt", "t");
    // The padded source path is trimmed, and a single source takes the chosen name.
    auto r = copy_external_entry(root(), {" " + (outside / "one.txt").string() + " "}, root(), "chosen.txt");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(project / "chosen.txt"), "1");
    // These messages are in English, unlike those of the in-project operations.
    EXPECT_EQ(copy_external_entry(root(), {(outside / "one.txt").string()}, root(), "taken.txt").error(),
              "A file or folder with the same name already exists");
    // With two sources the new name is ignored and each keeps its own.
    EXPECT_EQ(copy_external_entry(root(), {(outside / "one.txt").string(), (outside / "two.txt").string()}, root(), "x")
                  .value(),
              (std::vector<std::string>{p("one.txt"), p("two.txt")}));
    EXPECT_EQ(copy_external_entry(root(), {(outside / "one.txt").string()}, p("gone"), std::nullopt).error(),
              "Destination directory does not exist");
    EXPECT_EQ(copy_external_entry(root(), {(outside / "one.txt").string()}, p("taken.txt"), std::nullopt).error(),
              "Destination path is not a directory");
    // The sources may lie outside the project, but the destination may not.
    EXPECT_EQ(copy_external_entry(root(), {(outside / "one.txt").string()}, outside.string(), std::nullopt).error(),
              "不允许访问项目目录之外的路径");
}

TEST_F(EntryChangesTest, MovesCheckEverythingFirstAndNeverReplace) {
    write(project / "a/inner.txt", "i");
    write(project / "b.txt", "b");
    write(project / "dest/b.txt", "existing");
    link(outside, project / "out-link");
    // a/inner.txt lies inside a, which moves with it, and the duplicate b.txt counts once, so
    // three entries move; b.txt takes a free name because dest/b.txt exists, and the link moves as
    // a link.
    auto moved = move_project_entries(root(), {p("a"), p("a/inner.txt"), p("b.txt"), p("b.txt"), p("out-link")}, p("dest"));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, (std::vector<std::string>{p("dest/a"), p("dest/b (1).txt"), p("dest/out-link")}));
    EXPECT_EQ(read(project / "dest/b.txt"), "existing");
    EXPECT_EQ(read(project / "dest/a/inner.txt"), "i");
    EXPECT_TRUE(fs::is_symlink(project / "dest/out-link"));

    write(project / "c.txt", "c");
    // Every source is checked before anything moves, and the error names the source that does not
    // exist.
    EXPECT_EQ(move_project_entries(root(), {p("c.txt"), p("gone")}, p("dest")).error(), "要移动的项目不存在: " + p("gone"));
    EXPECT_TRUE(fs::exists(project / "c.txt"));  // nothing moved before the checks passed
    // A source already in the destination folder is refused rather than renamed in place.
    EXPECT_EQ(move_project_entries(root(), {p("dest/b.txt")}, p("dest")).error(), "不能移动到当前文件夹");
    EXPECT_EQ(move_project_entries(root(), {p("dest")}, p("dest/a")).error(), "不能移动文件夹到其自身或子目录");
    // An empty list is a success with nothing moved.
    EXPECT_TRUE(move_project_entries(root(), {}, p("dest")).value().empty());
}

TEST_F(EntryChangesTest, DeletingMovesTheEntryToTheTrash) {
    // The trash lives under the test's data home, with trashed entries in its files folder.
    const auto trash = testing::trash_data_home() / "Trash";
    // Guards against an empty data home, which would point the scan below at a relative path.
    ASSERT_FALSE(trash.parent_path().empty());
    write(project / "doomed/file.txt", "keep me");
    link(outside, project / "out-link");
    ASSERT_TRUE(delete_project_entry(root(), p("doomed"))) ;
    EXPECT_FALSE(fs::exists(project / "doomed"));
    bool found = false;
    // The trashed name may differ from the original, so the scan accepts any name starting with
    // doomed that still holds file.txt.
    for (auto& e : fs::directory_iterator(trash / "files"))
        if (e.path().filename().string().starts_with("doomed") && fs::exists(e.path() / "file.txt")) found = true;
    EXPECT_TRUE(found);
    ASSERT_TRUE(delete_project_entry(root(), p("out-link")));  // the link itself, not its target
    EXPECT_TRUE(fs::exists(outside));
    // A second delete of the same path finds nothing to trash.
    EXPECT_EQ(delete_project_entry(root(), p("doomed")).error(), "目标路径不存在");
    EXPECT_EQ(delete_project_entry(root(), root()).error(), "不允许修改项目根目录");
    EXPECT_TRUE(delete_project_entry(root(), p("gone/x")).error().starts_with("无法解析目标父目录: "));
}

TEST_F(EntryChangesTest, AFolderSwappedForALinkBeforeTrashingIsRefused) {
    (void)testing::trash_data_home();
    write(project / "src/a.txt", "inside");
    write(outside / "a.txt", "outside");
    // The folder swap lands after the delete's checks, so trashing src/a.txt through the link
    // would take outside's file.
    platform::set_after_check_hook_for_testing([&] {
        fs::rename(project / "src", base / "moved");
        link(outside, project / "src");
    });
    auto r = delete_project_entry(root(), p("src/a.txt"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("移动到回收站失败: ")) << r.error();
    // outside/a.txt is still in place with its content.
    EXPECT_EQ(read(outside / "a.txt"), "outside");
}

// The project lives under /dev/shm, apart from the test's trash home; the delete is expected to
// fail and leave x where it is.
TEST(EntryTrash, AVolumeWithoutATrashKeepsTheEntry) {
    (void)testing::trash_data_home();
    struct statfs info{};
    // Skips where /dev/shm is missing or not writable.
    if (::statfs("/dev/shm", &info) != 0 || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    // The process id keeps the folder name distinct between concurrent runs.
    const fs::path project = fs::path("/dev/shm") / ("mivora-tree-" + std::to_string(::getpid()));
    fs::create_directories(project / "x");
    auto r = delete_project_entry(project.string(), (project / "x").string());
    EXPECT_FALSE(r);
    // Guarded so error() is only read on a failed result.
    if (!r) {
        EXPECT_TRUE(r.error().starts_with("移动到回收站失败: ")) << r.error();
    }
    EXPECT_TRUE(fs::exists(project / "x"));
    // No ASSERT comes before this, so the cleanup runs whatever the expectations found.
    fs::remove_all(project);
}

TEST(ClipboardFiles, ReadsLocalPathsOfBothClipboardForms) {
    // Lines starting with # are skipped, CRLF ends lines, %20 is decoded, and only file URIs with
    // an empty or localhost host survive; the https URI and the one naming another host are
    // dropped.
    auto list = host::parse_clipboard_file_uris("# comment\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/srv/x\r\n"
                                                "https://example.com/y\r\nfile://other-host/z\r\n",
                                                false);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string>{"/tmp/a b.txt", "/srv/x"}));
    // With the flag set, the leading "copy" line is not read as a path, and percent-escaped bytes
    // decode to the raw UTF-8 bytes.
    EXPECT_EQ(host::parse_clipboard_file_uris("copy\nfile:///home/u/%E4%B8%AD\n", true).value(),
              std::vector<std::string>{"/home/u/\xE4\xB8\xAD"});
    // Text with no file URI is an empty list, not an error.
    EXPECT_TRUE(host::parse_clipboard_file_uris("plain words", false).value().empty());
    // A malformed escape or an escaped NUL fails the whole parse.
    EXPECT_EQ(host::parse_clipboard_file_uris("file:///bad%zz", false).error(), "读取系统剪贴板中的文件路径失败");
    EXPECT_EQ(host::parse_clipboard_file_uris("file:///nul%00", false).error(), "读取系统剪贴板中的文件路径失败");
}

}  // namespace
}  // namespace mivora
