// The commands on a real database file: validation texts in their order, enabling and deleting,
// run-now against an active run, cancelling a queued run, the log command's containment, the
// preview, and log retention.
#include <gtest/gtest.h>

#include <fstream>

#include "scheduler_fixture.hpp"

namespace mivora::scheduler::testing {
namespace {

// Commands adds nothing to SchedulerFixture, so each test starts with an empty database, an empty
// log folder, recorded (not running) threads and the clock at kMonday10.
class Commands : public SchedulerFixture {};

// Beyond showing that bad input fails, the table pins which text wins when two fields are bad. The
// project folder is checked before the name, and the weekday before the time.
TEST_F(Commands, ValidationTexts) {
    struct Case {
        const char* what;
        std::function<void(TaskInput&)> change;
        std::string error;
    };
    // Each case changes a fresh valid command task. Traced bounds: timeout 60,000 to 14,400,000
    // ms, so 59,999 and 14,400,001 fail; interval 1 to 10,080 minutes, so 0 and 10,081 fail. Name
    // length counts characters, not bytes: 160 'a' plus one CJK character is 161 and fails. Zone
    // and shell names are matched case-sensitively. The codex case fails only because the fixture
    // leaves codex_path empty.
    const std::vector<Case> cases = {
        {"missing folder hides empty name", [&](TaskInput& t) { t.project_path = project("none"); t.name = " "; },
         "定时任务必须绑定一个存在的项目目录"},
        {"empty name", [](TaskInput& t) { t.name = "  "; }, "请输入任务名称"},
        {"161 characters", [](TaskInput& t) { t.name = std::string(160, 'a') + "字"; }, "任务名称不能超过 160 个字符"},
        {"zone case", [](TaskInput& t) { t.timezone = "asia/shanghai"; }, "时区必须是有效的 IANA 时区名称，例如 Asia/Shanghai"},
        {"timeout low", [](TaskInput& t) { t.timeout_ms = 59'999; }, "超时时间必须介于 1 分钟和 4 小时之间"},
        {"timeout high", [](TaskInput& t) { t.timeout_ms = 14'400'001; }, "超时时间必须介于 1 分钟和 4 小时之间"},
        {"once in the past", [](TaskInput& t) { t.schedule = OnceSchedule{kMonday10}; }, "一次性任务的执行时间必须晚于当前时间"},
        {"interval 0", [](TaskInput& t) { t.schedule = IntervalSchedule{0, 1}; }, "执行间隔必须介于 1 分钟和 7 天之间"},
        {"interval 10081", [](TaskInput& t) { t.schedule = IntervalSchedule{10081, 1}; }, "执行间隔必须介于 1 分钟和 7 天之间"},
        {"anchor 0", [](TaskInput& t) { t.schedule = IntervalSchedule{10080, 0}; }, "执行间隔缺少有效的起始时间"},
        {"24:00", [](TaskInput& t) { t.schedule = DailySchedule{"24:00"}; }, "时间必须使用 HH:MM 格式"},
        {"weekday 0", [](TaskInput& t) { t.schedule = WeeklySchedule{0, "09:00"}; }, "每周任务的日期必须在周一到周日之间"},
        {"weekday 9 before time", [](TaskInput& t) { t.schedule = WeeklySchedule{9, "25:00"}; }, "每周任务的日期必须在周一到周日之间"},
        {"weekday 3 bad time", [](TaskInput& t) { t.schedule = WeeklySchedule{3, "25:00"}; }, "时间必须使用 HH:MM 格式"},
        {"no command", [](TaskInput& t) { t.command = "   "; }, "请输入终端命令"},
        {"long command", [](TaskInput& t) { t.command = std::string(65'537, 'x'); }, "终端命令内容过长"},
        {"shell capitals", [](TaskInput& t) { t.shell = "PowerShell"; }, "终端命令只支持 PowerShell 或 CMD"},
        {"agent missing", [](TaskInput& t) { t.execution_kind = ExecutionKind::Agent; }, "请选择执行智能体"},
        {"agent claude", [](TaskInput& t) { t.execution_kind = ExecutionKind::Agent; t.agent_id = "claude"; },
         "当前只支持 Codex 的只读定时智能体任务"},
        {"codex not found", [](TaskInput& t) { t.execution_kind = ExecutionKind::Agent; t.agent_id = "codex"; },
         "未找到 Codex CLI，请在设置中检查安装状态"},
    };
    for (const auto& c : cases) {
        TaskInput in = command_task("alpha", "echo hi");
        c.change(in);
        auto made = create_scheduled_task(*service, in);
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(made.error(), c.error) << c.what;
    }
    // No failed attempt may leave a task row behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM scheduled_tasks"), "0");

    // Edges that pass; a command task keeps no agent fields and gets the default shell.
    TaskInput in = command_task("alpha", " echo hi ");
    // Surrounding spaces are trimmed before the length check, leaving exactly 160 characters, the
    // largest name accepted.
    in.name = "  " + std::string(159, 'a') + "字  ";
    in.timeout_ms = 14'400'000;
    // With no shell given, the task gets "powershell", not the fixture's "cmd".
    in.shell.reset();
    // Agent fields set on a command task are dropped and read back as JSON null.
    in.agent_id = "codex";
    in.prompt = "ignored";
    // Ten thousand and eighty minutes (seven days) with anchor 1 are the largest interval and
    // smallest anchor that pass.
    in.schedule = IntervalSchedule{10080, 1};
    auto made = create_scheduled_task(*service, in);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["shell"], "powershell");
    EXPECT_EQ((*made)["command"], "echo hi");
    EXPECT_EQ((*made)["agentId"], nullptr);
    EXPECT_EQ((*made)["prompt"], nullptr);
    EXPECT_EQ((*made)["projectName"], "alpha");
}

TEST_F(Commands, TaskJsonKeepsItsOrderAndReadsSchedulesStrictly) {
    auto made = create_scheduled_task(*service, command_task("alpha", "true", WeeklySchedule{1, "09:00"}));
    ASSERT_TRUE(made);
    std::vector<std::string> keys;
    // The returned object must yield its keys in exactly this order, so consumers can rely on a
    // stable layout.
    for (auto it = made->begin(); it != made->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectPath", "projectName", "name", "executionKind", "agentId", "prompt",
                                              "command", "shell", "schedule", "timezone", "enabled", "nextRunAtMs", "timeoutMs",
                                              "missedRunPolicy", "notificationPolicy", "createdAtMs", "updatedAtMs",
                                              "deletedAtMs"}));
    EXPECT_EQ((*made)["schedule"].dump(), R"({"kind":"weekly","weekday":1,"time":"09:00"})");
    // Weekly Monday 09:00 UTC created at Monday 10:00: this week's slot passed an hour ago, so the
    // next run is kMonday10 + 604,800,000 − 3,600,000.
    EXPECT_EQ((*made)["nextRunAtMs"], kMonday10 + 7 * 86'400'000 - 3'600'000);
    EXPECT_TRUE(std::string((*made)["id"]).starts_with("scheduled-task-" + std::to_string(kMonday10) + "-"));
    // The id is the prefix, the 13-digit creation time in ms (kMonday10 has 13 digits), a dash,
    // and 16 more characters.
    EXPECT_EQ(std::string((*made)["id"]).size(), std::string("scheduled-task-").size() + 13 + 1 + 16);

    // Each input fails for one reason: a missing time, a missing kind, a negative weekday, a
    // fractional interval, an unknown kind, or a repeated key. The duplicate-tracking parser is
    // what lets schedule_from_json see that last case.
    for (const char* bad : {R"({"kind":"daily"})", R"({"time":"09:00"})", R"({"kind":"weekly","weekday":-1,"time":"09:00"})",
                            R"({"kind":"interval","intervalMinutes":1.5,"anchorAtMs":1})", R"({"kind":"hourly"})",
                            R"({"kind":"daily","time":"09:00","time":"10:00"})"}) {
        auto parsed = parse_json_tracking_duplicates(bad);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(schedule_from_json(*parsed)) << bad;
    }
    // Key order and unknown extra keys are tolerated.
    auto parsed = parse_json_tracking_duplicates(R"({"time":"09:00","extra":1,"kind":"daily"})");
    EXPECT_TRUE(schedule_from_json(*parsed));
}

TEST_F(Commands, EnableDisableDeleteAndRuns) {
    TaskInput in = command_task("alpha", "true", OnceSchedule{kMonday10 + 60'000});
    in.enabled = false;
    const std::string id = create(in);
    // A disabled task stores no next run time.
    EXPECT_EQ(scalar("SELECT next_run_at_ms FROM scheduled_tasks"), "NULL");
    auto on = set_scheduled_task_enabled(*service, id, true);
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["nextRunAtMs"], kMonday10 + 60'000);
    // Moving the clock to two minutes past kMonday10 puts the once time a minute in the past.
    // Enabling then succeeds as a call, but the task stays disabled with no next run.
    now = kMonday10 + 120'000;
    auto late = set_scheduled_task_enabled(*service, id, true);
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["enabled"], false);
    EXPECT_EQ((*late)["nextRunAtMs"], nullptr);

    // Run now twice: the second finds the active run.
    auto first = run_scheduled_task_now(*service, id);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["status"], "queued");
    EXPECT_EQ((*first)["trigger"], "manual");
    // The first run is still queued because its recorded thread never ran, and that counts as
    // active. So the second request fails with kTaskBusyText and adds no row.
    auto second = run_scheduled_task_now(*service, id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::string(kTaskBusyText));
    EXPECT_EQ(runs().size(), 1u);

    // Deleting keeps the runs; twice fails.
    ASSERT_TRUE(delete_scheduled_task(*service, id));
    // Deleting keeps the run rows and hides the task from the list. A repeated delete, and a
    // run-now on the deleted id, both report the not-found text.
    auto again = delete_scheduled_task(*service, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "未找到定时任务");
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(list_scheduled_tasks(*database, std::nullopt)->size(), 0u);
    EXPECT_EQ(run_scheduled_task_now(*service, id).error(), "未找到定时任务");
}

// Run a is registered as running and run b stays queued, which gives the two cancel paths below.
TEST_F(Commands, CancelQueuedRunAndLimits) {
    const std::string a = create(command_task("alpha", "true"));
    const std::string b = create(command_task("alpha", "true"));
    auto running = run_scheduled_task_now(*service, a);
    auto queued = run_scheduled_task_now(*service, b);
    ASSERT_TRUE(running && queued);
    // A queued run is ended in the database with status cancelled and a fixed summary. Cancelling
    // it again fails because it is no longer cancellable.
    ASSERT_TRUE(cancel_scheduled_task_run(*service, (*queued)["id"]));
    auto row = get_scheduled_task_run(*database, (*queued)["id"]);
    EXPECT_EQ((*row)["status"], "cancelled");
    EXPECT_EQ((*row)["summary"], "已在执行前取消");
    EXPECT_EQ(cancel_scheduled_task_run(*service, (*queued)["id"]).error(), "未找到可取消的定时任务运行记录");
    // A running run: only its flag is set.
    ASSERT_TRUE(cancel_scheduled_task_run(*service, (*running)["id"]));
    {
        // state_mutex guards service->state. at() throws if the id is absent, so this line also
        // proves the first run sits in the running map.
        std::lock_guard lock(service->state_mutex);
        EXPECT_TRUE(service->state.running.at((*running)["id"]).cancel_requested->load());
    }
    // A limit of 0 still returns one run, and 1000 returns both. Filtering by a project that has
    // no tasks returns none.
    EXPECT_EQ(list_scheduled_task_runs(*database, std::nullopt, 0)->size(), 1u);
    EXPECT_EQ(list_scheduled_task_runs(*database, std::nullopt, 1000)->size(), 2u);
    EXPECT_EQ(list_scheduled_task_runs(*database, project("beta"), std::nullopt)->size(), 0u);
}

TEST_F(Commands, LogCommandReadsOnlyInsideTheLogFolder) {
    const std::string id = create(command_task("alpha", "true"));
    auto run = run_scheduled_task_now(*service, id);
    ASSERT_TRUE(run);
    const std::string run_id = (*run)["id"];
    // A freshly queued run reads back as an empty log.
    EXPECT_EQ(*get_scheduled_task_run_log(*service, run_id), "");
    const auto outside = dir.path() / "secret.txt";
    std::ofstream(outside) << "secret";
    std::filesystem::create_symlink(outside, log_dir() / "link.log");
    // Each path reaches a file outside the log folder: directly, through "..", or through a
    // symlink placed inside the folder. All three are refused with the same text and are never
    // read.
    for (const std::string& path : {outside.string(), (log_dir() / ".." / ".." / "secret.txt").string(),
                                    (log_dir() / "link.log").string()}) {
        exec("UPDATE scheduled_task_runs SET log_path = '" + path + "'");
        auto text = get_scheduled_task_run_log(*service, run_id);
        ASSERT_FALSE(text) << path;
        EXPECT_EQ(text.error(), "定时任务日志路径无效");
    }
    // A path inside the folder to a missing file passes containment and fails at the read, with
    // the read-failure prefix.
    exec("UPDATE scheduled_task_runs SET log_path = '" + (log_dir() / "gone.log").string() + "'");
    EXPECT_TRUE(get_scheduled_task_run_log(*service, run_id).error().starts_with("读取定时任务日志失败: "));
    EXPECT_EQ(get_scheduled_task_run_log(*service, "nope").error(), "未找到定时任务运行记录");
}

TEST_F(Commands, PreviewNeverFailsHard) {
    // With no count given, three times come back. Daily 09:00 UTC from Monday 10:00 gives Tuesday,
    // Wednesday and Thursday 09:00, that is 23, 47 and 71 hours ahead.
    auto three = preview_scheduled_task_runs(DailySchedule{"09:00"}, "UTC", std::nullopt, kMonday10);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->dump(), json::array({kMonday10 + 23 * 3'600'000, kMonday10 + 47 * 3'600'000,
                                          kMonday10 + 71 * 3'600'000}).dump());
    // Counts are held to 1 to 5: 10 yields five, and 0 yields one.
    EXPECT_EQ(preview_scheduled_task_runs(DailySchedule{"09:00"}, "UTC", 10, kMonday10)->size(), 5u);
    EXPECT_EQ(preview_scheduled_task_runs(DailySchedule{"09:00"}, "UTC", 0, kMonday10)->size(), 1u);
    EXPECT_EQ(preview_scheduled_task_runs(OnceSchedule{1}, "UTC", 3, kMonday10)->size(), 0u);
    // A 0-minute interval anchored in the future yields only its anchor. The same interval
    // anchored in the past, or a past once time, gives an empty list rather than an error; only a
    // malformed time string fails.
    auto zero = preview_scheduled_task_runs(IntervalSchedule{0, kMonday10 + 5}, "UTC", 5, kMonday10);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->dump(), json::array({kMonday10 + 5}).dump());
    EXPECT_EQ(preview_scheduled_task_runs(IntervalSchedule{0, 1}, "UTC", 5, kMonday10)->size(), 0u);
    EXPECT_EQ(preview_scheduled_task_runs(DailySchedule{"9"}, "UTC", 5, kMonday10).error(), "时间必须使用 HH:MM 格式");
}

TEST_F(Commands, PruningByAgeAndTotalSize) {
    const std::string id = create(command_task("alpha", "true"));
    // add_run writes a log file of the given size into the log folder, plus a succeeded run row
    // that points at it and carries the given completion time.
    auto add_run = [&](const std::string& run_id, std::int64_t completed, std::uintmax_t size) {
        const auto file = log_dir() / (run_id + ".log");
        { std::ofstream(file) << ""; }
        std::filesystem::resize_file(file, size);
        exec("INSERT INTO scheduled_task_runs (id, task_id, trigger, status, config_snapshot_json, completed_at_ms, "
             "log_path, created_at_ms) VALUES ('" + run_id + "', '" + id + "', 'manual', 'succeeded', '{}', " +
             std::to_string(completed) + ", '" + file.string() + "', 0)");
        return file;
    };
    const std::int64_t t = now.load();
    // 2,592,000,000 ms is 30 days. A run completed exactly that long ago is pruned, and one a
    // millisecond younger is kept.
    const auto expired = add_run("r-expired", t - 2'592'000'000, 10);
    const auto kept_age = add_run("r-kept-age", t - 2'591'999'999, 10);
    ASSERT_TRUE(prune_scheduled_task_logs(*service));
    EXPECT_FALSE(std::filesystem::exists(expired));  // exactly 30 days
    EXPECT_TRUE(std::filesystem::exists(kept_age));  // a millisecond younger
    constexpr std::uintmax_t k50 = 50ull * 1024 * 1024;
    const auto big1 = add_run("r-big1", t - 3000, k50);
    const auto big2 = add_run("r-big2", t - 2000, k50);
    const auto big3 = add_run("r-big3", t - 1000, k50);
    // A row whose log path lies outside the log folder; that file must survive pruning.
    const auto outside = dir.path() / "outside.log";
    { std::ofstream(outside) << "keep"; }
    exec("INSERT INTO scheduled_task_runs (id, task_id, trigger, status, config_snapshot_json, completed_at_ms, "
         "log_path, created_at_ms) VALUES ('r-out', '" + id + "', 'manual', 'failed', '{}', 1, '" + outside.string() + "', 0)");
    // The folder now holds 10 B + 3 × 50 MiB. Removing the oldest completions first drops kept_age
    // and then big1, which leaves exactly 100 MiB.
    ASSERT_TRUE(prune_scheduled_task_logs(*service));
    // 150 MiB + 10 B: the oldest go until at most 100 MiB are left.
    EXPECT_FALSE(std::filesystem::exists(kept_age));
    EXPECT_FALSE(std::filesystem::exists(big1));
    EXPECT_TRUE(std::filesystem::exists(big2));
    EXPECT_TRUE(std::filesystem::exists(big3));
    EXPECT_TRUE(std::filesystem::exists(outside));
    // Four rows lose their log_path: r-expired, r-kept-age, r-big1 and r-out. r-out's path is
    // cleared even though its outside file is left in place.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM scheduled_task_runs WHERE log_path IS NULL"), "4");
    EXPECT_EQ(scalar("SELECT log_path FROM scheduled_task_runs WHERE id = 'r-out'"), "NULL");
}

TEST_F(Commands, FinishingARunTwiceKeepsTheFirst) {
    const std::string id = create(command_task("alpha", "true"));
    auto run = run_scheduled_task_now(*service, id);
    const std::string run_id = (*run)["id"];
    // A run can be finished only once: the second finish fails with the already-ended text, and
    // the stored status stays failed.
    ASSERT_TRUE(finish_scheduled_task_run(*database, run_id, {RunStatus::Failed, 5, 2, "boom", "boom", std::nullopt}));
    auto again = finish_scheduled_task_run(*database, run_id, {RunStatus::Succeeded, 6, 0, "ok", std::nullopt, std::nullopt});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "定时任务运行记录已结束");
    EXPECT_EQ(scalar("SELECT status FROM scheduled_task_runs WHERE id = '" + run_id + "'"), "failed");
    // The log text is a status line, an exitCode line and an error line, then a blank line and an
    // output marker followed by the output.
    EXPECT_EQ(scheduled_run_log_text(RunStatus::Failed, 2, "boom", "x"), "status: failed\nexitCode: 2\nerror: boom\n\n--- output ---\nx");
}

}  // namespace
}  // namespace mivora::scheduler::testing
