/*
 * Tests the window side of opening projects. It covers the label derived from a project path, the
 * registry that maps window labels to project contexts, and path normalization and validation.
 * Through the WindowApp fake it covers the commands that open, focus, list and release project
 * windows. The disposition table checks which window ends up showing the target, whether the
 * caller survives, and whether the caller's old sessions are closed. Later tests pin down the
 * error order, label collisions, stale registry entries and two concurrent opens of one path.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/project_paths.hpp"
#include "features/project_windows/project_window_label.hpp"
#include "features/project_windows/project_windows.hpp"
#include "features/project_windows/window_test_support.hpp"

namespace mivora {
namespace {

using testing::WindowApp;

TEST(ProjectWindowLabel, IsTheSipHashOfThePathAndStaysTheSame) {
    // The label is "project:" plus the hex hash of the path string exactly as given.
    EXPECT_EQ(project_window_label("abc"), "project:ef09e0f4895a251d");
    EXPECT_EQ(project_window_label("/work/demo"), project_window_label(std::string("/work/") + "demo"));
    // No normalization happens here: a trailing slash makes a different label. Callers must
    // normalize first.
    EXPECT_NE(project_window_label("/work/demo"), project_window_label("/work/demo/"));
    // Lower-case hexadecimal without leading zeros: never "project:0…".
    for (const char* path : {"", "a", "/x", "/home/user/projects/a-rather-long-project-name"}) {
        const std::string label = project_window_label(path);
        ASSERT_TRUE(label.starts_with("project:"));
        const std::string hex = label.substr(8);
        EXPECT_FALSE(hex.empty());
        EXPECT_LE(hex.size(), 16u);
        // A hash of zero would print as "0". Any other value has no leading zeros, so the hex part
        // holds 1 to 16 characters.
        EXPECT_TRUE(hex == "0" || hex[0] != '0') << label;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << label;
    }
}

// The registry keeps a path index beside the label map. Every change to a label's context must
// also update the index.
TEST(WindowRegistry, KeepsOnePathPerLabelAndSortsByPath) {
    WindowRegistry registry;
    registry.set_window_project_context("w1", "/b", "b");
    registry.set_window_project_context("w2", "/a", "a");
    // w1 switches from /b to /c: /b leaves the path index.
    registry.set_window_project_context("w1", "/c", "c");
    EXPECT_FALSE(registry.window_for_project("/b"));
    EXPECT_EQ(registry.window_for_project("/c"), "w1");

    // The list is sorted by project path, not by label or insertion order: w2's /a comes before
    // w1's /c.
    auto listed = registry.list_project_contexts();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].project_path, "/a");
    EXPECT_EQ(listed[1].project_path, "/c");

    auto removed = registry.release_window_project_context("w2");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->project_path, "/a");
    EXPECT_FALSE(registry.window_for_project("/a"));
    // A second release finds nothing and returns empty.
    EXPECT_FALSE(registry.release_window_project_context("w2"));
    // A label with no entry reads as launcher mode, not as missing.
    EXPECT_EQ(registry.get_window_project_context("w2").mode, "launcher");

    // "main" back to launcher mode drops its project from the index.
    registry.set_window_project_context("main", "/m", "m");
    // Resetting main to launcher must also remove /m from the path index.
    registry.register_main_launcher_context();
    EXPECT_FALSE(registry.window_for_project("/m"));
    // The launcher context serializes with null path and name, not with the keys left out.
    EXPECT_EQ(write_json_of(registry.get_window_project_context("main")),
              json({{"windowLabel", "main"}, {"mode", "launcher"}, {"projectPath", nullptr}, {"projectName", nullptr}}));
}

TEST(ProjectPaths, NormalizeValidateAndNames) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "demo");
    std::ofstream(dir.path() / "file.txt") << "x";
    const std::string demo = std::filesystem::canonical(dir.path() / "demo").string();

    // Surrounding ASCII and ideographic (U+3000) whitespace is trimmed. An existing path is then
    // made canonical, which resolves the temp folder to its real location.
    EXPECT_EQ(normalize_project_path("  " + (dir.path() / "demo").string() + "\u3000"), demo);
    EXPECT_EQ(normalize_project_path(" \t").error(), "项目路径不能为空");
    // A missing path is only trimmed, not refused. Existence is checked separately by
    // validate_project_directory.
    EXPECT_EQ(normalize_project_path("/no/such/folder "), "/no/such/folder");
    EXPECT_EQ(validate_project_directory("/no/such/folder").error(), "项目目录不存在: /no/such/folder");
    EXPECT_EQ(validate_project_directory((dir.path() / "file.txt").string()).error(),
              "项目路径不是目录: " + std::filesystem::canonical(dir.path() / "file.txt").string());
    // Backslashes count as separators and a trailing one is ignored. The root path keeps "/" as
    // its name.
    EXPECT_EQ(project_name_from_path("D:\\work\\demo\\"), "demo");
    EXPECT_EQ(project_name_from_path("/work/demo"), "demo");
    EXPECT_EQ(project_name_from_path("/"), "/");
}

// ---- dispositions --------------------------------------------------------------------------------

struct DispositionCase {
    // Shown by SCOPED_TRACE so a failing row names itself.
    std::string name;
    std::string caller;                    // "main" or another label
    std::optional<std::string> caller_shows;  // project name the caller shows first, if any
    std::optional<std::string> open_elsewhere;  // label of a window that already shows the target
    // The open mode sent to the command: "auto", "current_window" or "new_window".
    std::string disposition;
    // Expected:
    std::string shown_by;  // "caller", "new" (project:{hash}) or the label of open_elsewhere
    // Whether the caller's window is gone after the call.
    bool caller_destroyed;
    // Whether the caller's previous project sessions were closed. Only a caller that switches away
    // from a shown project closes them.
    bool old_sessions_closed;
};

// With "auto", the launcher main is reused, a project window leads to a new window, and any other
// launcher is replaced by a new window. An existing window for the target wins over every
// disposition, and a launcher caller then goes away.
TEST(OpenProjectWindow, DispositionTable) {
    const std::vector<DispositionCase> cases = {
        {"auto from launcher main reuses main", "main", {}, {}, "auto", "caller", false, false},
        {"auto from main showing a project opens a new window", "main", "other", {}, "auto", "new", false, false},
        {"auto from another launcher opens a new window and drops the caller", "project:launcher", {}, {}, "auto", "new",
         true, false},
        {"current_window switches the caller and closes the old sessions", "main", "other", {}, "current_window",
         "caller", false, true},
        {"current_window from a launcher reuses it", "project:launcher", {}, {}, "current_window", "caller", false, false},
        {"new_window from launcher main drops main", "main", {}, {}, "new_window", "new", true, false},
        {"new_window from a project window keeps the caller", "main", "other", {}, "new_window", "new", false, false},
        {"open elsewhere: a launcher caller goes away", "main", {}, "project:elsewhere", "current_window",
         "project:elsewhere", true, false},
        {"open elsewhere: a project caller stays", "main", "other", "project:elsewhere", "new_window",
         "project:elsewhere", false, false},
        {"open elsewhere wins over auto", "project:launcher", {}, "project:elsewhere", "auto", "project:elsewhere", true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Main always exists, so the caller's and the other window's labels are added only when
        // needed.
        std::vector<std::string> labels = {"main"};
        if (c.caller != "main") labels.push_back(c.caller);
        if (c.open_elsewhere) labels.push_back(*c.open_elsewhere);
        WindowApp w(labels);
        const std::string target = w.project("target");
        std::optional<std::string> old_path;
        if (c.caller_shows) {
            old_path = w.project(*c.caller_shows);
            w.registry->set_window_project_context(c.caller, *old_path, *c.caller_shows);
        }
        // The other window is registered for the target before the call, so the command must find
        // and focus it instead of opening one.
        if (c.open_elsewhere) w.registry->set_window_project_context(*c.open_elsewhere, target, "target");

        auto answer = w.call("open_project_window", {{"path", target}, {"disposition", c.disposition}}, c.caller);
        ASSERT_TRUE(answer.ok) << answer.body;
        auto context = json::parse(answer.body);

        // "new" maps to the label hashed from the target path, because a new window takes
        // project_window_label of its project.
        const std::string expected_label = c.shown_by == "caller" ? c.caller
                                           : c.shown_by == "new"  ? project_window_label(target)
                                                                  : c.shown_by;
        EXPECT_EQ(context, json({{"windowLabel", expected_label},
                                 {"mode", "project"},
                                 {"projectPath", target},
                                 {"projectName", "target"}}));
        EXPECT_EQ(w.registry->window_for_project(target), expected_label);
        // Exactly one window shows the target after the call. A duplicate would break the
        // one-path-per-window rule.
        EXPECT_EQ(w.labels_showing(target), std::vector<std::string>{expected_label});
        auto shown = w.app->get_window(expected_label);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->is_visible());
        EXPECT_TRUE(shown->is_focused());
        EXPECT_EQ(w.app->get_window(c.caller) == nullptr, c.caller_destroyed);
        // A surviving caller that did not take the target must still show its old project.
        if (c.shown_by != "caller" && !c.caller_destroyed && old_path) {
            EXPECT_EQ(w.registry->get_window_project_context(c.caller).project_path, old_path) << "the caller changed";
        }
        EXPECT_EQ(!w.sessions->closed_projects().empty(), c.old_sessions_closed);
        if (c.old_sessions_closed) {
            EXPECT_EQ(w.sessions->closed_projects(), std::vector<std::string>{*old_path});
        }
        if (c.shown_by == "caller") {
            EXPECT_EQ(shown->title(), "target");
        }
        if (c.shown_by == "new") {
            EXPECT_EQ(shown->title(), "target");
            // A new window loads the app page with a window parameter in the fragment.
            EXPECT_NE(shown->url().find("/index.html#w="), std::string::npos) << shown->url();
        }
    }
}

// The path is checked first, then the disposition. A bad disposition with a valid path fails on
// the disposition. With a missing path it fails on the path. A missing disposition key fails
// earlier, when the arguments are read.
TEST(OpenProjectWindow, RefusalsComeInTheirOrder) {
    WindowApp w;
    const std::string target = w.project("target");
    struct Case {
        json payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"path", target}, {"disposition", "sideways"}}, "Unsupported project open disposition: sideways"},
        {{{"path", "/no/such/project"}, {"disposition", "sideways"}}, "项目目录不存在: /no/such/project"},
        {{{"path", "  "}, {"disposition", "auto"}}, "项目路径不能为空"},
        {{{"path", target}}, "invalid args `disposition` for command `open_project_window`: command open_project_window "
                             "missing required key disposition"},
    };
    for (const auto& c : cases) {
        auto answer = w.call("open_project_window", c.payload);
        EXPECT_FALSE(answer.ok);
        // Errors come back as JSON-encoded strings.
        EXPECT_EQ(answer.body, json(c.error).dump());
    }
    // Even when the project is open elsewhere, an unknown disposition is refused and nothing moves.
    w.registry->set_window_project_context("main", target, "target");
    // Disposition names are case-sensitive, and they are checked before the open-elsewhere
    // shortcut, so nothing is focused or moved.
    auto answer = w.call("open_project_window", {{"path", target}, {"disposition", "AUTO"}});
    EXPECT_EQ(answer.body, json("Unsupported project open disposition: AUTO").dump());
}

TEST(OpenProjectWindow, OpeningTheCallersOwnProjectChangesNothing) {
    WindowApp w;
    const std::string target = w.project("target");
    // Main is a launcher, so "auto" loads the project into main.
    ASSERT_TRUE(w.call("open_project_window", {{"path", target}, {"disposition", "auto"}}).ok);
    auto tap = w.tap("main", {"window-context-updated"});
    // The trailing slash normalizes to the same path, so main already shows the target. No
    // sessions are closed and no context event is sent.
    auto again = w.call("open_project_window", {{"path", target + "/"}, {"disposition", "current_window"}});
    ASSERT_TRUE(again.ok) << again.body;
    EXPECT_EQ(json::parse(again.body)["windowLabel"], "main");
    EXPECT_TRUE(w.sessions->closed_projects().empty());
    EXPECT_TRUE(tap->payloads("window-context-updated").empty());
}

// Only the window that switched hears window-context-updated. Its old project's sessions close and
// its title becomes the new project's name.
TEST(OpenProjectWindow, ContextUpdateGoesToTheSwitchedWindowOnly) {
    WindowApp w({"main", "project:other"});
    const std::string a = w.project("a");
    const std::string b = w.project("b");
    w.registry->set_window_project_context("main", a, "a");
    auto main_tap = w.tap("main", {"window-context-updated"});
    auto other_tap = w.tap("project:other", {"window-context-updated"});

    auto answer = w.call("open_project_window", {{"path", b}, {"disposition", "current_window"}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(main_tap->payloads("window-context-updated"),
              std::vector<json>{json({{"windowLabel", "main"}, {"mode", "project"}, {"projectPath", b}, {"projectName", "b"}})});
    EXPECT_TRUE(other_tap->payloads("window-context-updated").empty());
    EXPECT_EQ(w.sessions->closed_projects(), std::vector<std::string>{a});
    EXPECT_EQ(w.app->get_window("main")->title(), "b");
}

TEST(OpenProjectWindow, AStaleEntryIsReleasedAndTheProjectOpens) {
    WindowApp w;
    const std::string target = w.project("target");
    // The entry names a window that does not exist, so it must not count as the project being
    // open.
    w.registry->set_window_project_context("project:gone", target, "target");
    auto answer = w.call("open_project_window", {{"path", target}, {"disposition", "auto"}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["windowLabel"], "main");
    // The open releases the stale entry, then opens the project as if it were not open, here in
    // the launcher main.
    EXPECT_EQ(w.registry->get_window_project_context("project:gone").mode, "launcher");
    EXPECT_EQ(w.labels_showing(target), std::vector<std::string>{"main"});
}

// A window keeps its label when it switches projects; reopening the first project must not land on
// that window.
TEST(OpenProjectWindow, ASwitchedWindowDoesNotStandInForItsOldProject) {
    WindowApp w;
    const std::string x = w.project("x");
    const std::string a = w.project("a");
    const std::string b = w.project("b");
    w.registry->set_window_project_context("main", x, "x");

    // Main shows x, so "new_window" creates a window under the label hashed from a.
    auto first = w.call("open_project_window", {{"path", a}, {"disposition", "new_window"}});
    ASSERT_TRUE(first.ok) << first.body;
    const std::string label_a = project_window_label(a);
    ASSERT_EQ(json::parse(first.body)["windowLabel"], label_a);

    // The window of A switches to B.
    ASSERT_TRUE(w.call("open_project_window", {{"path", b}, {"disposition", "current_window"}}, label_a).ok);
    EXPECT_EQ(w.registry->get_window_project_context(label_a).project_path, b);

    // Opening A again gets A its own window.
    auto reopened = w.call("open_project_window", {{"path", a}, {"disposition", "new_window"}});
    ASSERT_TRUE(reopened.ok) << reopened.body;
    auto context = json::parse(reopened.body);
    EXPECT_EQ(context["projectPath"], a);
    // The hashed label is taken by the window that now shows b, so the new window gets the label
    // with "-2" appended.
    EXPECT_EQ(context["windowLabel"], label_a + "-2");
    EXPECT_TRUE(w.app->get_window(label_a + "-2"));
    EXPECT_EQ(w.registry->get_window_project_context(label_a).project_path, b);
    EXPECT_EQ(w.labels_showing(a), std::vector<std::string>{label_a + "-2"});

    // And that window is found for A from now on.
    auto focused = w.call("focus_existing_project_window", {{"path", a}});
    // focus_existing_project_window answers with a JSON boolean.
    EXPECT_EQ(focused.body, "true");
    auto again = w.call("open_project_window", {{"path", a}, {"disposition", "new_window"}});
    EXPECT_EQ(json::parse(again.body)["windowLabel"], label_a + "-2");
}

// Two opens of one path at once: one window shows it, and its registry entry survives. Both callers
// show a project, so each first closes its old sessions; the fake holds each there until the other
// arrives too, which only happens when the two openings overlap.
TEST(OpenProjectWindow, ConcurrentOpensOfOnePathLeaveOneWindow) {
    WindowApp w({"main", "project:caller"});
    const std::string target = w.project("target");
    w.registry->set_window_project_context("main", w.project("x"), "x");
    w.registry->set_window_project_context("project:caller", w.project("y"), "y");
    // The fake holds each session close until two callers have arrived or 300 ms pass. This forces
    // both opens to overlap.
    w.sessions->set_rendezvous(2, std::chrono::milliseconds(300));

    // The barrier releases both threads together, so neither open finishes before the other
    // starts.
    std::barrier start(2);
    testing::RecordedAnswer answers[2];
    const std::string callers[2] = {"main", "project:caller"};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            start.arrive_and_wait();
            answers[i] = w.call("open_project_window", {{"path", target}, {"disposition", "current_window"}}, callers[i]);
        });
    for (auto& t : threads) t.join();

    ASSERT_TRUE(answers[0].ok) << answers[0].body;
    ASSERT_TRUE(answers[1].ok) << answers[1].body;
    // Whatever the interleaving, exactly one window shows the target, and both answers name it.
    const auto shown_by = w.labels_showing(target);
    ASSERT_EQ(shown_by.size(), 1u) << "two windows show one project";
    EXPECT_EQ(json::parse(answers[0].body)["windowLabel"], shown_by[0]);
    EXPECT_EQ(json::parse(answers[1].body)["windowLabel"], shown_by[0]);
    EXPECT_EQ(w.registry->window_for_project(target), shown_by[0]);
    // The window that lost the race still shows its own project.
    const std::string loser = shown_by[0] == "main" ? "project:caller" : "main";
    // The losing caller closed its sessions but did not switch. It still shows its own project.
    EXPECT_EQ(w.registry->get_window_project_context(loser).mode, "project");
}

// ---- the other window commands ------------------------------------------------------------------

TEST(WindowCommands, ExistingPathsContextsAndListing) {
    WindowApp w({"main", "project:one", "project:two"});
    const std::string a = w.project("a");
    const std::string b = w.project("b");
    std::filesystem::create_directories(w.projects.path() / "real");
    std::filesystem::create_directory_symlink(w.projects.path() / "real", w.projects.path() / "link");

    // Empty and missing paths are dropped, surrounding spaces are trimmed, and a symlink becomes
    // its canonical target. Input order is kept.
    auto existing = w.call("get_existing_project_paths",
                           {{"paths", {a, "", "/no/such/path", (w.projects.path() / "link").string(), " " + b + " "}}});
    EXPECT_EQ(json::parse(existing.body),
              json({a, std::filesystem::canonical(w.projects.path() / "real").string(), b}));

    // The command answers for the calling window, here a window with no entry.
    EXPECT_EQ(json::parse(w.call("get_window_project_context", json::object(), "project:one").body),
              json({{"windowLabel", "project:one"}, {"mode", "launcher"}, {"projectPath", nullptr}, {"projectName", nullptr}}));

    w.registry->set_window_project_context("project:two", a, "a");
    w.registry->set_window_project_context("project:one", b, "b");
    // "0-first" would sort first, but its window does not exist.
    w.registry->set_window_project_context("project:closed", w.project("0-first"), "0-first");
    // Listed by path, without "main" (launcher) and without the entry whose window is gone.
    auto listed = json::parse(w.call("list_open_project_windows", json(nullptr)).body);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["windowLabel"], "project:two");
    EXPECT_EQ(listed[1]["windowLabel"], "project:one");
    // Listing only filters. It does not release stale entries, unlike focus and open.
    EXPECT_EQ(w.registry->get_window_project_context("project:closed").mode, "project") << "listing keeps stale entries";

    // Release answers null and clears both the context and the path index.
    EXPECT_EQ(w.call("release_window_project_context", json::object(), "project:one").body, "null");
    EXPECT_EQ(w.registry->get_window_project_context("project:one").mode, "launcher");
    EXPECT_FALSE(w.registry->window_for_project(b));
}

TEST(WindowCommands, FocusExistingAndCloseProjectSessions) {
    WindowApp w({"main", "project:one"});
    const std::string a = w.project("a");
    // A project with no window answers false, not an error.
    EXPECT_EQ(w.call("focus_existing_project_window", {{"path", a}}).body, "false");
    w.registry->set_window_project_context("project:one", a, "a");
    auto one = w.app->get_window("project:one");
    (void)one->hide();
    (void)one->minimize();
    // The path is trimmed first. A hidden, minimized window is shown, restored and focused.
    EXPECT_EQ(w.call("focus_existing_project_window", {{"path", " " + a}}).body, "true");
    EXPECT_TRUE(one->is_visible());
    EXPECT_FALSE(one->is_minimized());
    EXPECT_TRUE(one->is_focused());

    w.registry->set_window_project_context("project:gone", w.project("b"), "b");
    // A stale entry answers false and is released along the way.
    EXPECT_EQ(w.call("focus_existing_project_window", {{"path", w.project("b")}}).body, "false");
    EXPECT_EQ(w.registry->get_window_project_context("project:gone").mode, "launcher");
    // A path that does not exist is an error here, unlike in close_project_sessions below.
    EXPECT_EQ(w.call("focus_existing_project_window", {{"path", "/no/such"}}).body,
              json("项目目录不存在: /no/such").dump());

    // The path need not exist; it is normalized first.
    EXPECT_EQ(w.call("close_project_sessions", {{"projectPath", " /not/yet/there "}}).body, "null");
    EXPECT_EQ(w.call("close_project_sessions", {{"projectPath", " " + a + "/ "}}).body, "null");
    // Paths are recorded after normalization: trimmed, and without the trailing slash.
    EXPECT_EQ(w.sessions->closed_projects(), (std::vector<std::string>{"/not/yet/there", a}));
    // Only an empty path is refused.
    EXPECT_EQ(w.call("close_project_sessions", {{"projectPath", ""}}).body, json("项目路径不能为空").dump());
}

}  // namespace
}  // namespace mivora
