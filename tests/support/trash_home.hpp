#pragma once
// One freedesktop trash for the whole test process: GIO reads XDG_DATA_HOME once per process, so
// every test that trashes files shares the folder set here before the first trash call.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace mivora::testing {

// The process's XDG_DATA_HOME (a fresh folder under the temporary folder, left for the system to
// clean); its trash is "<it>/Trash".
inline const std::filesystem::path& trash_data_home() {
    static const std::filesystem::path home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "mivora-xdg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::path{};
        ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return home;
}

}  // namespace mivora::testing
