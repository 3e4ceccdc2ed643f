// What interrupted atomic writes left behind is removed at start: only our own temporary names, only
// in our own folders, only regular files, and only once they are a minute old.
#include "app/stale_temp_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

void age(const fs::path& path, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StaleTempFiles, OnlyOurOldTemporaryFilesInOurFoldersGo) {
    testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path shells = data / "shell-integration";
    const fs::path recovery = data / "workspace-recovery";
    fs::create_directories(shells / "zsh");
    fs::create_directories(recovery);
    const fs::path outside = dir.path() / "elsewhere.txt";
    std::ofstream(outside) << "not ours";

    enum class Kind { file, folder, link };
    struct Case {
        fs::path path;
        Kind kind;
        int age_seconds;
        bool removed;
    };
    const std::string hex32(32, 'a');
    std::string snapshot_name(64, 'f');
    snapshot_name += ".json";
    std::string key_temp = "settings-protection.key.tmp-";
    key_temp += hex32;
    std::string short_key_temp = "settings-protection.key.tmp-";
    short_key_temp += hex32.substr(1);
    std::string other_key_temp = "other.key.tmp-";
    other_key_temp += hex32;
    const std::vector<Case> cases = {
        // write_file_atomic's temporary files
        {data / ".runtime-v1.json.0123456789ab.tmp", Kind::file, 120, true},
        {data / ".runtime-v1.json.ABCDEF012345.tmp", Kind::file, 120, true},
        {data / ".runtime-v1.json.abcdefabcdef.tmp", Kind::file, 10, false},  // a write may still be at it
        {data / ".runtime-v1.json.0123456789a.tmp", Kind::file, 120, false},  // 11 digits
        {data / ".runtime-v1.json.0123456789xy.tmp", Kind::file, 120, false},
        {data / ".0123456789ab.tmp", Kind::file, 120, false},                 // no target name
        {shells / ".mivora.bash.00112233aabb.tmp", Kind::file, 120, true},
        {shells / "zsh" / "..zshenv.00112233aabb.tmp", Kind::file, 120, true},
        // the protection key's
        {data / key_temp, Kind::file, 120, true},
        {data / short_key_temp, Kind::file, 120, false},
        {data / other_key_temp, Kind::file, 120, false},
        // the snapshot writer's, in the snapshot folder only
        {recovery / ".tmpAbC123", Kind::file, 120, true},
        {recovery / ".tmpAbC12", Kind::file, 120, false},
        {recovery / ".tmpAbC12!", Kind::file, 120, false},
        {data / ".tmpAbC123", Kind::file, 120, false},
        {recovery / snapshot_name, Kind::file, 120, false},
        // our own files, and what is not a regular file
        {data / "mivora.db", Kind::file, 120, false},
        {data / "settings-protection.key", Kind::file, 120, false},
        {recovery / ".tmpZZZZZZ", Kind::folder, 120, false},
        {data / ".notes.0123456789ab.tmp", Kind::link, 120, false},
    };
    for (const auto& c : cases) {
        switch (c.kind) {
            case Kind::file: std::ofstream(c.path) << "partial"; break;
            case Kind::folder: fs::create_directory(c.path); break;
            case Kind::link: fs::create_symlink(outside, c.path); break;
        }
        age(c.path, c.age_seconds);
    }

    std::size_t expected = 0;
    for (const auto& c : cases) expected += c.removed ? 1 : 0;
    EXPECT_EQ(remove_stale_temp_files(data), expected);
    for (const auto& c : cases) {
        std::error_code ec;
        EXPECT_EQ(!fs::exists(fs::symlink_status(c.path, ec)), c.removed) << c.path;
    }
    EXPECT_TRUE(fs::exists(outside));  // a link is never followed

    // Folders that do not exist yet are no error.
    EXPECT_EQ(remove_stale_temp_files(dir.path() / "fresh"), 0u);
}

}  // namespace
}  // namespace mivora
