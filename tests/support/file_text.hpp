#pragma once
// Whole-file reads and writes for tests that look at or tamper with what the code stored on disk.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mivora::testing {

// The file's bytes, or "" when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file's content with `text`, creating it when missing.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace mivora::testing
