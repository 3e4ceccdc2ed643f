/*
 * Checks the path rules that keep file-tree operations inside a project. resolve_project_path
 * handles any path within the root, resolve_project_file handles entries strictly below it, and
 * project_root handles the root itself. The file also covers the sort order of tree entries and
 * list_project_directory. The inputs include links, "..", whitespace and sibling folders whose
 * names share a prefix with the project, and every escape must fail with the same error text. The
 * listing tests also cover folder and broken links, names that are not valid UTF-8, unreadable
 * folders, and ignore verdicts from each git rule source.
 */
#include "features/file_tree/project_paths.hpp"

#include <gtest/gtest.h>

#include "features/file_tree/directory_listing.hpp"
#include "features/file_tree/file_tree_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

using testing::ProjectFolderTest;

class ProjectPathsTest : public ProjectFolderTest {};

// An empty or blank path means the root, and surrounding whitespace is trimmed. ".." is collapsed
// even through a missing folder, so "missing/../../outside/secret" escapes. Links are followed, so
// out-link escapes and in-link resolves to src. The siblings "project-other", "proj" and "Project"
// are all refused, so the containment check is not a string-prefix or case-insensitive match. A
// path inside the project that does not exist resolves to itself.
TEST_F(ProjectPathsTest, ResolvesOnlyPathsThatStayInsideTheProject) {
    write(project / "src/main.rs", "fn main() {}");
    fs::create_directories(base / "project-other");
    fs::create_directories(base / "proj");
    fs::create_directories(base / "Project");
    // out-link leads outside the project and in-link leads back into it; the cases below must
    // refuse the first and follow the second.
    link(outside, project / "out-link");
    link(project / "src", project / "in-link");
    write(outside / "secret", "x");
    const auto root = project;
    struct Case {
        std::string path;
        std::string expected;  // the resolved path, or the error text
    } cases[] = {
        {"", root.string()},
        {"   ", root.string()},
        {"  " + p("src") + "  ", p("src")},
        {p("src/../src/main.rs"), p("src/main.rs")},
        {p(".."), "不允许访问项目目录之外的路径"},
        {p("missing/../../outside/secret"), "不允许访问项目目录之外的路径"},
        {p("missing/../../../x"), "不允许访问项目目录之外的路径"},
        {p("out-link"), "不允许访问项目目录之外的路径"},
        {p("out-link/secret"), "不允许访问项目目录之外的路径"},
        {p("in-link"), p("src")},
        {(base / "project-other").string(), "不允许访问项目目录之外的路径"},
        {(base / "proj").string(), "不允许访问项目目录之外的路径"},
        {(base / "Project").string(), "不允许访问项目目录之外的路径"},
        {p("not-there/x"), p("not-there/x")},
    };
    for (const auto& c : cases) {
        auto r = resolve_project_path(root, c.path);
        // Merging the resolved path and the error text into one string lets a single table hold
        // success and failure cases.
        EXPECT_EQ(r ? r->string() : r.error(), c.expected) << c.path;
    }
    // A missing path, like an empty one, resolves to the root.
    EXPECT_EQ(resolve_project_path(root, std::nullopt).value(), root);
}

// resolve_project_file refuses the root itself, whether written plainly, with a trailing slash or
// reached through "src/..", and uses a different text than the one for escapes. An empty path
// counts as outside here, whereas resolve_project_path maps it to the root. "projectx/a" shares
// the name prefix and is still refused. "a.txt" need not exist.
TEST_F(ProjectPathsTest, AFileMustBeStrictlyInsideTheProject) {
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {project.string(), "不允许修改项目根目录"},
        {project.string() + "/", "不允许修改项目根目录"},
        {p("src/.."), "不允许修改项目根目录"},
        {"", "不允许访问项目目录之外的路径"},
        {(base / "projectx/a").string(), "不允许访问项目目录之外的路径"},
        {p("a.txt"), p("a.txt")},
    };
    // src is created so that "src/.." passes through a real folder before landing on the root.
    fs::create_directories(project / "src");
    for (const auto& c : cases) {
        auto r = resolve_project_file(project, c.path);
        EXPECT_EQ(r ? r->string() : r.error(), c.expected) << c.path;
    }
}

// A missing path and an empty path both give the missing-root error. A link to the project
// resolves to the canonical project path, not to the link.
TEST_F(ProjectPathsTest, TheRootMustExist) {
    EXPECT_EQ(project_root((base / "gone").string()).error(), "项目目录不存在");
    EXPECT_EQ(project_root("").error(), "项目目录不存在");
    link(project, base / "via-link");
    EXPECT_EQ(project_root((base / "via-link").string()).value(), project);
}

// Folders come before files. Names are then compared after lower-casing, and the exact name breaks
// ties, so "A" precedes "a10" and "README" precedes "readme". Digits are compared as text, so
// "a10" precedes "a2". "_x" sorts ahead of letters, and Unicode case folding keeps "Ωmega" next to
// "ωmega".
TEST(TreeOrder, FoldersFirstThenLowerCasedNamesThenExactNames) {
    std::vector<FileTreeEntry> entries;
    for (auto name : {"b", "A", "_x", "README", "readme", "a10", "a2", "Ωmega", "ωmega"})
        entries.push_back({name, name, FileTreeEntryKind::File, false, false});
    entries.push_back({"z", "z", FileTreeEntryKind::Directory, false, false});
    std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return compare_tree_entries(a, b) < 0; });
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "_x", "A", "a10", "a2", "b", "README", "readme", "Ωmega", "ωmega"}));
    // unicode_lower handles context: only the trailing capital sigma becomes the final form.
    EXPECT_EQ(unicode_lower("ΣΑΣ"), "σας");  // final sigma
}

class ListingTest : public ProjectFolderTest {
protected:
    // A failed listing is reported as a test failure, and an empty listing is returned so that the
    // test can go on.
    FileTreeListing list(std::optional<std::string> dir = std::nullopt) {
        auto r = list_project_directory(project.string(), dir ? std::optional<std::string_view>(*dir) : std::nullopt);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : FileTreeListing{};
    }
    static const FileTreeEntry* find(const FileTreeListing& l, const std::string& name) {
        for (auto& e : l.entries)
            if (e.name == name) return &e;
        return nullptr;
    }
};

// A blank directory argument lists the root. The top-level ".git" folder is hidden, folders come
// first, and an invalid byte in a name is replaced with U+FFFD. A link to a folder is listed as a
// file with no children, and a broken link is still listed.
TEST_F(ListingTest, ListsOneLevelWithKindsChildrenAndWithoutTheGitFolder) {
    fs::create_directories(project / ".git");
    write(project / "full/a.txt", "a");
    fs::create_directories(project / "empty");
    fs::create_directories(project / "only-git/.git");
    write(project / "file.txt", "x");
    link(project / "full", project / "folder-link");
    link(base / "nowhere", project / "broken-link");
    std::string bad_name = "bad\xFFname";
    write(project / bad_name, "x");

    auto l = list("  ");
    EXPECT_EQ(l.root_path, project.string());
    EXPECT_EQ(l.directory_path, project.string());
    std::vector<std::string> names;
    for (auto& e : l.entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "full", "only-git", "bad\uFFFDname", "broken-link", "file.txt",
                                               "folder-link"}));
    EXPECT_FALSE(find(l, "empty")->has_children);
    EXPECT_TRUE(find(l, "full")->has_children);
    // only-git reports children because of its ".git" folder, yet listing it shows nothing: the
    // folder counts for has_children but is never shown.
    EXPECT_TRUE(find(l, "only-git")->has_children);
    EXPECT_EQ(find(l, "folder-link")->kind, FileTreeEntryKind::File);
    EXPECT_FALSE(find(l, "folder-link")->has_children);
    EXPECT_EQ(find(l, "full")->path, p("full"));
    EXPECT_TRUE(list(p("only-git")).entries.empty());
    write(project / "sub/.git", "gitdir: elsewhere");
    // Only a ".git" folder is hidden; a ".git" file, as in a linked work tree, is listed like any
    // other entry.
    EXPECT_EQ(list(p("sub")).entries.at(0).name, ".git");
}

// A file or a missing folder as the target gives the not-a-folder error, and so does a file given
// as the project. A link leading out, or a path outside the project, gives the escape error. Only
// a project path that does not exist gives the missing-root error.
TEST_F(ListingTest, RefusesWhatIsNotAFolderOfTheProject) {
    write(project / "file.txt", "x");
    link(outside, project / "out");
    struct Case {
        std::string project_path;
        std::optional<std::string> dir;
        std::string error;
    } cases[] = {
        {project.string(), p("file.txt"), "目标路径不是文件夹"},
        {project.string(), p("missing"), "目标路径不是文件夹"},
        {project.string(), p("out"), "不允许访问项目目录之外的路径"},
        {project.string(), outside.string(), "不允许访问项目目录之外的路径"},
        {p("file.txt"), std::nullopt, "目标路径不是文件夹"},
        {(base / "gone").string(), std::nullopt, "项目目录不存在"},
    };
    for (const auto& c : cases) {
        auto r = list_project_directory(c.project_path, c.dir ? std::optional<std::string_view>(*c.dir) : std::nullopt);
        ASSERT_FALSE(r) << c.project_path;
        EXPECT_EQ(r.error(), c.error);
    }
}

// The test needs root so it can list the folder as an unprivileged user. Mode 0700 keeps that user
// out of "locked", while 0755 on base and project lets the listing itself go ahead. The locked
// folder is still listed, with has_children false, instead of the listing failing.
TEST_F(ListingTest, AnUnreadableChildFolderIsListedWithoutChildren) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    write(project / "locked/a", "a");
    ::chmod((project / "locked").c_str(), 0700);
    ::chmod(base.c_str(), 0755);
    ::chmod(project.c_str(), 0755);
    auto l = testing::as_unprivileged([&] { return list_project_directory(project.string(), std::nullopt); });
    ASSERT_TRUE(l) << l.error();
    EXPECT_FALSE(find(*l, "locked")->has_children);
}

// The rules combine .gitignore, .git/info/exclude and the global excludesFile, which is named
// through GIT_CONFIG_GLOBAL. The folder-only rule "build-out/" matches the folder but not
// "build-out-file". "/apps/web/rooted" is anchored at the repository's work tree, not at the
// project. "target-folder" lies outside the project and is not listed.
TEST_F(ListingTest, IgnoreVerdictsComeFromEveryRuleSourceOfTheRepository) {
    // The repository lies above the project: its rules apply with paths relative to its work tree.
    const auto repo = base / "repo";
    // project is moved into the repository, so list() and p() now work on repo/apps/web.
    project = repo / "apps/web";
    fs::create_directories(project);
    git(repo, "init -q");
    write(repo / ".gitignore", "*.log\nbuild-out/\n/apps/web/rooted\n");
    write(repo / ".git/info/exclude", "excluded.txt\n");
    write(base / "global-ignore", "global-only\n");
    write(base / "global-config", "[core]\n\texcludesFile = " + (base / "global-ignore").string() + "\n");
    write(project / "debug.log", "");
    write(project / "keep.txt", "");
    write(project / "excluded.txt", "");
    write(project / "global-only", "");
    write(project / "build-out/x", "");  // a folder-only rule
    write(project / "rooted/x", "");
    write(project / "build-out-file", "");
    write(base / "target-folder/x", "");
    fs::create_directories(project / "sub");

    testing::ScopedEnv env("GIT_CONFIG_GLOBAL", (base / "global-config").string());
    auto l = list();
    std::map<std::string, bool> verdicts;
    for (auto& e : l.entries) verdicts[e.name] = e.ignored;
    EXPECT_EQ(verdicts, (std::map<std::string, bool>{{"build-out", true},
                                                     {"build-out-file", false},
                                                     {"debug.log", true},
                                                     {"excluded.txt", true},
                                                     {"global-only", true},
                                                     {"keep.txt", false},
                                                     {"rooted", true},
                                                     {"sub", false}}));
}

// A ".gitignore" that matches everything has no effect when the folder is not inside a git
// repository.
TEST_F(ListingTest, NothingIsIgnoredOutsideARepository) {
    write(project / ".gitignore", "*\n");
    write(project / "a.txt", "");
    for (auto& e : list().entries) EXPECT_FALSE(e.ignored) << e.name;
}

}  // namespace
}  // namespace mivora
