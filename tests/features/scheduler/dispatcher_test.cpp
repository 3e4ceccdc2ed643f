// Dispatcher passes and the run queue on a real database file with set clocks: the claim as a
// compare-and-set, one run per planned instant, the concurrency limits, queue expiry, catch-up,
// and bad rows that must not stall the scheduler.
#include <gtest/gtest.h>

#include "scheduler_fixture.hpp"

namespace mivora::scheduler::testing {
namespace {

constexpr std::int64_t kMinute = 60'000;

class Dispatcher : public SchedulerFixture {};

TEST_F(Dispatcher, ClaimLosesToAConcurrentUpdate) {
    const std::string id = create(command_task("alpha", "true", IntervalSchedule{5, kMonday10}));
    now = kMonday10 + 5 * kMinute;
    // The user edits the task after the pass read it and before the claim.
    before_claim = [&] { exec("UPDATE scheduled_tasks SET next_run_at_ms = next_run_at_ms + 1 WHERE id = '" + id + "'"); };
    auto pass = run_dispatcher_pass(*service, false);
    EXPECT_TRUE(pass.problems.empty());
    EXPECT_FALSE(pass.changed);
    EXPECT_EQ(runs().size(), 0u);
    EXPECT_EQ(started_count(), 0u);
}

TEST_F(Dispatcher, OneRunPerPlannedInstantAndCadenceKept) {
    const std::string id = create(command_task("alpha", "true", IntervalSchedule{5, kMonday10 + 5 * kMinute}));
    now = kMonday10 + 5 * kMinute + 3000;  // picked up 3 s late
    ASSERT_TRUE(run_dispatcher_pass(*service, false).changed);
    EXPECT_FALSE(run_dispatcher_pass(*service, false).changed);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0]["scheduledAtMs"], kMonday10 + 5 * kMinute);
    EXPECT_EQ(scalar("SELECT next_run_at_ms FROM scheduled_tasks WHERE id = '" + id + "'"),
              std::to_string(kMonday10 + 10 * kMinute));
    // The same planned instant cannot be inserted twice, whoever tries.
    exec("UPDATE scheduled_tasks SET next_run_at_ms = " + std::to_string(kMonday10 + 5 * kMinute));
    service->state = {};
    auto again = run_dispatcher_pass(*service, false);
    EXPECT_FALSE(again.problems.empty());
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Dispatcher, TwoRunsInAllOnePerProjectOnePerTask) {
    const Schedule due = OnceSchedule{kMonday10 + kMinute};
    create(command_task("alpha", "true", due));
    create(command_task("alpha", "true", due));
    create(command_task("beta", "true", due));
    create(command_task("gamma", "true", due));
    now = kMonday10 + kMinute;
    events = 0;
    run_dispatcher_pass(*service, false);
    EXPECT_EQ(events.load(), 1);
    EXPECT_EQ(started_count(), 2u);
    {
        std::lock_guard lock(service->state_mutex);
        EXPECT_EQ(service->state.running.size(), 2u);
        EXPECT_EQ(service->state.queue.size(), 2u);
        std::set<std::string> projects;
        for (const auto& [id, r] : service->state.running) projects.insert(r.project_path);
        EXPECT_EQ(projects.size(), 2u);
    }
    // A "once" task is disabled by its claim.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM scheduled_tasks WHERE enabled = 1 OR next_run_at_ms IS NOT NULL"), "0");

    // A task with an active run gets its next occurrence recorded as skipped.
    const std::string busy = create(command_task("beta", "true", IntervalSchedule{1, kMonday10}));
    {
        std::lock_guard lock(service->state_mutex);
        service->state.active_tasks[busy] = "some-run";
    }
    now = kMonday10 + 2 * kMinute;
    run_dispatcher_pass(*service, false);
    bool skipped = false;
    for (const auto& r : runs())
        if (r["taskId"] == busy) {
            EXPECT_EQ(r["status"], "skipped");
            EXPECT_EQ(r["summary"], "任务未执行");
            EXPECT_EQ(r["error"], std::string(kTaskBusyText));
            skipped = true;
        }
    EXPECT_TRUE(skipped);
}

TEST_F(Dispatcher, QueuedRunExpiresAfterFifteenMinutesAtTheNextRelease) {
    const Schedule due = OnceSchedule{kMonday10 + kMinute};
    create(command_task("alpha", "true", due));
    create(command_task("alpha", "true", due));
    now = kMonday10 + kMinute;
    run_dispatcher_pass(*service, false);
    ASSERT_EQ(started_count(), 1u);
    std::string running_id, running_task, waiting_id;
    {
        std::lock_guard lock(service->state_mutex);
        running_id = service->state.running.begin()->first;
        running_task = "";
        for (const auto& [task, run] : service->state.active_tasks)
            if (run == running_id) running_task = task;
        waiting_id = service->state.queue.front().run.id;
    }
    now = kMonday10 + kMinute + 900'000;  // exactly 15 minutes: still waits
    release_scheduled_run(*service, running_id, running_task);
    EXPECT_EQ(started_count(), 2u);
    EXPECT_EQ(scalar("SELECT status FROM scheduled_task_runs WHERE id = '" + waiting_id + "'"), "queued");

    // Another entry, left waiting for more than 15 minutes, is skipped at the next release.
    const std::string third = create(command_task("alpha", "true", OnceSchedule{kMonday10 + 20 * kMinute}));
    now = kMonday10 + 20 * kMinute;
    run_dispatcher_pass(*service, false);
    std::string third_run;
    {
        std::lock_guard lock(service->state_mutex);
        ASSERT_EQ(service->state.queue.size(), 1u);
        third_run = service->state.queue.front().run.id;
    }
    now = kMonday10 + 20 * kMinute + 900'001;
    release_scheduled_run(*service, waiting_id, "");
    auto row = get_scheduled_task_run(*database, third_run);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["status"], "skipped");
    EXPECT_EQ((*row)["summary"], "队列等待超时，已跳过");
    EXPECT_EQ((*row)["error"], "定时任务在队列中等待超过 15 分钟");
    std::lock_guard lock(service->state_mutex);
    EXPECT_FALSE(service->state.active_tasks.contains(third));
}

TEST_F(Dispatcher, CatchUpSkipsTwoHoursLateAndRunsTwentyMinutesLate) {
    const std::string late = create(command_task("alpha", "true", DailySchedule{"10:30"}));
    const std::string recent = create(command_task("beta", "true", DailySchedule{"12:10"}));
    now = kMonday10 + 150 * kMinute;  // 12:30: 2 h after 10:30, 20 min after 12:10
    run_dispatcher_pass(*service, true);
    for (const auto& r : runs()) {
        if (r["taskId"] == late) {
            EXPECT_EQ(r["status"], "skipped");
            EXPECT_EQ(r["summary"], "错过的计划已跳过");
        } else {
            EXPECT_EQ(r["status"], "queued");
        }
    }
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(started_count(), 1u);
    // Next runs are computed from now: tomorrow's times.
    EXPECT_EQ(scalar("SELECT next_run_at_ms FROM scheduled_tasks WHERE id = '" + late + "'"),
              std::to_string(kMonday10 + 24 * 60 * kMinute + 30 * kMinute));
}

TEST_F(Dispatcher, CatchUpModeFollowsTheBootClockGap) {
    std::vector<bool> modes;
    const std::string id = create(command_task("alpha", "true", IntervalSchedule{1, kMonday10}));
    exec("UPDATE scheduled_tasks SET missed_run_policy = 'skip'");
    std::atomic<bool> stop{false};
    int passes = 0;
    run_scheduled_dispatcher(*service, stop, [&](std::chrono::milliseconds) {
        ++passes;
        boot += passes == 2 ? 31'000 : 5'000;  // the machine slept before the third pass
        now += 60'000;
        if (passes == 4) stop = true;
    });
    // Under "skip", catch-up passes record skipped runs and normal passes queue them.
    std::vector<std::string> statuses;
    auto all = runs();
    for (auto it = all.rbegin(); it != all.rend(); ++it) statuses.push_back((*it)["status"]);
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], "skipped");
    EXPECT_EQ(statuses[2], "skipped");
    EXPECT_NE(statuses[1], "skipped");
}

TEST_F(Dispatcher, BadRowsNeverStallThePassOrTheList) {
    const std::string dropped_zone = create(command_task("alpha", "true", IntervalSchedule{5, kMonday10}));
    const std::string unknown_kind = create(command_task("beta", "true", IntervalSchedule{5, kMonday10}));
    const std::string healthy = create(command_task("gamma", "true", IntervalSchedule{5, kMonday10 + 1}));
    exec("UPDATE scheduled_tasks SET timezone = 'Gone/Zone' WHERE id = '" + dropped_zone + "'");
    exec("UPDATE scheduled_tasks SET execution_kind = 'Agent' WHERE id = '" + unknown_kind + "'");
    now = kMonday10 + 4 * kMinute;
    events = 0;
    auto pass = run_dispatcher_pass(*service, false);
    EXPECT_EQ(pass.problems.size(), 2u);
    EXPECT_EQ(events.load(), 1);
    // The unschedulable task: a failed run, disabled.
    EXPECT_EQ(scalar("SELECT enabled FROM scheduled_tasks WHERE id = '" + dropped_zone + "'"), "0");
    EXPECT_EQ(scalar("SELECT status FROM scheduled_task_runs WHERE task_id = '" + dropped_zone + "'"), "failed");
    // The row that does not map: next run cleared, no run.
    EXPECT_EQ(scalar("SELECT next_run_at_ms FROM scheduled_tasks WHERE id = '" + unknown_kind + "'"), "NULL");
    // The healthy one was claimed in the same pass.
    EXPECT_EQ(scalar("SELECT status FROM scheduled_task_runs WHERE task_id = '" + healthy + "'"), "queued");
    // The list leaves the unreadable row out instead of failing.
    auto listed = list_scheduled_tasks(*database, std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    // A following pass has nothing to do and tells nobody.
    events = 0;
    EXPECT_TRUE(run_dispatcher_pass(*service, false).problems.empty());
    EXPECT_EQ(events.load(), 0);
}

}  // namespace
}  // namespace mivora::scheduler::testing
