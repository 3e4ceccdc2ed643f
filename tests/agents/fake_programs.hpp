#pragma once
// Stand-ins for agent and helper programs: shell scripts written into a temporary folder.
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace mivora::testing {

class FakePrograms {
public:
    FakePrograms() { std::filesystem::create_directories(bin()); }

    // The folder that holds the programs.
    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path root() const { return dir_.path(); }

    // An executable "#!/bin/sh" script named `name` running `body`.
    std::filesystem::path script(const std::string& name, const std::string& body) const {
        namespace fs = std::filesystem;
        auto path = bin() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return path;
    }

private:
    TempDir dir_;
};

}  // namespace mivora::testing
