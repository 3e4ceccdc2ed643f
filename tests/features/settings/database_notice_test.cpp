// The page learns from "get_database_notice" that a damaged database was kept aside at start.
#include "features/settings/database_notice.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/task_runtime.hpp"
#include "support/invocation.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mivora {
namespace {

// For each case a fresh folder is opened and the command is dispatched through a table that holds
// only the notice commands. A sound file must answer the JSON text "null"; a damaged one must
// answer the file's path together with the name it was kept under.
TEST(DatabaseNotice, TheCommandAnswersWhatWasKeptAsideOrNull) {
    struct Case {
        std::string name;
        bool damaged;
    };
    for (const Case& c : {Case{"a sound file", false}, Case{"a damaged file", true}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // Writes 4096 '#' bytes where the database file belongs, so the open finds something that
        // is no database. The assertion below shows the open still succeeds: the damaged file is
        // set aside rather than failing the start.
        if (c.damaged) std::ofstream(dir.path() / "mivora.db", std::ios::binary) << std::string(4096, '#');
        ::testing::internal::CaptureStderr();
        // Whatever the open prints to stderr is captured and discarded around this one call.
        auto db = open_database(dir.path());
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(db) << db.error();

        host::AppBuilder builder;
        builder.manage(*db);
        auto app = testing::make_test_app(std::move(builder));
        ASSERT_TRUE(app);
        ipc::CommandTable table;
        register_database_notice_commands(table);
        testing::AnswerProbe probe;
        auto inv = testing::make_invocation(app.get(), "get_database_notice", json::object(), probe, app->get_window("main"));
        ASSERT_TRUE(table.dispatch(inv, TaskRuntime::shared()));
        auto answer = probe.wait();
        ASSERT_TRUE(answer.ok) << answer.body;
        if (!c.damaged) {
            EXPECT_EQ(answer.body, "null");
            continue;
        }
        // The expected kept name comes from the database's own set_aside record, so the test never
        // has to know how that name is made.
        const auto& kept = (*db)->set_aside()->kept_as;
        EXPECT_EQ(answer.body, json({{"file", (dir.path() / "mivora.db").string()}, {"keptAs", kept.string()}}).dump());
    }
}

}  // namespace
}  // namespace mivora
