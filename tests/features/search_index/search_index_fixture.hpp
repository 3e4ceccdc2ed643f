#pragma once
// A project folder, an application database and a cache folder in a temporary folder, with the
// search index's host wired to them: events recorded, jobs on the shared blocking pool, and a
// monotonic clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/task_runtime.hpp"
#include "database/database.hpp"
#include "features/file_tree/file_tree_fixture.hpp"
#include "features/search_index/index_lifecycle.hpp"
#include "features/search_index/index_state.hpp"
#include "features/search_index/index_storage.hpp"

namespace mivora::testing {

class SearchIndexTest : public ProjectFolderTest {
protected:
    void SetUp() override {
        ProjectFolderTest::SetUp();
        auto db = open_database(base / "data");
        ASSERT_TRUE(db) << db.error();
        database = *db;
        cache = base / "cache";
        // Background work may outlive a test by a moment: what it reaches is shared, never the
        // fixture itself.
        auto shared = shared_;
        shared->cache = cache;
        host.database = database;
        host.emit = [shared](const std::string& event, const json& payload) {
            std::lock_guard guard(shared->lock);
            shared->events.emplace_back(event, payload);
        };
        host.cache_dir = [shared]() -> Result<std::filesystem::path> {
            std::lock_guard guard(shared->lock);
            return shared->cache;
        };
        host.spawn_blocking = [](std::function<void()> job) { TaskRuntime::shared().spawn_blocking(std::move(job)); };
        host.clock = [shared] {
            std::lock_guard guard(shared->lock);
            return shared->now;
        };
    }
    void TearDown() override {
        reset_search_index_runtime(state);
        // Builds and updates hold their project's writer lock to their end: once each lock has
        // been had, none of them still works in the folders that go with the fixture.
        std::vector<std::shared_ptr<PendingChangeRecord>> records;
        {
            std::lock_guard guard(state.pending->lock);
            for (auto& [key, record] : state.pending->records) records.push_back(record);
        }
        for (auto& record : records) std::lock_guard writer(record->writer_lock);
        wait_until([&] { return !index_builds_active(state); });
    }

    void advance(std::chrono::seconds by) {
        std::lock_guard guard(shared_->lock);
        shared_->now += by;
    }

    IndexProject project_of(const std::filesystem::path& root) const {
        auto p = normalize_index_project(root.string());
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? *p : IndexProject{};
    }

    static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    std::optional<ProjectSearchIndexStatus> status_of(const IndexProject& p) {
        return search_index_status_snapshot(*state.runtime, p.project_key);
    }

    // Enables indexing and waits until the build has ended (ready, failed or unsupported).
    ProjectSearchIndexStatus build_ready(const IndexProject& p) {
        EXPECT_TRUE(save_index_project_preferences(*database, p.project_key, true));
        auto started = start_project_index_build(host, state, p, true);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        EXPECT_TRUE(wait_until([&] {
            auto s = status_of(p);
            return s && (s->state == "ready" || s->state == "failed" || s->state == "unsupported");
        }));
        return status_of(p).value_or(ProjectSearchIndexStatus{});
    }

    std::filesystem::path index_file(const IndexProject& p) {
        auto dir = project_index_dir(host, p.project_key);
        EXPECT_TRUE(dir);
        return *dir / "index.sqlite3";
    }

    std::vector<json> events_named(const std::string& name) {
        std::lock_guard guard(shared_->lock);
        std::vector<json> out;
        for (auto& [e, p] : shared_->events)
            if (e == name) out.push_back(p);
        return out;
    }

    std::shared_ptr<Database> database;
    std::filesystem::path cache;
    IndexHost host;
    SearchIndexState state;
    struct Shared {
        std::mutex lock;
        std::vector<std::pair<std::string, json>> events;
        SteadyTime now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
        std::filesystem::path cache;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace mivora::testing
