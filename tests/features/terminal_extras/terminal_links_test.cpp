// Which files a path printed in a terminal names: the candidates in their order, the bounded
// search of the project for a bare name, and the project-link check.
#include "features/terminal_extras/terminal_links.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so one call can place a file deep in a new tree. The single
// byte makes each file a regular, non-empty file.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

class TerminalLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root and home are built on the canonical temp path, so the expected strings compare
        // equal to the resolved paths even if the temp folder is reached through a symlink.
        root = fs::canonical(dir.path()) / "proj";
        home = fs::canonical(dir.path()) / "home";
        fs::create_directories(root);
        fs::create_directories(home);
        // Home lookup and the clock are injected so that tests can swap in a failing home or a
        // clock that jumps.
        env.home = [this]() -> Result<fs::path> { return home; };
        env.now = [] { return std::chrono::steady_clock::now(); };
    }
    // A failed resolution is recorded as a non-fatal failure and turns into an empty resolution,
    // so the remaining checks in the test still run.
    TerminalLinkResolution resolve(std::string_view wd, std::string_view path) {
        auto r = resolve_terminal_link_targets(root.string(), wd, path, env);
        EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error());
        return r ? *r : TerminalLinkResolution{};
    }
    // Targets outside the project have no relative path and show up as "<outside>", which makes
    // them visible in the compared list.
    std::vector<std::string> relative_paths(const TerminalLinkResolution& r) {
        std::vector<std::string> out;
        for (const auto& t : r.targets) out.push_back(t.project_relative_path.value_or("<outside>"));
        return out;
    }

    testing::TempDir dir;
    fs::path root, home;
    LinkSearchEnvironment env;
};

TEST_F(TerminalLinksTest, RefusedTextsAndTheCandidateOrder) {
    // The NUL case uses an explicit length of 3, otherwise the string_view would stop at the NUL.
    // Every entry, whether blank, a URL, or text with a newline, NUL or carriage return, must give
    // kInvalidLocalFilePath.
    const std::vector<std::string_view> refused = {"", "   ", "https://example.com/a.c", "src/a.c\nrm -rf /",
                                                   std::string_view("a\0b", 3), "a\rb"};
    for (std::string_view bad : refused) {
        auto r = resolve_terminal_link_targets(root.string(), "", bad, env);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), kInvalidLocalFilePath);
    }
    touch(root / "src/main.c");
    // Without the file under the working directory, the root's is found; trimmed text.
    auto r = resolve("packages/app", "  src/main.c  ");
    EXPECT_EQ(relative_paths(r), std::vector<std::string>{"src/main.c"});
    EXPECT_FALSE(r.truncated);
    // With it, only the working directory's.
    touch(root / "packages/app/src/main.c");
    r = resolve("packages/app", "src/main.c");
    EXPECT_EQ(relative_paths(r), std::vector<std::string>{"packages/app/src/main.c"});
    EXPECT_EQ(r.targets[0].kind, "file");
    // The JSON keys come in the order path, kind, inProject, projectRelativePath. The path is
    // absolute, while projectRelativePath is relative to the root, not to the working directory.
    EXPECT_EQ(to_json(r.targets[0]).dump(),
              R"({"path":")" + (root / "packages/app/src/main.c").string() +
                  R"(","kind":"file","inProject":true,"projectRelativePath":"packages/app/src/main.c"})");

    // An absolute path outside the project: one target without the relative path key.
    touch(home / "notes.txt");
    r = resolve("", (home / "notes.txt").string());
    ASSERT_EQ(r.targets.size(), 1u);
    EXPECT_FALSE(r.targets[0].in_project);
    EXPECT_FALSE(to_json(r.targets[0]).contains("projectRelativePath"));
    // Home forms.
    EXPECT_EQ(resolve("", "~/notes.txt").targets.at(0).path, (home / "notes.txt").string());
    // A bare "~" names the home folder itself, so its kind is "directory".
    EXPECT_EQ(resolve("", "~").targets.at(0).kind, "directory");
    // When home lookup fails, its own text ("none") is replaced by kNoHomeFolder.
    env.home = []() -> Result<fs::path> { return fail("none"); };
    EXPECT_EQ(resolve_terminal_link_targets(root.string(), "", "~/x", env).error(), kNoHomeFolder);
    // Nothing found: no targets, not truncated.
    r = resolve("", "missing/file.c");
    EXPECT_TRUE(r.targets.empty());
    EXPECT_FALSE(r.truncated);
}

// Only a/main.c and b/deep/Main.C count. The search matches names without case and skips
// node_modules in any case, skips target, and follows neither the directory link to the outside
// folder nor main-link, which points at a/main.c.
TEST_F(TerminalLinksTest, BareNameSearchSkipsToolFoldersAndLinksAndIgnoresCase) {
    touch(root / "a/main.c");
    touch(root / "b/deep/Main.C");
    touch(root / "node_modules/x/main.c");
    touch(root / "Node_Modules/main.c");
    touch(root / "target/main.c");
    fs::create_directories(dir.path() / "outside");
    touch(dir.path() / "outside/main.c");
    fs::create_directory_symlink(dir.path() / "outside", root / "linked");
    fs::create_symlink(root / "a/main.c", root / "main-link");

    auto r = resolve("", "main.c");
    EXPECT_EQ(relative_paths(r), (std::vector<std::string>{"a/main.c", "b/deep/Main.C"}));
    EXPECT_FALSE(r.truncated);
    // A relative path with a separator is never searched for.
    EXPECT_TRUE(resolve("", "deep/main.c").targets.empty());
}

TEST_F(TerminalLinksTest, TheSearchStopsAtItsLimitsWithTruncatedSet) {
    // Forty matching files, one per folder, are more than kLinkTargetLimit. So the result is cut
    // to the limit, truncated is set, and the kept targets are sorted by path.
    for (int i = 0; i < 40; ++i) touch(root / ("d" + std::to_string(i)) / "same.txt");
    auto r = resolve("", "same.txt");
    EXPECT_EQ(r.targets.size(), kLinkTargetLimit);
    EXPECT_TRUE(r.truncated);
    EXPECT_TRUE(std::is_sorted(r.targets.begin(), r.targets.end(), [](auto& a, auto& b) { return a.path < b.path; }));

    // A clock that jumps past the time bound stops the search at its first check.
    auto calls = std::make_shared<int>(0);
    // The first call returns the clock's epoch and every later call returns one second after it.
    // The first check therefore sees a full second gone, and the search ends with nothing found
    // but truncated set.
    env.now = [calls] {
        return std::chrono::steady_clock::time_point{} + (++*calls > 1 ? std::chrono::seconds(1) : std::chrono::seconds(0));
    };
    r = resolve("", "same.txt");
    EXPECT_TRUE(r.targets.empty());
    EXPECT_TRUE(r.truncated);

    // Folders deeper than the depth limit are not entered.
    env.now = [] { return std::chrono::steady_clock::now(); };
    fs::path deep = root / "deep";
    // This builds kLinkDepthLimit + 1 nested "n" folders below "deep", so the file lies past the
    // limit. Skipping a folder for depth sets truncated even though nothing is found.
    for (int i = 0; i < kLinkDepthLimit + 1; ++i) deep /= "n";
    touch(deep / "deepest.txt");
    r = resolve("", "deepest.txt");
    EXPECT_TRUE(r.targets.empty());
    EXPECT_TRUE(r.truncated);
}

// Project links accept only paths that stay under the root after resolution. A symlink pointing
// outside and a "../.." path are both refused. An empty path names the root, a directory, and the
// JSON has only path and kind.
TEST_F(TerminalLinksTest, ProjectLinks) {
    touch(root / "src/a.c");
    touch(dir.path() / "elsewhere.txt");
    fs::create_symlink(dir.path() / "elsewhere.txt", root / "escape");
    auto file = resolve_project_link_target(root.string(), (root / "src/a.c").string());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(to_json(*file).dump(), R"({"path":")" + (root / "src/a.c").string() + R"(","kind":"file"})");
    EXPECT_EQ(resolve_project_link_target(root.string(), "")->kind, "directory");
    EXPECT_EQ(resolve_project_link_target(root.string(), (dir.path() / "elsewhere.txt").string()).error(),
              "不允许访问项目目录之外的路径");
    // A link inside that leads outside is outside.
    EXPECT_EQ(resolve_project_link_target(root.string(), (root / "escape").string()).error(), "不允许访问项目目录之外的路径");
    EXPECT_EQ(resolve_project_link_target(root.string(), (root / "src/../../x").string()).error(),
              "不允许访问项目目录之外的路径");
    EXPECT_EQ(resolve_project_link_target(root.string(), (root / "gone.c").string()).error(), "目标路径不存在或无法访问");
    EXPECT_EQ(resolve_project_link_target((dir.path() / "nope").string(), "x").error(), "项目目录不存在");
}

TEST(TerminalLinkNames, CaseAndComponents) {
    EXPECT_TRUE(names_equal_ignoring_case("Main.C", "main.c"));
    // Case folding also covers non-ASCII letters such as Ä and ä.
    EXPECT_TRUE(names_equal_ignoring_case("ÄRGER.txt", "ärger.txt"));
    EXPECT_FALSE(names_equal_ignoring_case("main.c", "main.cc"));
    // path_within_root compares whole components and is case-sensitive. The root itself counts, a
    // trailing slash on the root is fine, and "/w/apple" is not under "/w/app".
    EXPECT_TRUE(path_within_root("/w/app", "/w/app"));
    EXPECT_TRUE(path_within_root("/w/app/x", "/w/app/"));
    EXPECT_FALSE(path_within_root("/w/ap", "/w/app"));
    EXPECT_FALSE(path_within_root("/w/apple", "/w/app"));
    EXPECT_FALSE(path_within_root("/w/App/x", "/w/app"));
}

}  // namespace
}  // namespace mivora
