#pragma once
// A project folder in a temporary folder, with helpers to lay out files, links and git
// repositories, and to read what ended up on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace mivora::testing {

class ProjectFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = std::filesystem::canonical(dir.path());
        project = base / "project";
        std::filesystem::create_directories(project);
        outside = base / "outside";
        std::filesystem::create_directories(outside);
    }

    static void write(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void link(const std::filesystem::path& target, const std::filesystem::path& at) {
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    }
    // Runs a git command in `where` with a fixed identity and no user configuration.
    static void git(const std::filesystem::path& where, const std::string& args) {
        std::string cmd = "cd '" + where.string() + "' && HOME='" + where.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 git -c init.defaultBranch=main " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::string p(const std::string& rel) const { return (project / rel).string(); }

    TempDir dir;
    std::filesystem::path base, project, outside;
};

}  // namespace mivora::testing
