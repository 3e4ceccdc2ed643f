// Test runs of saved library commands under real bash.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "features/quick_commands/command_library.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// The project folder name contains a space, a dollar sign and a semicolon, so placeholders and the
// working folder must survive shell quoting; SHELL is set to bash for the run.
class CommandTestRun : public ::testing::Test {
protected:
    testing::TempDir temp;
    testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    fs::path project_dir() const { return fs::canonical(temp.path()) / "my $dir;x"; }
    std::string project() const { return project_dir().string(); }
    void SetUp() override { fs::create_directories(project_dir() / ".claude" / "commands"); }
    void put(const std::string& id, const std::string& text) {
        testing::write_text(project_dir() / ".claude" / "commands" / (id + ".md"), text);
    }
};

TEST_F(CommandTestRun, ExitCodesOutputAndPlaceholders) {
    // Output is trimmed, success follows a zero exit code, and an explicit shell: bash is reported
    // as bash.
    put("three", "---\nshell: bash\n---\necho '  out  '; echo err >&2; exit 3\n");
    auto r = execute_command_test(project(), "three");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->stdout_text, "out");
    EXPECT_EQ(r->stderr_text, "err");
    EXPECT_EQ(r->shell, "bash");

    // Unquoted placeholders still arrive as single arguments because expansion quotes them; pwd
    // shows the run starts in the project.
    put("where", "printf '%s|%s|' ${projectName} ${projectPath}; pwd\n");
    r = execute_command_test(project(), "where");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->stdout_text, "my $dir;x|" + project() + "|" + project());
    // Without front matter the shell is reported as default.
    EXPECT_EQ(r->shell, "default");
    EXPECT_EQ(r->working_directory, project());

    // The invalid byte \377 comes back as the Unicode replacement character, so the output stays
    // valid UTF-8.
    put("bytes", "printf 'a\\377b'\n");
    r = execute_command_test(project(), "bytes");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "a\xEF\xBF\xBD" "b");
}

TEST_F(CommandTestRun, OutputIsCappedAndLeftoversEndWithTheRun) {
    // Two MiB of output: stdout is cut at kCommandTestOutputCap and kTruncatedMark is appended.
    put("big", "head -c 2097152 /dev/zero | tr '\\0' x\n");
    auto r = execute_command_test(project(), "big");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->stdout_text.ends_with(kTruncatedMark));
    EXPECT_EQ(r->stdout_text.size(), kCommandTestOutputCap + kTruncatedMark.size());

    const auto pid_file = temp.path() / "pid";
    // A background sleep outlives the script; the run must still return in under 15 s, and the
    // sleep must be gone afterwards.
    put("leftover", "sleep 100 & echo $! > '" + pid_file.string() + "'; echo started\n");
    const auto start = std::chrono::steady_clock::now();
    r = execute_command_test(project(), "leftover");
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r->stdout_text, "started");
    const int pid = std::stoi(testing::file_text(pid_file));
    bool gone = false;
    // Polls for up to 30 s: kill with signal 0 fails once the process no longer exists.
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "sleep " << pid << " survived the run";
}

TEST_F(CommandTestRun, Failures) {
    put("custom", "---\ncwd: custom\n---\ntrue\n");
    // cwd: custom without a path fails before starting; a path that does not exist fails at start
    // with the start-failure prefix.
    EXPECT_EQ(execute_command_test(project(), "custom").error(), "未设置自定义工作目录");
    put("missing", "---\ncwd: custom\ncwdPath: /nonexistent/folder\n---\ntrue\n");
    auto r = execute_command_test(project(), "missing");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("启动命令失败: ")) << r.error();
    EXPECT_EQ(execute_command_test(project(), "none").error(), "未找到指定命令");
    EXPECT_EQ(execute_command_test(std::nullopt, "x").error(), "请先打开项目，再管理项目命令");
}

}  // namespace
}  // namespace mivora
