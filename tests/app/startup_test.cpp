/*
 * Checks start-up from two sides: the helpers it relies on are called directly, and the built
 * executable is run through MivoraProcess. The direct tests feed tables of inputs or database rows
 * and compare each result. The process tests read the first line of standard output, files in the
 * data folder, exit codes and the error stream. Some of them point XDG_DATA_HOME or
 * XDG_RUNTIME_DIR at temporary folders to provoke or share state.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/setup.hpp"
#include "core/json.hpp"
#include "core/launch_arguments.hpp"
#include "database/database.hpp"
#include "support/mivora_process.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::MivoraProcess;
using testing::TempDir;

// Each case gives arguments and a working folder. An empty error means the result must hold the
// expected project, or nullopt when no argument is given.
TEST(ProjectArgument, Cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "proj");
    std::ofstream(dir.path() / "file.txt") << "x";
    // The results appear fully resolved, so base is made canonical too.
    const std::string base = fs::canonical(dir.path()).string();
    struct Case {
        std::vector<std::string> args;
        std::string cwd;
        std::optional<std::string> project;
        std::string error;
    };
    // The cases trace path handling: "./proj/../proj/" normalises to base/proj with no trailing
    // slash, trailing tab and space are trimmed even with cwd "/", and an absolute path needs no
    // working folder at all.
    const std::vector<Case> cases = {
        {{}, base, std::nullopt, ""},
        {{"a", "b"}, base, std::nullopt, "Mivora 只支持一个项目目录参数"},
        {{base + "/proj"}, "", base + "/proj", ""},
        {{"proj"}, base, base + "/proj", ""},
        {{"./proj/../proj/"}, base, base + "/proj", ""},
        {{base + "/proj\t "}, "/", base + "/proj", ""},
        {{"file.txt"}, base, std::nullopt, "项目路径不是目录: " + base + "/file.txt"},
        {{"missing"}, base, std::nullopt, "项目目录不存在: " + base + "/missing"},
        // Blank after joining: the trimmed join names the working folder itself.
        {{"   "}, base, base, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_project_argument(c.args, c.cwd);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.project);
        } else {
            ASSERT_FALSE(r) << (c.args.empty() ? "" : c.args[0]);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Draws 200 tokens. Each must be exactly 64 lowercase hex digits, and a set size of 200 shows that
// no two were equal.
TEST(HookToken, SixtyFourLowerHexFreshEachTime) {
    std::set<std::string> seen;
    const std::regex hex("^[0-9a-f]{64}$");
    for (int i = 0; i < 200; ++i) {
        auto token = make_hook_token();
        EXPECT_TRUE(std::regex_match(token, hex)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// bind_loopback must pick a nonzero port, and the socket address read back with getsockname must
// be 127.0.0.1.
TEST(HookListener, BindsLoopbackOnARealPort) {
    auto listener = HookListener::bind_loopback();
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_NE(listener->port(), 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
}

// Inserts one task with three runs: queued, running and succeeded. After
// mark_interrupted_scheduled_runs, only the first two become interrupted, with a fixed summary,
// error and completion time; the succeeded row keeps its NULLs.
TEST(InterruptedScheduledRuns, OnlyQueuedAndRunningRowsChange) {
    TempDir dir;
    auto db = open_database(dir.path());
    ASSERT_TRUE(db) << db.error();
    auto conn = (*db)->lock();
    ASSERT_EQ(sqlite3_exec(conn.get(),
                           "INSERT INTO scheduled_tasks (id, project_path, project_name, name, execution_kind, schedule_json,"
                           " timezone, enabled, timeout_ms, missed_run_policy, notification_policy, created_at_ms, updated_at_ms)"
                           " VALUES ('t', '/p', 'p', 'n', 'shell', '{}', 'UTC', 1, 1000, 'skip', 'never', 0, 0);"
                           "INSERT INTO scheduled_task_runs (id, task_id, trigger, status, config_snapshot_json, created_at_ms) VALUES"
                           " ('q', 't', 'manual', 'queued', '{}', 0), ('r', 't', 'manual', 'running', '{}', 0),"
                           " ('s', 't', 'manual', 'succeeded', '{}', 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(conn.get());
    ASSERT_TRUE(mark_interrupted_scheduled_runs(conn.get()));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn.get(), "SELECT id, status, summary, error, completed_at_ms FROM scheduled_task_runs ORDER BY id", -1, &st,
                       nullptr);
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Maps a NULL column to the text NULL, so missing values show up in the compared row
        // strings.
        auto text = [&](int i) {
            auto p = sqlite3_column_text(st, i);
            return p ? std::string(reinterpret_cast<const char*>(p)) : std::string("NULL");
        };
        // completed_at_ms is reduced to "time" or "NULL", since its exact value depends on when
        // the marking ran.
        rows.push_back(text(0) + "|" + text(1) + "|" + text(2) + "|" + text(3) + "|" +
                       (sqlite3_column_type(st, 4) == SQLITE_NULL ? "NULL" : "time"));
    }
    sqlite3_finalize(st);
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "q|interrupted|应用退出导致执行中断|无法确认上次运行的进程状态|time",
                        "r|interrupted|应用退出导致执行中断|无法确认上次运行的进程状态|time",
                        "s|succeeded|NULL|NULL|NULL",
                    }));
}

// ---- the real executable ---------------------------------------------------------------------

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first output line is the page address ending in 32 hex digits after #w=. The descriptor must
// be mode 0600 inside a 0700 folder and hold protocolVersion, port, token and pid in that order.
TEST(Startup, HeadlessPrintsTheAddressAndWritesAPrivateDescriptor) {
    MivoraProcess mivora({"--headless"});
    auto line = mivora.first_line();
    ASSERT_TRUE(line) << mivora.stderr_text();
    EXPECT_TRUE(std::regex_match(*line, std::regex(R"(^http://127\.0\.0\.1:\d+/index\.html#w=[0-9a-f]{32}$)"))) << *line;

    const fs::path descriptor = mivora.data_dir() / "runtime-v1.json";
    ASSERT_TRUE(fs::exists(descriptor));
    struct stat st{};
    ASSERT_EQ(::stat(descriptor.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(mivora.data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string text = read_file(descriptor);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\{"protocolVersion":1,"port":\d+,"token":"[0-9a-f]{64}","pid":\d+\}$)")))
        << text;
    auto parsed = json::parse(text);
    EXPECT_NE(parsed["port"].get<int>(), 0);
    EXPECT_TRUE(fs::exists(mivora.data_dir() / "mivora.db"));

    // The hook port is bound before any window exists and accepts connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(parsed["port"].get<std::uint16_t>());
    // A plain TCP connect to the port from the descriptor shows that the hook listener already
    // accepts connections.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    const std::string token = parsed["token"];
    EXPECT_EQ(mivora.stop(), 0);
    // The token is read before stop, then searched for in both output streams, neither of which
    // may contain it.
    EXPECT_EQ(mivora.stderr_text().find(token), std::string::npos) << "the token reached the error stream";
    EXPECT_EQ(mivora.stdout_text().find(token), std::string::npos);
}

// With two project folders, start-up goes on and logs the parse error behind an Ignoring prefix.
TEST(Startup, TwoProjectArgumentsAreIgnoredWithTheirText) {
    TempDir a, b;
    MivoraProcess mivora({"--headless", a.path().string(), b.path().string()});
    ASSERT_TRUE(mivora.first_line()) << mivora.stderr_text();
    mivora.stop();
    EXPECT_NE(mivora.stderr_text().find("Ignoring invalid startup project argument: Mivora 只支持一个项目目录参数"), std::string::npos)
        << mivora.stderr_text();
}

TEST(Startup, ARelativeProjectIsResolvedAgainstTheWorkingFolder) {
    TempDir work;
    fs::create_directories(work.path() / "demo");
    // The third argument sets the child's working folder, so the relative demo resolves to an
    // existing folder and nothing is ignored.
    MivoraProcess mivora({"--headless", "demo"}, {}, work.path());
    ASSERT_TRUE(mivora.first_line()) << mivora.stderr_text();
    mivora.stop();
    EXPECT_EQ(mivora.stderr_text().find("Ignoring"), std::string::npos) << mivora.stderr_text();
}

// cli status must end on its own with a code other than 0 and -1, and must leave neither a
// database nor an address behind.
TEST(Startup, TheCliFaceNeverStartsTheApplication) {
    MivoraProcess mivora({"cli", "status"});
    const int code = mivora.wait_exit();
    EXPECT_NE(code, -1);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(fs::exists(mivora.data_dir() / "mivora.db"));
    EXPECT_EQ(mivora.stdout_text().find("http://"), std::string::npos);
}

// XDG_DATA_HOME names a regular file, so the data folder cannot be created; the process must end
// with code 101 and print the message.
TEST(Startup, AnUnusableDataFolderIsFatalWithCode101) {
    TempDir dir;
    std::ofstream(dir.path() / "not-a-folder") << "x";
    MivoraProcess mivora({"--headless"}, {{"XDG_DATA_HOME", (dir.path() / "not-a-folder").string()}});
    EXPECT_EQ(mivora.wait_exit(), 101);
    EXPECT_NE(mivora.stderr_text().find("无法创建应用数据目录: "), std::string::npos) << mivora.stderr_text();
}

// Options that only answer, and unknown ones, end the process before anything is started.
TEST(Startup, AnsweringAndUnknownOptionsEndAtOnce) {
    TempDir project;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out_start;  // what standard output starts with
        std::string err;        // the error stream, whole
    };
    const std::string usage = launch_usage_line();
    const std::vector<Case> cases = {
        {{"--help"}, 0, usage, ""},
        {{"-h", "--headless"}, 0, usage, ""},
        {{"--version"}, 0, launch_version_text(), ""},
        {{"--bogus"}, 2, "", "mivora: unknown option --bogus\n" + usage},
        {{"--headless", "-x", project.path().string()}, 2, "", "mivora: unknown option -x\n" + usage},
        {{"--help", "--nope"}, 2, "", "mivora: unknown option --nope\n" + usage},
    };
    // Answering options must give code 0, output starting with the usage or version text, and an
    // empty error stream. Unknown options give code 2, empty output, and an error stream naming
    // the first unknown option followed by the usage. The --help --nope case shows every option is
    // checked before --help answers.
    for (const auto& c : cases) {
        MivoraProcess mivora(c.args);
        EXPECT_EQ(mivora.wait_exit(), c.code) << c.args.front();
        EXPECT_TRUE(mivora.stdout_text().starts_with(c.out_start)) << mivora.stdout_text();
        if (c.out_start.empty()) {
            EXPECT_EQ(mivora.stdout_text(), "");
        }
        EXPECT_EQ(mivora.stderr_text(), c.err) << c.args.front();
        EXPECT_FALSE(fs::exists(mivora.data_dir() / "mivora.db")) << c.args.front() << ": the application started";
    }
}

// A later copy whose message arrives around the first copy's SIGTERM: the first copy ends with
// code 0, never by a signal, however the two meet.
TEST(Startup, ASecondLaunchAroundSigtermNeverCrashesTheFirstCopy) {
    // Runs six rounds with fresh folders. Even rounds wait for the second copy to exit before
    // stopping the first; odd rounds sleep 40, 120 and 200 ms instead.
    for (int attempt = 0; attempt < 6; ++attempt) {
        TempDir runtime, projects;
        fs::create_directories(projects.path() / "demo");
        const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path().string()}};
        MivoraProcess first({"--headless"}, env);
        ASSERT_TRUE(first.first_line()) << first.stderr_text();
        MivoraProcess second({"--headless", (projects.path() / "demo").string()}, env);
        // Half of the tries end the first copy once the second has handed over its project (its
        // window is then being opened), the others while the second is still starting.
        if (attempt % 2 == 0) {
            EXPECT_NE(second.wait_exit(), -1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt));
        }
        // The first copy must return 0 from stop in every round, whatever point the second copy
        // had reached.
        EXPECT_EQ(first.stop(), 0) << "attempt " << attempt << ": " << first.stderr_text();
        second.stop();
    }
}

}  // namespace
}  // namespace mivora
