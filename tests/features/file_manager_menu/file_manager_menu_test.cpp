// "Open with Mivora" under temporary XDG folders: what installing writes, which files removing
// takes (the owner marker), the install preference, the rollback after a failed write, and the
// command that keeps the stored setting and the entries together.
#include "features/file_manager_menu/file_manager_menu.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>

#include "features/file_manager_menu/file_manager_menu_commands.hpp"
#include "database/settings_access.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "ipc/command_table.hpp"
#include "support/invocation.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using platform::KeyFileContents;
using platform::read_optional_file;

// The space in this path is what makes the expected Exec values below quote it.
constexpr const char* kExecutable = "/opt/Mivora App/mivora";

// Every test runs in its own temporary data and config folders. The file writes and removals pass
// through wrappers that can inject a failure for a given path, either on one numbered attempt or
// on every attempt. Change announcements are counted rather than sent.
class ExplorerMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = explorer_menu_environment_in(tmp_.path() / "data", tmp_.path() / "config",
                                            []() -> Result<std::string> { return std::string(kExecutable); });
        auto real_write = env_.write_file;
        // Attempts are counted per path from 1. So {path, 2} lets the first write through and
        // fails the second, which lets a case fail only the write that restores the earlier state.
        env_.write_file = [this, real_write](const fs::path& path, std::string_view contents) -> Unit {
            const int attempt = ++write_attempts_[path];
            // An injected fault returns "injected" without touching the disk, so the file keeps
            // whatever it had before.
            if (failing_writes_.contains({path, attempt}) || always_failing_writes_.contains(path)) return fail("injected");
            return real_write(path, contents);
        };
        auto real_remove = env_.remove_file;
        env_.remove_file = [this, real_remove](const fs::path& path) -> Unit {
            const int attempt = ++remove_attempts_[path];
            if (failing_removes_.contains({path, attempt}) || always_failing_removes_.contains(path))
                return fail("injected");
            return real_remove(path);
        };
        // Counts the announcements so tests can assert exactly one after a success and none after
        // a rejected call.
        env_.announce_change = [this] { ++announcements_; };
    }

    fs::path folder_entry() const { return env_.data_home / "applications" / "com.mivora.desktop.open-folder.desktop"; }
    fs::path nemo_action() const { return env_.data_home / "nemo/actions/com.mivora.desktop.open-folder.nemo_action"; }
    fs::path fm_action() const { return env_.data_home / "file-manager/actions/com.mivora.desktop.open-folder.desktop"; }
    fs::path preference() const { return install_preference_file(env_); }
    // This order fixes the meaning of each slot in present(): folder entry, Nemo action,
    // file-manager action.
    std::vector<fs::path> all_files() const { return {folder_entry(), nemo_action(), fm_action()}; }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string text_of(const fs::path& path) {
        auto t = read_optional_file(path);
        return t && *t ? **t : std::string("<none>");
    }
    // Absent is expressed by deleting the file. The other two values write a fresh file that holds
    // only the one key.
    void set_preference(InstallPreference p) {
        fs::remove(preference());
        if (p != InstallPreference::Absent)
            write(preference(), std::string("[Mivora]\nExplorerContextMenuEnabled=") +
                                    (p == InstallPreference::Enabled ? "1" : "0") + "\n");
    }
    // A preference that cannot be read counts as a test failure and is then reported as Absent, so
    // the remaining checks still run.
    InstallPreference stored_preference() {
        auto p = read_install_preference(env_);
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p.value_or(InstallPreference::Absent);
    }
    // A file counts as ours when either the "Desktop Entry" or the "Nemo Action" group carries the
    // owner marker. A missing or unparsable file is not ours.
    bool ours(const fs::path& path) {
        auto t = read_optional_file(path);
        if (!t || !*t) return false;
        auto parsed = KeyFileContents::parse(**t);
        return parsed && (parsed->value("Desktop Entry", "X-Mivora-Owner") == "com.mivora.desktop" ||
                          parsed->value("Nemo Action", "X-Mivora-Owner") == "com.mivora.desktop");
    }
    std::vector<bool> present() {
        std::vector<bool> out;
        for (auto& f : all_files()) out.push_back(fs::exists(f));
        return out;
    }
    // The attempt counters are cleared as well, so attempt numbers in the next fault set start
    // again from 1.
    void reset_faults() {
        failing_writes_.clear();
        always_failing_writes_.clear();
        failing_removes_.clear();
        always_failing_removes_.clear();
        write_attempts_.clear();
        remove_attempts_.clear();
    }

    testing::TempDir tmp_;
    ExplorerMenuEnvironment env_;
    std::map<fs::path, int> write_attempts_, remove_attempts_;
    std::set<std::pair<fs::path, int>> failing_writes_, failing_removes_;
    std::set<fs::path> always_failing_writes_, always_failing_removes_;
    int announcements_ = 0;
};

TEST_F(ExplorerMenuTest, EnablingWritesTheFolderEntryAndTheBackgroundActionsWithTheOwnerMarker) {
    ASSERT_TRUE(apply_explorer_context_menu_in(env_, true));
    EXPECT_EQ(stored_preference(), InstallPreference::Enabled);
    // Exactly one announcement is expected for one apply, however many files it wrote.
    EXPECT_EQ(announcements_, 1);

    auto folder = KeyFileContents::parse(text_of(folder_entry()));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->value("Desktop Entry", "Name"), "Open with Mivora");
    EXPECT_EQ(folder->value("Desktop Entry", "MimeType"), "inode/directory;");
    // The executable is quoted because of its space. The folder entry passes the folder as %f and
    // the Nemo action as %P, with Selection=None.
    EXPECT_EQ(folder->value("Desktop Entry", "Exec"), "\"/opt/Mivora App/mivora\" %f");
    EXPECT_EQ(folder->value("Desktop Entry", "X-Mivora-Owner"), "com.mivora.desktop");

    auto nemo = KeyFileContents::parse(text_of(nemo_action()));
    ASSERT_TRUE(nemo);
    EXPECT_EQ(nemo->value("Nemo Action", "Exec"), "\"/opt/Mivora App/mivora\" %P");
    EXPECT_EQ(nemo->value("Nemo Action", "Selection"), "None");
    EXPECT_EQ(nemo->value("Nemo Action", "X-Mivora-Owner"), "com.mivora.desktop");

    auto action = KeyFileContents::parse(text_of(fm_action()));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->value("Desktop Entry", "Type"), "Action");
    EXPECT_EQ(action->value("Desktop Entry", "TargetLocation"), "true");
    EXPECT_EQ(action->value("X-Action-Profile mivora-open-folder", "Exec"), "\"/opt/Mivora App/mivora\" %f");

    // Runs only when desktop-file-validate is on PATH. Otherwise this check is skipped without a
    // failure.
    if (auto validate = platform::find_program("desktop-file-validate")) {
        platform::SpawnOptions options;
        options.program = validate->string();
        options.args = {folder_entry().string()};
        auto run = platform::run_captured(options, {});
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->status.success()) << run->stdout_bytes << run->stderr_bytes;
    }
}

// An owned entry with a stale Exec is rewritten. The preference file is edited in place: the
// comment, the other key and the other group survive, and only the value changes from "0" to "1".
TEST_F(ExplorerMenuTest, InstallingRepairsAnOutdatedEntryAndKeepsTheRestOfThePreferenceFile) {
    write(folder_entry(), "[Desktop Entry]\nExec=\"/old/mivora\" %f\nX-Mivora-Owner=com.mivora.desktop\n");
    write(preference(), "# kept\n[Mivora]\nOther=x\nExplorerContextMenuEnabled=0\n[Else]\nK=v\n");
    ASSERT_TRUE(apply_explorer_context_menu_in(env_, true));
    EXPECT_EQ(KeyFileContents::parse(text_of(folder_entry()))->value("Desktop Entry", "Exec"),
              "\"/opt/Mivora App/mivora\" %f");
    const std::string pref = text_of(preference());
    EXPECT_NE(pref.find("# kept"), std::string::npos);
    auto parsed = KeyFileContents::parse(pref);
    EXPECT_EQ(parsed->value("Mivora", "Other"), "x");
    EXPECT_EQ(parsed->value("Else", "K"), "v");
    EXPECT_EQ(parsed->value("Mivora", "ExplorerContextMenuEnabled"), "1");
}

struct OwnerCase {
    const char* name;
    std::optional<std::string> existing;  // the folder entry's text before disabling
    bool removed;
};

// When the owner marker is present it decides alone, so another owner's marker or an empty one
// keeps the file. Without a marker, only an Exec equal to our exact command line marks the file as
// ours.
TEST_F(ExplorerMenuTest, DisablingRemovesOnlyFilesThatAreMivoras) {
    const std::string ours_exec = "\"/opt/Mivora App/mivora\" %f";
    const OwnerCase cases[] = {
        {"our marker", "[Desktop Entry]\nExec=anything\nX-Mivora-Owner=com.mivora.desktop\n", true},
        {"another program's marker", "[Desktop Entry]\nExec=" + ours_exec + "\nX-Mivora-Owner=com.other.app\n", false},
        {"an empty marker", "[Desktop Entry]\nExec=" + ours_exec + "\nX-Mivora-Owner=\n", false},
        {"no marker, our command line", "[Desktop Entry]\nName=x\nExec=" + ours_exec + "\n", true},
        {"no marker, another executable", "[Desktop Entry]\nExec=\"/usr/local/bin/mivora\" %f\n", false},
        {"no marker, no command line", "[Desktop Entry]\nName=Open with Mivora\n", false},
        {"no file at all", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no entries and the preference at Enabled, so disabling is a real
        // change every time.
        for (auto& f : all_files()) fs::remove(f);
        set_preference(InstallPreference::Enabled);
        if (c.existing) write(folder_entry(), *c.existing);
        ASSERT_TRUE(apply_explorer_context_menu_in(env_, false));
        // The file survives only when it existed and was not ours, and a surviving file must be
        // unchanged byte for byte.
        EXPECT_EQ(fs::exists(folder_entry()), c.existing.has_value() && !c.removed);
        if (c.existing && !c.removed) {
            EXPECT_EQ(text_of(folder_entry()), *c.existing);
        }
        EXPECT_EQ(stored_preference(), InstallPreference::Disabled);
    }
}

// A folder entry that is not a key file makes the owner check fail, and the whole disable fails
// with it. The earlier state was Enabled, so afterwards the preference reads Enabled and the
// folder entry is one that carries our marker.
TEST_F(ExplorerMenuTest, AnUnreadableMarkerFailsTheUpdateAndTheEarlierStateComesBack) {
    set_preference(InstallPreference::Enabled);
    write(folder_entry(), "this is no key file\n");
    auto applied = apply_explorer_context_menu_in(env_, false);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with("读取资源管理器右键菜单所有者标记失败: ")) << applied.error();
    EXPECT_EQ(stored_preference(), InstallPreference::Enabled);
    EXPECT_TRUE(ours(folder_entry()));
}

// Both rejections happen before any change. An invalid stored value keeps its exact text and
// creates no entry, and a failed executable lookup leaves no preference file. Neither makes an
// announcement.
TEST_F(ExplorerMenuTest, AnInvalidPreferenceOrAnUnknownExecutableChangesNothing) {
    write(preference(), "[Mivora]\nExplorerContextMenuEnabled=yes\n");
    auto applied = apply_explorer_context_menu_in(env_, true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "资源管理器右键菜单安装偏好值无效: yes，应为 \"0\" 或 \"1\"");
    EXPECT_EQ(present(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(text_of(preference()), "[Mivora]\nExplorerContextMenuEnabled=yes\n");

    fs::remove(preference());
    env_.executable_path = []() -> Result<std::string> { return fail("gone"); };
    applied = apply_explorer_context_menu_in(env_, true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "无法确定 Mivora 可执行文件路径: gone");
    EXPECT_FALSE(fs::exists(preference()));
    EXPECT_EQ(announcements_, 0);
}

// The preference is written before any entry, so when that write always fails, none of the three
// files appears.
TEST_F(ExplorerMenuTest, AFailedPreferenceWriteEndsBeforeAnyEntryChanges) {
    always_failing_writes_.insert(preference());
    auto applied = apply_explorer_context_menu_in(env_, true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "写入资源管理器右键菜单安装偏好失败: injected");
    EXPECT_EQ(present(), (std::vector<bool>{false, false, false}));
}

// Each case sets up the earlier entries and preference, installs its faults, and then checks three
// things: how the error text nests its causes, the preference left behind, and which files exist.
TEST_F(ExplorerMenuTest, AFailedUpdateIsRolledBackToTheEarlierState) {
    const std::string write_error = "写入资源管理器右键菜单命令失败: injected";
    const std::string remove_error = "移除资源管理器右键菜单注册项失败: injected";
    const std::string preference_error = "写入资源管理器右键菜单安装偏好失败: injected";
    struct Case {
        const char* name;
        InstallPreference earlier;
        bool entries_before;
        bool enable;
        std::function<void()> faults;
        std::string error;
        InstallPreference after;
        std::vector<bool> present_after;
    };
    // In the first case no entry existed before, yet after the failed enable all three are present
    // and the preference is Absent again. The retried write of the action succeeds on its second
    // attempt.
    const Case cases[] = {
        {"no preference, enable, the background action fails once", InstallPreference::Absent, false, true,
         [&] { failing_writes_.insert({fm_action(), 1}); }, write_error, InstallPreference::Absent, {true, true, true}},
        {"no preference, enable, the background action always fails", InstallPreference::Absent, false, true,
         [&] { always_failing_writes_.insert(fm_action()); },
         "更新资源管理器右键菜单失败: " + write_error + "; 回滚右键菜单也失败: " + write_error, InstallPreference::Absent,
         {true, true, false}},
        {"\"0\", enable, Nemo's action fails once", InstallPreference::Disabled, false, true,
         [&] { failing_writes_.insert({nemo_action(), 1}); }, write_error, InstallPreference::Disabled,
         {false, false, false}},
        {"\"1\", disable, a removal fails once", InstallPreference::Enabled, true, false,
         [&] { failing_removes_.insert({fm_action(), 1}); }, remove_error, InstallPreference::Enabled, {true, true, true}},
        {"\"0\", enable, the action fails and so does the preference rollback", InstallPreference::Disabled, false, true,
         [&] {
             // The action never writes, and the second write to the preference fails, which is the
             // one that would restore "0". So the preference is left at Enabled.
             always_failing_writes_.insert(fm_action());
             failing_writes_.insert({preference(), 2});
         },
         "更新资源管理器右键菜单失败: " + write_error + "; 回滚安装偏好也失败: " + preference_error,
         InstallPreference::Enabled, {false, false, false}},
        {"\"1\", disable, everything fails", InstallPreference::Enabled, true, false,
         [&] {
             // The folder removal always fails, the action's first write fails, and so does the
             // preference's second write. The error then names all three causes in order, and the
             // preference stays at the new Disabled value.
             always_failing_removes_.insert(folder_entry());
             failing_writes_.insert({fm_action(), 1});
             failing_writes_.insert({preference(), 2});
         },
         "更新资源管理器右键菜单失败: " + remove_error + "; 回滚右键菜单失败: " + write_error + "; 回滚安装偏好失败: " +
             preference_error,
         InstallPreference::Disabled, {true, true, true}},
    };
    // Faults are cleared before the setup install so leftover faults cannot break it. They are
    // cleared again after setup so the setup writes do not use up attempt numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_faults();
        for (auto& f : all_files()) fs::remove(f);
        if (c.entries_before) {
            ASSERT_TRUE(apply_explorer_context_menu_in(env_, true));
        }
        set_preference(c.earlier);
        reset_faults();
        c.faults();
        auto applied = apply_explorer_context_menu_in(env_, c.enable);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), c.error);
        EXPECT_EQ(stored_preference(), c.after);
        EXPECT_EQ(present(), c.present_after);
    }
}

// The file existed but had no preference key. The rollback removes the key again instead of
// writing "0" or "1", and the unrelated Keep key is left in place.
TEST_F(ExplorerMenuTest, AnEarlierAbsentPreferenceIsDeletedAgainNotWrittenAsOne) {
    write(preference(), "[Mivora]\nKeep=1\n");
    failing_writes_.insert({fm_action(), 1});
    ASSERT_FALSE(apply_explorer_context_menu_in(env_, true));
    auto parsed = KeyFileContents::parse(text_of(preference()));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->value("Mivora", "ExplorerContextMenuEnabled"));
    EXPECT_EQ(parsed->value("Mivora", "Keep"), "1");
}

// A percent sign is doubled to "%%" in the folder entry's Exec. The Nemo action, slot two, is
// skipped, while the install as a whole still succeeds.
TEST_F(ExplorerMenuTest, APathWithAPercentSignSkipsOnlyTheActionThatCannotCarryIt) {
    env_.executable_path = []() -> Result<std::string> { return std::string("/opt/100%/mivora"); };
    ASSERT_TRUE(apply_explorer_context_menu_in(env_, true));
    EXPECT_EQ(present(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(KeyFileContents::parse(text_of(folder_entry()))->value("Desktop Entry", "Exec"), "\"/opt/100%%/mivora\" %f");
}

// ---- the command --------------------------------------------------------------------------------

class ExplorerCommandTest : public ExplorerMenuTest {
protected:
    // Adds a database under the temporary folder and a test app that records the payload of every
    // update event in events_.
    void SetUp() override {
        ExplorerMenuTest::SetUp();
        auto opened = open_database(tmp_.path() / "db");
        ASSERT_TRUE(opened) << opened.error();
        db_ = *opened;
        app_ = testing::make_test_app();
        ASSERT_TRUE(app_);
        app_->listen(std::string(kExplorerContextMenuUpdatedEvent),
                     [this](const json& payload, const std::string&) { events_.push_back(payload); });
    }
    std::optional<bool> stored_setting() {
        auto conn = db_->lock();
        auto value = read_bool_setting(conn.get(), kExplorerContextMenuSettingKey);
        EXPECT_TRUE(value);
        // A read that fails counts as a test failure and is then treated as never stored.
        return value.value_or(std::nullopt);
    }
    void sql(const char* statement) {
        auto conn = db_->lock();
        ASSERT_EQ(sqlite3_exec(conn.get(), statement, nullptr, nullptr, nullptr), SQLITE_OK);
    }

    std::shared_ptr<Database> db_;
    std::unique_ptr<host::App> app_;
    std::vector<json> events_;
    // Starting at 41 means the first successful change must announce revision 42.
    PersistentSettingsRevision revision_{41};
};

TEST_F(ExplorerCommandTest, SuccessfulChangesStoreTheSettingAndAnnounceConsecutiveRevisions) {
    // With nothing stored yet, the preference reads as true.
    ASSERT_TRUE(read_explorer_context_menu_preference(*db_).value());  // never stored: true
    ASSERT_TRUE(set_explorer_context_menu_enabled_with(revision_, env_, *app_, *db_, false));
    EXPECT_EQ(stored_setting(), false);
    EXPECT_EQ(stored_preference(), InstallPreference::Disabled);
    ASSERT_TRUE(set_explorer_context_menu_enabled_with(revision_, env_, *app_, *db_, true));
    EXPECT_EQ(stored_setting(), true);
    EXPECT_EQ(present(), (std::vector<bool>{true, true, true}));
    ASSERT_EQ(events_.size(), 2u);
    // Each success takes the next revision and carries the new value in its payload.
    EXPECT_EQ(events_[0], json::parse(R"({"revision":42,"explorerContextMenuEnabled":false})"));
    EXPECT_EQ(events_[1], json::parse(R"({"revision":43,"explorerContextMenuEnabled":true})"));
}

TEST_F(ExplorerCommandTest, AFailedStoreUndoesTheEntriesAndAnnouncesNothing) {
    ASSERT_TRUE(set_explorer_context_menu_enabled_with(revision_, env_, *app_, *db_, true));
    events_.clear();
    // The trigger makes every insert into app_settings abort. Storing the setting then fails after
    // the entries have already been changed.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    auto changed = set_explorer_context_menu_enabled_with(revision_, env_, *app_, *db_, false);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("保存资源管理器右键菜单设置失败: 保存设置 general.explorerContextMenuEnabled 失败: "))
        << changed.error();
    // When restoring the entries works, the error does not mention a restore failure.
    EXPECT_EQ(changed.error().find("回滚注册表也失败"), std::string::npos);
    EXPECT_EQ(stored_setting(), true);
    EXPECT_EQ(stored_preference(), InstallPreference::Enabled);
    EXPECT_EQ(present(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(events_.empty());
    // The failed call did not take a revision: it is still the 42 from the one success.
    EXPECT_EQ(revision_.lock().value(), 42u);

    // When the entries cannot be put back either, both causes are named.
    always_failing_writes_.insert(folder_entry());
    // The folder entry now cannot be rewritten, so putting the entries back fails too.
    changed = set_explorer_context_menu_enabled_with(revision_, env_, *app_, *db_, false);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().find("; 回滚注册表也失败: "), std::string::npos) << changed.error();
}

TEST_F(ExplorerCommandTest, AnUnreadableStoredSettingRejectsTheCallBeforeAnythingChanges) {
    // The stored value is a JSON string rather than a boolean, so reading it fails before the
    // preference file or any entry is created.
    sql("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('general.explorerContextMenuEnabled', '\"yes\"', 0)");
    auto changed = set_explorer_context_menu_enabled_with(revision_, env_, *app_, *db_, true);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("解析设置 general.explorerContextMenuEnabled 失败: ")) << changed.error();
    EXPECT_FALSE(fs::exists(preference()));
    EXPECT_EQ(present(), (std::vector<bool>{false, false, false}));
}

// On start-up the stored setting is checked. Only a stored false removes the entries again, and a
// removal that fails is written to stderr while the call still reports success.
TEST_F(ExplorerCommandTest, StartUpReappliesAStoredOptOutOnly) {
    // Stored true (or never stored): nothing is touched.
    ASSERT_TRUE(apply_explorer_context_menu_in(env_, true));
    ASSERT_TRUE(preserve_explorer_context_menu_opt_out_in(env_, *db_));
    EXPECT_EQ(present(), (std::vector<bool>{true, true, true}));

    // Stored false, the entries back (a reinstall): they go again.
    sql("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('general.explorerContextMenuEnabled', 'false', 0)");
    ASSERT_TRUE(preserve_explorer_context_menu_opt_out_in(env_, *db_));
    EXPECT_EQ(present(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(stored_preference(), InstallPreference::Disabled);

    // A removal that fails is only reported.
    ASSERT_TRUE(apply_explorer_context_menu_in(env_, true));
    always_failing_removes_.insert(folder_entry());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(preserve_explorer_context_menu_opt_out_in(env_, *db_));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to preserve Explorer context-menu opt-out: "), std::string::npos) << err;
}

// Dispatches through the registered command table and waits for each answer. A path made only of
// spaces, including an ideographic space, is answered as not existing. The toggle command reports
// the missing database, and a payload without "enabled" is rejected as invalid arguments.
TEST(ExplorerCommandRows, TheThreeRowsReadTheirArgumentsByTheirKeys) {
    ipc::CommandTable table;
    register_explorer_commands(table);
    auto app = testing::make_test_app();
    ASSERT_TRUE(app);
    auto call = [&](const std::string& command, json payload) {
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(app.get(), command, std::move(payload), probe);
        EXPECT_TRUE(table.dispatch(inv, TaskRuntime::shared())) << command;
        return probe.wait();
    };
    for (const char* command : {"open_in_explorer", "open_in_associated_application"}) {
        auto answer = call(command, json{{"path", " \u3000 "}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, "\"目标路径不存在\"");
    }
    // Without the shared database the call stops before anything is touched.
    auto answer = call("set_explorer_context_menu_enabled", json{{"enabled", false}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("database"), std::string::npos) << answer.body;
    answer = call("set_explorer_context_menu_enabled", json::object());
    EXPECT_NE(answer.body.find("invalid args `enabled` for command `set_explorer_context_menu_enabled`"), std::string::npos)
        << answer.body;
}

}  // namespace
}  // namespace mivora
