// Plain terminals whose shell marks prompts and commands: real bash (and zsh where installed) in real
// terminals, with a home folder of their own.
#include "terminal/shell_integration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "platform/program_lookup.hpp"
#include "platform/pty.hpp"
#include "terminal/terminal_fixture.hpp"

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

// The texts of the ESC "]133;" … BEL marks in `output`, in order.
std::vector<std::string> marks_in(const std::string& output) {
    // The payload runs up to the first BEL, so a mark ended by ESC backslash is not matched. The
    // static regex is built once and shared by all calls.
    static const std::regex mark("\x1b\\]133;([^\x07]*)\x07");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), mark); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str());
    return found;
}

std::size_t prompts_in(const std::string& output) {
    const auto marks = marks_in(output);
    // Each finished prompt emits one "B", so this count rises by one whenever the shell is ready
    // for input; run_line waits on that rise.
    return static_cast<std::size_t>(std::count(marks.begin(), marks.end(), "B"));
}

// The text between each prompt-start and prompt-end mark.
std::vector<std::string> prompt_texts(const std::string& output) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    for (;;) {
        // Each start mark is paired with the next end mark after it, and the search resumes from
        // that end. Text between an end and the next start is skipped, and a start with no later
        // end stops the scan.
        const auto start = output.find(kPromptStartMark, at);
        if (start == std::string::npos) return texts;
        const auto end = output.find(kPromptEndMark, start);
        if (end == std::string::npos) return texts;
        const auto from = start + kPromptStartMark.size();
        texts.push_back(output.substr(from, end - from));
        at = end;
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode reads the file byte for byte, so it compares exactly with the script text.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Only the permission bits are kept, so results compare with plain 0600 or 0700. lstat reports
    // a link's own mode rather than its target's.
    return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The inode shows whether a file was replaced or left in place, even when its content is the
    // same.
    return st.st_ino;
}

class ShellIntegrationTest : public TerminalFixture {
protected:
    // The .bashrc goes in the fixture's home folder, which the spawned bash reads as the user's
    // own.
    void write_bashrc(const std::string& text) const { std::ofstream(temp.path() / "home" / ".bashrc") << text; }

    void spawn_powershell(const std::string& id) {
        // The agentId and shellType "powershell" pair is the combination that gets marks; the next
        // test shows other pairs stay plain. An empty startupCommand leaves the shell idle at its
        // prompt.
        spawn(id, {{"agentId", "powershell"}, {"shellType", "powershell"}, {"startupCommand", ""}});
    }

    // Types `line` once the shell shows its next prompt, and waits for the prompt after it.
    void run_line(PtyMessageLog& log, const std::string& id, const std::string& line) {
        // Prompts are counted before typing, so the wait is for a new prompt and not one already
        // shown. On timeout the whole output is printed.
        const std::size_t before = prompts_in(log.text_of(id));
        type(id, line + "\r");
        ASSERT_TRUE(eventually([&] { return prompts_in(log.text_of(id)) > before; })) << log.text_of(id);
    }
};

TEST_F(ShellIntegrationTest, BashMarksPromptsAndCommandsAroundTheUsersOwnSetUp) {
    // The user's set-up exports a variable, sets PS1 and installs a PROMPT_COMMAND printing $?.
    // The integration must keep all three working.
    write_bashrc(
        "export MIVORA_RC_RAN=yes\n"
        "PS1='user-prompt$ '\n"
        "PROMPT_COMMAND='printf \"[user-pc:%s]\" \"$?\"'\n");
    auto& log = subscribe();
    spawn_powershell("plain");
    // Waiting for exactly one prompt keeps input from being typed before the rc files have run.
    ASSERT_TRUE(eventually([&] { return prompts_in(log.text_of("plain")) == 1; })) << log.text_of("plain");
    for (const std::string line : {"true", "false", "", "   ", "echo rc-$MIVORA_RC_RAN", "(exit 7)"})
        run_line(log, "plain", line);

    const std::string output = log.text_of("plain");
    // A opens a prompt and carries the integration's parameters, B ends it, C starts a command and
    // D carries its exit status. Empty and blank-only lines run no command, so they yield only A
    // and B.
    const std::vector<std::string> expected = {
        "A;mivora=1;command-lifecycle=enabled", "B",                                             // first prompt
        "C", "D;0", "A;mivora=1;command-lifecycle=enabled", "B",                                 // true
        "C", "D;1", "A;mivora=1;command-lifecycle=enabled", "B",                                 // false
        "A;mivora=1;command-lifecycle=enabled", "B",                                             // empty line
        "A;mivora=1;command-lifecycle=enabled", "B",                                             // blanks only
        "C", "D;0", "A;mivora=1;command-lifecycle=enabled", "B",                                 // echo
        "C", "D;7", "A;mivora=1;command-lifecycle=enabled", "B",                                 // (exit 7)
    };
    EXPECT_EQ(marks_in(output), expected) << output;

    // The user's .bashrc ran, its PROMPT_COMMAND still runs and sees the command's own status, and
    // its prompt is the text between the marks.
    EXPECT_NE(output.find("rc-yes"), std::string::npos) << output;
    // The user's PROMPT_COMMAND output comes right after D and shows the same status. So the
    // integration's hook runs first and leaves $? intact for it.
    EXPECT_NE(output.find("\x1b]133;D;1\x07[user-pc:1]"), std::string::npos) << output;
    EXPECT_NE(output.find("\x1b]133;D;7\x07[user-pc:7]"), std::string::npos) << output;
    for (const auto& text : prompt_texts(output)) EXPECT_NE(text.find("user-prompt$ "), std::string::npos) << text;

    // The retained plain text has none of the marks.
    auto record = record_of("plain");
    // The record's mutex is held while its text is read, since the terminal may still be
    // appending. The kept text must hold no 133 marks because the output filter strips OSC
    // sequences.
    ASSERT_TRUE(record);
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->text.str().find("133;"), std::string::npos) << record->text.str();
}

TEST_F(ShellIntegrationTest, APromptRebuiltByTheUsersPromptCommandStillEndsWithTheMark) {
    // PROMPT_COMMAND is an array that rebuilds PS1 on every prompt, PS0 is the user's own, and
    // printf is aliased. The integration must survive all three.
    write_bashrc(
        "n=0\n"
        "PROMPT_COMMAND=('n=$((n+1)); PS1=\"dyn-$n\\$ \"')\n"
        "PS0='[user-ps0]'\n"
        "alias printf='echo aliased'\n");
    auto& log = subscribe();
    spawn_powershell("dynamic");
    ASSERT_TRUE(eventually([&] { return prompts_in(log.text_of("dynamic")) == 1; })) << log.text_of("dynamic");
    run_line(log, "dynamic", "true");
    run_line(log, "dynamic", "false");

    const std::string output = log.text_of("dynamic");
    // Three prompts are expected: the first and one after each command. The nth must contain
    // "dyn-n$ ", so a prompt the user rebuilds still gets its marks.
    EXPECT_EQ(prompt_texts(output).size(), 3u) << output;
    std::size_t n = 0;
    for (const auto& text : prompt_texts(output)) {
        ++n;
        EXPECT_NE(text.find("dyn-" + std::to_string(n) + "$ "), std::string::npos) << text;
    }
    // One prompt end per prompt, and the command start right after the user's own PS0.
    EXPECT_EQ(prompts_in(output), 3u) << output;
    // The command-start mark must follow the user's PS0 output directly.
    EXPECT_NE(output.find("[user-ps0]" + std::string(kCommandStartMark)), std::string::npos) << output;
    const auto marks = marks_in(output);
    // The failing command is reported exactly once.
    EXPECT_EQ(std::count(marks.begin(), marks.end(), "D;1"), 1) << output;
    // No "aliased" text may appear, so the integration's own printf calls must not reach the
    // user's alias.
    EXPECT_EQ(output.find("aliased"), std::string::npos) << output;
}

TEST_F(ShellIntegrationTest, OtherPlainTerminalsAreNotMarked) {
    auto& log = subscribe();
    struct Case {
        std::string id, shell_type, agent_id;
    };
    const std::vector<Case> cases = {
        {"bash-type", "bash", "powershell"},  // bash, but not started as "powershell"
        {"cmd-agent", "powershell", "cmd"},
        {"sh", "cmd", "cmd"},
    };
    for (const auto& c : cases) {
        spawn(c.id, {{"agentId", c.agent_id}, {"shellType", c.shell_type}, {"startupCommand", ""}});
        // $((40+2)) makes the shell print plain-42, so a match proves the shell ran the line and
        // did not just echo the typed input.
        type(c.id, "echo plain-$((40+2))\r");
    }
    for (const auto& c : cases) {
        ASSERT_TRUE(log.wait_for_text(c.id, "plain-42\r\n")) << c.id << ": " << log.text_of(c.id);
        EXPECT_EQ(log.text_of(c.id).find("\x1b]133;"), std::string::npos) << c.id;
    }
    // No integration folder is created for terminals that are not marked.
    EXPECT_FALSE(fs::exists(shell_integration_dir(temp.path() / "data")));
}

TEST(ShellIntegrationFiles, AreWrittenPrivatelyAndOnlyWhenTheyDiffer) {
    TempDir temp;
    const fs::path dir = shell_integration_dir(temp.path() / "data");

    std::vector<std::string> args = {"-i"};
    std::vector<std::string> env = {"HOME=/home/u"};
    // For bash, --rcfile and the script path are put in front of the existing arguments, and the
    // environment is left as it was.
    ASSERT_TRUE(install_shell_integration("bash", args, env, dir));
    const fs::path rcfile = dir / "mivora.bash";
    EXPECT_EQ(args, (std::vector<std::string>{"--rcfile", rcfile.string(), "-i"}));
    EXPECT_EQ(env, std::vector<std::string>{"HOME=/home/u"});
    EXPECT_EQ(read_file(rcfile), bash_integration_script());
    // The script is private to the owner, and so is its folder.
    EXPECT_EQ(mode_of(rcfile), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);

    // The same content is left alone; a changed file or a loosened mode is put right.
    const ino_t first = inode_of(rcfile);
    std::vector<std::string> again = {"-i"};
    ASSERT_TRUE(install_shell_integration("bash", again, env, dir));
    EXPECT_EQ(inode_of(rcfile), first);
    // Changed content and an others-readable mode (0604) are both put right by the next install.
    std::ofstream(rcfile, std::ios::trunc) << "echo tampered\n";
    fs::permissions(rcfile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    ASSERT_TRUE(install_shell_integration("bash", again, env, dir));
    EXPECT_EQ(read_file(rcfile), bash_integration_script());
    EXPECT_EQ(mode_of(rcfile), 0600u);

    // Shells without an integration start unchanged, and nothing is written for them.
    TempDir other;
    const fs::path other_dir = other.path() / "shell-integration";
    // "bash5" counts as a shell without integration, so the shell name is matched exactly, not by
    // prefix.
    for (const std::string shell : {"sh", "fish", "dash", "bash5"}) {
        std::vector<std::string> plain_args = {"-i"};
        std::vector<std::string> plain_env = {"ZDOTDIR=/z"};
        ASSERT_TRUE(install_shell_integration(shell, plain_args, plain_env, other_dir)) << shell;
        EXPECT_EQ(plain_args, std::vector<std::string>{"-i"}) << shell;
        EXPECT_EQ(plain_env, std::vector<std::string>{"ZDOTDIR=/z"}) << shell;
    }
    // Nothing is written for these shells, not even the folder.
    EXPECT_FALSE(fs::exists(other_dir));
}

TEST(ShellIntegrationFiles, ZshGetsAFolderOfItsOwnAndKeepsTheUsersZdotdir) {
    TempDir temp;
    const fs::path dir = temp.path() / "shell-integration";
    const fs::path zdotdir = dir / "zsh";
    struct Case {
        std::vector<std::string> env;
        std::optional<std::string> passed_on;  // the MIVORA_ZSH_ZDOTDIR the shell gets
    };
    // ZDOTDIR always points at the integration's zsh folder. The user's own ZDOTDIR moves to
    // MIVORA_ZSH_ZDOTDIR. An inherited MIVORA_ZSH_ZDOTDIR is dropped, and so is a ZDOTDIR that
    // already names the zsh folder, even with a trailing slash.
    const std::vector<Case> cases = {
        {{"HOME=/home/u", "ZDOTDIR=/home/u/.config/zsh"}, "/home/u/.config/zsh"},
        {{"HOME=/home/u"}, std::nullopt},
        // A value left over from elsewhere is not passed on; nor is our own folder.
        {{"HOME=/home/u", "MIVORA_ZSH_ZDOTDIR=/tmp/other"}, std::nullopt},
        {{"HOME=/home/u", "ZDOTDIR=" + zdotdir.string() + "/"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-i"};
        std::vector<std::string> env = c.env;
        // zsh keeps its arguments unchanged, and HOME is never touched.
        ASSERT_TRUE(install_shell_integration("zsh", args, env, dir));
        EXPECT_EQ(args, std::vector<std::string>{"-i"});
        EXPECT_EQ(platform::env_lookup(env, "ZDOTDIR"), zdotdir.string());
        const auto passed = platform::env_lookup(env, "MIVORA_ZSH_ZDOTDIR");
        EXPECT_EQ(passed ? std::optional<std::string>(*passed) : std::nullopt, c.passed_on);
        EXPECT_EQ(platform::env_lookup(env, "HOME"), "/home/u");
    }
    // The integration is a .zshenv in that folder, which zsh reads first when ZDOTDIR points
    // there.
    EXPECT_EQ(read_file(zdotdir / ".zshenv"), zsh_integration_script());
    EXPECT_EQ(mode_of(zdotdir / ".zshenv"), 0600u);
    EXPECT_EQ(mode_of(zdotdir), 0700u);
}

TEST(ShellIntegrationFiles, AFolderThatIsALinkIsRefusedAndTheShellStartsPlain) {
    TempDir temp;
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path dir = temp.path() / "shell-integration";
    // The integration folder is a symbolic link to another folder.
    fs::create_directory_symlink(elsewhere, dir);

    std::vector<std::string> args = {"-i"};
    std::vector<std::string> env = {"HOME=/home/u"};
    // Both installs fail and leave args and env exactly as given, so the shell can still start
    // without marks. Nothing is written through the link.
    EXPECT_FALSE(install_shell_integration("bash", args, env, dir));
    EXPECT_FALSE(install_shell_integration("zsh", args, env, dir));
    EXPECT_EQ(args, std::vector<std::string>{"-i"});
    EXPECT_EQ(env, std::vector<std::string>{"HOME=/home/u"});
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(ShellIntegrationFiles, PwshCarriesItsScriptInTheEnvironmentAndWritesNoFile) {
    TempDir temp;
    const fs::path dir = temp.path() / "shell-integration";
    std::vector<std::string> args = {"-i"};
    // An existing value of the script variable is replaced, not kept.
    std::vector<std::string> env = {"PATH=/usr/bin", "MIVORA_POWERSHELL_COMPLETION_INTEGRATION=stale"};
    // pwsh's arguments are replaced, dropping the -i, with a command that dot-sources the script
    // held in the environment variable.
    ASSERT_TRUE(install_shell_integration("pwsh", args, env, dir));
    EXPECT_EQ(args, (std::vector<std::string>{
                        "-NoLogo", "-NoExit", "-Command",
                        "if ($env:MIVORA_POWERSHELL_COMPLETION_INTEGRATION) { . "
                        "([scriptblock]::Create($env:MIVORA_POWERSHELL_COMPLETION_INTEGRATION)) }"}));
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "MIVORA_POWERSHELL_COMPLETION_INTEGRATION=" +
                                                                  std::string(powershell_integration_script())}));
    // The pwsh script travels only in the environment, so the folder is never created.
    EXPECT_FALSE(fs::exists(dir));
    // The script guards itself, keeps the earlier prompt and writes the four marks.
    const std::string_view script = powershell_integration_script();
    for (std::string_view piece : {"$global:__mivoraCompletionIntegrationLoaded", "$global:__mivoraOriginalPrompt",
                                   "A;mivora=1;command-lifecycle=", "'B'", "'C'", "D;$code", "MivoraAcceptLine"})
        EXPECT_NE(script.find(piece), std::string_view::npos) << piece;
}

// zsh on a terminal of its own, started the way terminals start it.
class ZshIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // If zsh is missing, either from the dpkg package list or from PATH, the test is skipped
        // rather than failed.
        if (std::system("dpkg -s zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "zsh is not installed";
        auto found = platform::find_program("zsh");
        if (!found) GTEST_SKIP() << "zsh is not on PATH";
        zsh = found->string();
        home = temp.path() / "home";
        fs::create_directories(home);
    }

    void TearDown() override {
        // Killing the shell's process tree and cancelling the pty lets the reader's blocked read
        // return, so the join below does not hang.
        if (pty) {
            pty->child()->kill_tree();
            pty->cancel();
        }
        if (reader.joinable()) reader.join();
    }

    // The shell gets its own small environment: home, terminal type, locale and the test's PATH.
    // install_shell_integration then points it at the zsh folder before the shell is spawned on a
    // 40 by 120 pty.
    void start(std::vector<std::string> env) {
        std::vector<std::string> args = {"-i"};
        env.push_back("HOME=" + home.string());
        env.push_back("TERM=xterm-256color");
        env.push_back("LANG=C.UTF-8");
        const char* path = std::getenv("PATH");
        env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
        ASSERT_TRUE(install_shell_integration("zsh", args, env, temp.path() / "data" / "shell-integration"));
        platform::PtyCommand command{zsh, args, temp.path(), env};
        auto spawned = platform::Pty::spawn(command, {40, 120});
        ASSERT_TRUE(spawned) << spawned.error();
        pty = *spawned;
        reader = std::thread([this] {
            std::vector<char> buffer(8192);
            for (;;) {
                auto n = pty->read(buffer);
                // A failed or zero-byte read, as after the shell has gone, ends the thread.
                if (!n || *n == 0) return;
                // Output is appended under the same mutex that text() takes, so the test thread
                // always copies a consistent string.
                std::lock_guard lock(mutex);
                output.append(buffer.data(), *n);
            }
        });
    }

    std::string text() {
        std::lock_guard lock(mutex);
        return output;
    }

    void run_line(const std::string& line) {
        const std::size_t before = prompts_in(text());
        ASSERT_TRUE(pty->write(line + "\r"));
        ASSERT_TRUE(eventually([&] { return prompts_in(text()) > before; })) << text();
    }

    TempDir temp;
    fs::path home;
    std::string zsh;
    std::shared_ptr<platform::Pty> pty;
    std::thread reader;
    std::mutex mutex;
    std::string output;
};

TEST_F(ZshIntegrationTest, MarksPromptsAndCommandsAndReadsTheUsersFiles) {
    const fs::path user_dir = home / ".config" / "zsh";
    fs::create_directories(user_dir);
    std::ofstream(user_dir / ".zshenv") << "export FROM_ZSHENV=env-ok\n";
    std::ofstream(user_dir / ".zshrc") << "PS1='zuser%# '\n"
                                          "user_precmd() { printf '[user-pc:%s]' $?; }\n"
                                          "precmd_functions+=(user_precmd)\n";
    start({"ZDOTDIR=" + user_dir.string()});
    ASSERT_TRUE(eventually([&] { return prompts_in(text()) == 1; })) << text();
    // The echo prints the variable from the user's .zshenv, ZDOTDIR, and MIVORA_ZSH_ZDOTDIR or
    // "none", showing what the shell sees once start-up is over.
    for (const std::string line : {"true", "false", "", "echo $FROM_ZSHENV:$ZDOTDIR:${MIVORA_ZSH_ZDOTDIR-none}"})
        run_line(line);

    const std::string out = text();
    const std::vector<std::string> expected = {
        "A;mivora=1;command-lifecycle=enabled", "B",
        "C", "D;0", "A;mivora=1;command-lifecycle=enabled", "B",
        "C", "D;1", "A;mivora=1;command-lifecycle=enabled", "B",
        "A;mivora=1;command-lifecycle=enabled", "B",
        "C", "D;0", "A;mivora=1;command-lifecycle=enabled", "B",
    };
    EXPECT_EQ(marks_in(out), expected) << out;
    // The user's ZDOTDIR is the shell's own again once it runs, and the user's hooks see the status.
    EXPECT_NE(out.find("env-ok:" + user_dir.string() + ":none"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b]133;D;1\x07[user-pc:1]"), std::string::npos) << out;
    for (const auto& prompt : prompt_texts(out)) EXPECT_NE(prompt.find("zuser# "), std::string::npos) << prompt;
}

// pwsh, where it is installed, on a terminal of its own with the integration loaded.
TEST(PwshIntegration, MarksEveryPromptWhereItIsInstalled) {
    auto found = platform::find_program("pwsh");
    if (!found) GTEST_SKIP() << "pwsh is not installed";
    TempDir temp;
    std::vector<std::string> args = {"-i"};
    std::vector<std::string> env = {"HOME=" + temp.path().string(), "TERM=xterm-256color", "LANG=C.UTF-8"};
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    ASSERT_TRUE(install_shell_integration("pwsh", args, env, temp.path() / "shell-integration"));
    platform::PtyCommand command{found->string(), args, temp.path(), env};
    auto spawned = platform::Pty::spawn(command, {40, 120});
    ASSERT_TRUE(spawned) << spawned.error();
    auto pty = *spawned;
    std::mutex mutex;
    std::string output;
    std::thread reader([&] {
        std::vector<char> buffer(8192);
        for (;;) {
            auto n = pty->read(buffer);
            if (!n || *n == 0) return;
            std::lock_guard lock(mutex);
            output.append(buffer.data(), *n);
        }
    });
    auto text = [&] {
        std::lock_guard lock(mutex);
        return output;
    };
    // The test waits up to 60 seconds for the first prompt end before typing anything.
    const bool prompted = eventually([&] { return text().find("\x1b]133;B\x07") != std::string::npos; }, 60s);
    if (prompted) {
        ASSERT_TRUE(pty->write("Write-Output one\r"));
        (void)eventually([&] { return prompts_in(text()) >= 2; }, 60s);
    }
    // The shell is ended and the reader joined first, so output is then read without the lock.
    pty->child()->kill_tree();
    pty->cancel();
    reader.join();
    const std::string out = output;
    ASSERT_TRUE(prompted) << out;
    const auto marks = marks_in(out);
    ASSERT_GE(marks.size(), 2u) << out;
    // The lifecycle parameter is accepted as either enabled or disabled.
    EXPECT_TRUE(marks[0] == "A;mivora=1;command-lifecycle=enabled" || marks[0] == "A;mivora=1;command-lifecycle=disabled")
        << out;
    EXPECT_EQ(marks[1], "B") << out;
    // C and D;0 are checked only when command marks are enabled and all four marks arrived.
    if (marks[0].ends_with("enabled") && marks.size() >= 4) {
        EXPECT_EQ(marks[2], "C") << out;
        EXPECT_EQ(marks[3], "D;0") << out;
    }
}

}  // namespace
}  // namespace mivora::testing
