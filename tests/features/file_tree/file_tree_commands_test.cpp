/*
 * Exercises the file-tree and project-icon IPC commands end to end. The fixture opens a database
 * under the temporary base folder, builds a test app that manages it, and registers both command
 * groups into one table. Each call builds an invocation bound to the app's main window, dispatches
 * it on the shared task runtime and blocks on a probe until an answer is recorded. The tests cover
 * the registered command signatures, JSON and raw-byte answers, write conflicts, the order in
 * which synchronous tree changes run, the headless clipboard, and icon preference events. Those
 * events are gathered and read only under the fixture's mutex.
 */
#include "features/file_tree/file_tree_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "database/database.hpp"
#include "features/file_tree/file_tree_fixture.hpp"
#include "features/project_icon/icon_detection.hpp"
#include "features/project_icon/project_icon_commands.hpp"
#include "host/file_clipboard.hpp"
#include "support/invocation.hpp"
#include "support/test_app.hpp"

namespace fs = std::filesystem;

namespace mivora {
namespace {

class FileTreeCommandsTest : public testing::ProjectFolderTest {
protected:
    // The base SetUp must run first because it creates the base and project folders. The database
    // sits under base/"data", outside the project, and is given to the builder before the app is
    // made. The listener is attached before any command is registered or run, so an event from the
    // first save is not lost.
    void SetUp() override {
        ProjectFolderTest::SetUp();
        auto opened = open_database(base / "data");
        ASSERT_TRUE(opened) << opened.error();
        host::AppBuilder builder;
        builder.manage(*opened);
        app = testing::make_test_app(std::move(builder));
        ASSERT_TRUE(app);
        // Keeps every payload of the preference-updated event. The lock pairs with the one the
        // icon test takes before it reads the events.
        app->listen("project-icon-preference-updated", [this](const json& payload, const std::string&) {
            std::lock_guard lock(mutex);
            events.push_back(payload);
        });
        register_file_tree_commands(table);
        register_project_icon_commands(table);
    }
    // The dispatch result is checked but not acted on: the probe is waited on either way, for up
    // to 60 seconds. An async command that finishes later on the runtime is therefore read only
    // after it answers.
    testing::RecordedAnswer call(const std::string& command, json payload) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(app.get(), command, std::move(payload), probe, app->get_window("main"));
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared())) << command;
        return probe.wait(std::chrono::seconds(60));
    }

    std::unique_ptr<host::App> app;
    ipc::CommandTable table;
    std::mutex mutex;
    std::vector<json> events;
};

// Fixes the public shape of each command: its kind and its parameter keys, in order. Empty strings
// are expected entries at exactly those positions, so they count toward both the order and the
// length of the key list.
TEST_F(FileTreeCommandsTest, EveryRowIsThereWithItsKindAndArguments) {
    using K = ipc::CommandKind;
    struct Row {
        std::string name;
        K kind;
        std::vector<std::string> keys;
    } rows[] = {
        {"list_project_directory", K::Async, {"projectPath", "directoryPath"}},
        {"search_project_entries", K::Async, {"projectPath", "query"}},
        {"rename_project_entry", K::Sync, {"", "projectPath", "path", "newName"}},
        {"delete_project_entry", K::Async, {"projectPath", "path"}},
        {"create_project_file", K::Sync, {"", "projectPath", "parentPath", "name"}},
        {"create_project_directory", K::Sync, {"", "projectPath", "parentPath", "name"}},
        {"read_project_file", K::Async, {"projectPath", "path"}},
        {"read_project_image", K::Async, {"projectPath", "path"}},
        {"detect_project_icon", K::Async, {"projectPath"}},
        {"load_project_icon_preferences", K::Async, {"", "legacyProjects"}},
        {"ensure_project_icon_preference", K::Async, {"", "projectPath"}},
        {"save_project_icon_preference", K::Async, {"", "projectPath", "preference", ""}},
        {"import_project_icon", K::Async, {"path"}},
        {"read_project_pdf", K::Async, {"projectPath", "path"}},
        {"read_project_office_preview", K::Async, {"projectPath", "path"}},
        {"write_project_file", K::Async, {"projectPath", "path", "content", "encoding", "expected"}},
        {"inspect_project_file", K::Async, {"projectPath", "path"}},
        {"copy_external_entry", K::Async, {"projectPath", "sourcePaths", "destinationDirectory", "newName"}},
        {"read_clipboard_file_paths", K::Sync, {"", ""}},
        {"copy_project_entries", K::Async, {"projectPath", "sourcePaths", "destinationDirectory"}},
        {"move_project_entries", K::Async, {"projectPath", "sourcePaths", "destinationDirectory"}},
    };
    // ASSERT_TRUE ends the test at the first command missing from the table. A kind or key
    // mismatch is reported for that row and the loop goes on.
    for (const auto& row : rows) {
        auto* entry = table.find(row.name);
        ASSERT_TRUE(entry) << row.name;
        EXPECT_EQ(entry->kind, row.kind) << row.name;
        std::vector<std::string> keys;
        for (auto& p : entry->params) keys.push_back(p.key);
        EXPECT_EQ(keys, row.keys) << row.name;
    }
}

// Covers three kinds of answer. A listing is a JSON object, a PDF read returns the file's bytes
// marked as binary, and a write that checks the file's expected current content succeeds or
// answers with a conflict.
TEST_F(FileTreeCommandsTest, AnswersWithTheRecordsAndRawBytes) {
    write(project / "b.txt", "\xC4\xE3");
    write(project / "doc.pdf", "%PDF-1.4 x");
    // A null directoryPath lists the project itself, so rootPath and directoryPath both equal the
    // project path.
    auto listing = call("list_project_directory", {{"projectPath", project.string()}, {"directoryPath", nullptr}});
    ASSERT_TRUE(listing.ok) << listing.body;
    EXPECT_EQ(listing.body, json({{"rootPath", project.string()},
                                  {"directoryPath", project.string()},
                                  {"entries",
                                   {{{"name", "b.txt"}, {"path", p("b.txt")}, {"kind", "file"}, {"hasChildren", false},
                                     {"ignored", false}},
                                    {{"name", "doc.pdf"}, {"path", p("doc.pdf")}, {"kind", "file"}, {"hasChildren", false},
                                     {"ignored", false}}}}})
                                .dump());
    // The body is the file's bytes unchanged rather than JSON text; the binary flag tells the two
    // apart.
    auto pdf = call("read_project_pdf", {{"projectPath", project.string()}, {"path", p("doc.pdf")}});
    EXPECT_TRUE(pdf.ok);
    EXPECT_TRUE(pdf.binary);
    EXPECT_EQ(pdf.body, "%PDF-1.4 x");

    // The write goes through only if the file currently matches "expected" (content plus
    // encoding). A successful write answers with JSON null and stores the new content in the
    // requested encoding, as the byte check that follows shows.
    auto saved = call("write_project_file", {{"projectPath", project.string()},
                                             {"path", p("b.txt")},
                                             {"content", "\u597D"},
                                             {"encoding", "gbk"},
                                             {"expected", {{"content", "\u4F60"}, {"encoding", "gbk"}}}});
    EXPECT_TRUE(saved.ok) << saved.body;
    EXPECT_EQ(saved.body, "null");
    EXPECT_EQ(read(project / "b.txt"), "\xBA\xC3");
    // This call reuses the old "expected", but the file now holds the first write's result. It is
    // refused with the conflict text instead of overwriting.
    auto conflict = call("write_project_file", {{"projectPath", project.string()},
                                                {"path", p("b.txt")},
                                                {"content", "x"},
                                                {"expected", {{"content", "\u4F60"}, {"encoding", "gbk"}}}});
    EXPECT_EQ(conflict.body, "\"file-write-conflict\"");
    // An "expected" without an encoding fails argument parsing and names the parameter. The read
    // that follows shows that neither refused write changed the file.
    auto bad = call("write_project_file",
                    {{"projectPath", project.string()}, {"path", p("b.txt")}, {"content", "x"}, {"expected", {{"content", "y"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.body.find("invalid args `expected`"), std::string::npos) << bad.body;
    EXPECT_EQ(read(project / "b.txt"), "\xBA\xC3");
}

// Both commands are synchronous and are dispatched before either answer is awaited. The rename
// targets the file that the create makes, so it succeeds only if the two run in the order they
// were dispatched.
TEST_F(FileTreeCommandsTest, TreeChangesAnswerInArrivalOrder) {
    testing::AnswerProbe created, renamed;
    auto a = testing::make_invocation(app.get(), "create_project_file",
                                      {{"projectPath", project.string()}, {"parentPath", project.string()}, {"name", "n.txt"}},
                                      created);
    auto b = testing::make_invocation(app.get(), "rename_project_entry",
                                      {{"projectPath", project.string()}, {"path", p("n.txt")}, {"newName", "m.txt"}}, renamed);
    ASSERT_TRUE(table.dispatch(a, TaskRuntime::shared()));
    ASSERT_TRUE(table.dispatch(b, TaskRuntime::shared()));
    EXPECT_EQ(created.wait(std::chrono::seconds(60)).body, json(p("n.txt")).dump());
    EXPECT_EQ(renamed.wait(std::chrono::seconds(60)).body, json(p("m.txt")).dump());
    EXPECT_TRUE(fs::exists(project / "m.txt"));
}

// With no desktop, reading the clipboard returns the paths last stored by
// set_headless_clipboard_files, in order and with spaces kept. Storing an empty list afterward
// answers an empty array and also leaves that state empty for other tests.
TEST_F(FileTreeCommandsTest, TheClipboardWithoutADesktopIsTheProcessesOwn) {
    host::set_headless_clipboard_files({"/tmp/a", "/tmp/b c"});
    auto r = call("read_clipboard_file_paths", json::object());
    EXPECT_EQ(r.body, R"(["/tmp/a","/tmp/b c"])");
    host::set_headless_clipboard_files({});
    EXPECT_EQ(call("read_clipboard_file_paths", json::object()).body, "[]");
}

// Saving an image preference returns revision 1 and raises one event that carries the full image
// data URL. Loading returns the same preference without the image field. An unknown mode is
// refused at argument parsing.
TEST_F(FileTreeCommandsTest, ASavedIconIsAnnouncedAndTheLoadAnswerCarriesNoImage) {
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "body";
    auto saved = call("save_project_icon_preference",
                      {{"projectPath", "/p/app"}, {"preference", {{"color", 2}, {"mode", "image"}, {"image", *icon_data_url(png)}}}});
    ASSERT_TRUE(saved.ok) << saved.body;
    // This is the first save for "/p/app", so its revision is 1.
    EXPECT_EQ(json::parse(saved.body).at("revision"), 1);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("path"), "/p/app");
        EXPECT_EQ(events[0].at("preference").at("image"), *icon_data_url(png));
    }
    auto loaded = call("load_project_icon_preferences", {{"legacyProjects", json::array()}});
    // With an empty legacyProjects list, "migrated" is false. Preferences are keyed by project
    // path, and the stored image is left out of the answer.
    EXPECT_EQ(loaded.body, R"({"migrated":false,"preferences":{"/p/app":{"color":2,"mode":"image","revision":1}}})");
    auto bad_mode = call("save_project_icon_preference", {{"projectPath", "/p/app"}, {"preference", {{"color", 2}, {"mode", "photo"}}}});
    EXPECT_FALSE(bad_mode.ok);
    EXPECT_NE(bad_mode.body.find("invalid args `preference`"), std::string::npos);
    // The fresh project folder holds nothing for detection to find, so the answer is JSON null.
    EXPECT_EQ(call("detect_project_icon", {{"projectPath", project.string()}}).body, "null");
}

}  // namespace
}  // namespace mivora
