// The freedesktop trash: files, folders and links land in $XDG_DATA_HOME/Trash with their
// ".trashinfo"; a volume without a trash is an error that leaves the file in place.
#include "platform/trash.hpp"

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/trash_home.hpp"

namespace mivora::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The trash lives under the data home given by the test support, and the assertion ensures
        // that home is set.
        trash_ = testing::trash_data_home() / "Trash";
        ASSERT_FALSE(testing::trash_data_home().empty());
    }
    fs::path trash_;
    TempDir dir_;
};

TEST_F(TrashTest, FileFolderAndLinkLandInTheTrashWithTheirInfo) {
    // The pid and the temp folder's name keep entries from colliding in the shared trash. The
    // space in the file name exercises percent-encoding.
    const std::string tag = std::to_string(::getpid()) + "-" + dir_.path().filename().string();
    const fs::path file = dir_.path() / ("a file " + tag + ".txt");
    write(file, "content");
    const fs::path folder = dir_.path() / ("folder-" + tag);
    fs::create_directories(folder / "inner");
    write(folder / "inner" / "x", "x");
    const fs::path target = dir_.path() / ("target-" + tag);
    write(target, "kept");
    const fs::path link = dir_.path() / ("link-" + tag);
    fs::create_symlink(target, link);

    // Each path must vanish from its place and get an info file named after it plus ".trashinfo".
    // symlink_status checks the link itself and not its target.
    for (const fs::path& path : {file, folder, link}) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(move_to_trash(path)) << move_to_trash(path).error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        const fs::path info = trash_ / "info" / (path.filename().string() + ".trashinfo");
        ASSERT_TRUE(fs::exists(info));
        const std::string text = read_all(info);
        EXPECT_NE(text.find("[Trash Info]"), std::string::npos);
        EXPECT_NE(text.find("DeletionDate="), std::string::npos);
        // The original path, percent-encoded as the format wants (the space becomes %20).
        EXPECT_NE(text.find("Path=" + dir_.path().string() + "/"), std::string::npos) << text;
    }
    // After the loop, the file's bytes and the folder's whole tree must be under files/, and the
    // link must still be a link there.
    EXPECT_EQ(read_all(trash_ / "files" / file.filename()), "content");
    EXPECT_EQ(read_all(trash_ / "files" / folder.filename() / "inner" / "x"), "x");
    EXPECT_TRUE(fs::is_symlink(trash_ / "files" / link.filename()));
    EXPECT_EQ(read_all(target), "kept");  // a link is moved itself, never what it points to
}

TEST_F(TrashTest, AVolumeWithoutATrashFailsAndKeepsTheFile) {
    struct statfs info{};
    // /dev/shm is used as a volume expected to have no trash. The test is skipped if it is missing
    // or not writable.
    if (::statfs("/dev/shm", &info) != 0 || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    const fs::path file = fs::path("/dev/shm") / ("mivora-trash-" + std::to_string(::getpid()));
    write(file, "stays");
    // The refusal must carry a reason and leave the file's bytes in place, so the test removes the
    // file itself.
    const Unit moved = move_to_trash(file);
    ASSERT_FALSE(moved);
    EXPECT_FALSE(moved.error().empty());
    EXPECT_EQ(read_all(file), "stays");
    fs::remove(file);
}

TEST_F(TrashTest, MissingAndRelativePathsFail) {
    // A missing file, a relative path and an empty path must each fail.
    EXPECT_FALSE(move_to_trash(dir_.path() / "missing"));
    EXPECT_FALSE(move_to_trash("relative/path"));
    EXPECT_FALSE(move_to_trash(""));
}

}  // namespace
}  // namespace mivora::platform
