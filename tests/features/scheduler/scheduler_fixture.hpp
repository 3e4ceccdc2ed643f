/*
 * Gives each scheduler test a database file in a temporary folder, a log folder and three project
 * folders, then builds a SchedulerService whose hooks read the fixture's own fields. Tests move
 * time by storing to now and boot, and control Codex resolution through codex_path. Thread bodies
 * handed to start_thread are kept in started until the test calls run_started, unless real_threads
 * makes them run detached at once. The helpers build valid command tasks and issue raw SQL against
 * the same Database the service holds.
 */
#pragma once
// A real database file in a temporary folder, a service whose clocks the test sets, and run
// threads that are only recorded (or really started, when a test asks for it).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/scheduler/scheduler_commands.hpp"
#include "features/scheduler/scheduler_service.hpp"
#include "features/scheduler/scheduler_sql.hpp"
#include "support/temp_dir.hpp"

namespace mivora::scheduler::testing {

// 2025-06-02T10:00:00Z, a Monday.
inline constexpr std::int64_t kMonday10 = 1748858400000;

class SchedulerFixture : public ::testing::Test {
protected:
    // The database must open before make_service, because the service is built around the handle.
    // A failed open ends SetUp early.
    void SetUp() override {
        auto db = open_database(dir.path() / "data");
        ASSERT_TRUE(db) << db.error();
        database = *db;
        std::filesystem::create_directories(log_dir());
        std::filesystem::create_directories(project("alpha"));
        std::filesystem::create_directories(project("beta"));
        std::filesystem::create_directories(project("gamma"));
        make_service();
    }

    void make_service() {
        ServiceHooks hooks;
        // The clocks read the atomics on every call, so a store to now shifts all later service
        // decisions without rebuilding the service.
        hooks.now_ms = [this] { return now.load(); };
        hooks.boot_ms = [this] { return boot.load(); };
        hooks.emit_changed = [this] { ++events; };
        hooks.notify = [this](const std::string& title, const std::string& body) {
            std::lock_guard lock(mutex);
            notifications.push_back(title + "|" + body);
        };
        // Resolution fails while codex_path is empty, which is the default, so agent tasks are
        // refused unless a test sets a path.
        hooks.resolve_codex = [this]() -> Result<std::string> {
            if (codex_path.empty()) return fail("未找到 Codex");
            return codex_path;
        };
        hooks.before_claim = [this] {
            if (before_claim) before_claim();
        };
        // With real_threads the body runs detached at once. Otherwise it is stored under mutex
        // until run_started.
        hooks.start_thread = [this](std::function<void()> body) -> Unit {
            if (real_threads) {
                std::thread(std::move(body)).detach();
            } else {
                std::lock_guard lock(mutex);
                started.push_back(std::move(body));
            }
            return {};
        };
        service = std::make_shared<SchedulerService>(database, log_dir(), std::move(hooks));
    }

    std::filesystem::path log_dir() const { return dir.path() / "data" / "scheduled-task-logs"; }
    std::string project(const std::string& name) const { return (dir.path() / "projects" / name).string(); }

    // Defaults: the cmd shell, daily 09:00 UTC, enabled, and a 60,000 ms timeout, the lowest the
    // validator accepts.
    TaskInput command_task(const std::string& project_name, const std::string& command, Schedule schedule = DailySchedule{"09:00"}) {
        TaskInput in;
        in.project_path = project(project_name);
        in.name = "task in " + project_name;
        in.execution_kind = ExecutionKind::Command;
        in.command = command;
        in.shell = "cmd";
        in.schedule = std::move(schedule);
        in.timezone = "UTC";
        in.enabled = true;
        in.timeout_ms = 60000;
        in.missed_run_policy = MissedRunPolicy::RunOnceWithinGrace;
        in.notification_policy = NotificationPolicy::Failures;
        return in;
    }

    // On failure it records a non-fatal test failure and returns an empty id, so the test keeps
    // going.
    std::string create(const TaskInput& in) {
        auto made = create_scheduled_task(*service, in);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? (*made)["id"].get<std::string>() : std::string();
    }

    void exec(const std::string& sql) {
        auto conn = database->lock();
        char* message = nullptr;
        // An ASSERT in this void helper only leaves the helper; the calling test continues after
        // the failure is recorded.
        ASSERT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    }

    std::string scalar(const std::string& sql) {
        auto conn = database->lock();
        Statement s(conn.get(), sql);
        if (!s.ok() || s.step() != SQLITE_ROW) return "<none>";
        if (sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return "NULL";
        return s.text(0);
    }

    json runs() {
        // Lists up to 200 runs across all projects.
        auto listed = list_scheduled_task_runs(*database, std::nullopt, 200);
        EXPECT_TRUE(listed) << (listed ? "" : listed.error());
        return listed ? *listed : json::array();
    }

    // Runs the recorded thread bodies (each to its end) and forgets them.
    void run_started() {
        // Bodies are swapped out under the lock and run without it. A body that starts another
        // thread can therefore record it, and that new body waits for the next call.
        std::vector<std::function<void()>> bodies;
        {
            std::lock_guard lock(mutex);
            bodies.swap(started);
        }
        for (auto& body : bodies) body();
    }
    std::size_t started_count() {
        std::lock_guard lock(mutex);
        return started.size();
    }

    mivora::testing::TempDir dir;
    std::shared_ptr<Database> database;
    std::shared_ptr<SchedulerService> service;
    // now starts at kMonday10, and boot is a separate clock that tests set on their own.
    std::atomic<std::int64_t> now{kMonday10};
    std::atomic<std::int64_t> boot{1'000'000};
    std::atomic<int> events{0};
    std::string codex_path;
    bool real_threads = false;
    std::function<void()> before_claim;
    std::mutex mutex;
    std::vector<std::function<void()>> started;
    std::vector<std::string> notifications;
};

}  // namespace mivora::scheduler::testing
