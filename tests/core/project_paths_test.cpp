#include "core/project_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalizeSimplified, ResolvesWhatExistsAndKeepsTheTextOtherwise) {
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "real" / "inner");
    fs::create_directory_symlink(root / "real", root / "link");

    struct Case {
        const char* name;
        fs::path in;
        fs::path out;
    };
    const Case cases[] = {
        {"a link", root / "link", root / "real"},
        {"dot and dot-dot", root / "real" / "." / "inner" / "..", root / "real"},
        {"a trailing slash", fs::path(root.string() + "/real/"), root / "real"},
        {"missing: as given", root / "missing" / ".." / "x ", root / "missing" / ".." / "x "},
        {"blanks are not trimmed", fs::path(" " + (root / "real").string()), fs::path(" " + (root / "real").string())},
        {"empty", fs::path(), fs::path()},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalize_simplified(c.in), c.out) << c.name;

    // A relative path that exists becomes absolute.
    const auto cwd = fs::current_path();
    fs::current_path(root);
    const auto relative = canonicalize_simplified("link/inner");
    fs::current_path(cwd);
    EXPECT_EQ(relative, root / "real" / "inner");
}

}  // namespace
}  // namespace mivora
