#pragma once
// Real git in a temporary folder for the git feature's tests: a repository with a fixed identity
// and no user or system configuration of the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace mivora::git::testing {

namespace fs = std::filesystem;

inline std::vector<std::string> git_test_env() {
    std::vector<std::string> env = platform::current_environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("GIT_"); });
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.push_back("GIT_AUTHOR_NAME=Test");
    env.push_back("GIT_AUTHOR_EMAIL=test@example.invalid");
    env.push_back("GIT_COMMITTER_NAME=Test");
    env.push_back("GIT_COMMITTER_EMAIL=test@example.invalid");
    return env;
}

// Runs a program in `dir`; its standard output, or a test failure with its standard error.
inline std::string run_in(const fs::path& dir, std::vector<std::string> argv, bool expect_success = true) {
    platform::SpawnOptions options;
    options.program = argv.front();
    options.args.assign(argv.begin() + 1, argv.end());
    options.cwd = dir;
    options.env = git_test_env();
    platform::RunLimits limits;
    limits.timeout = std::chrono::seconds(60);
    auto run = platform::run_captured(options, limits);
    if (!run) {
        ADD_FAILURE() << "cannot run " << argv.front() << ": " << run.error().detail;
        return {};
    }
    if (expect_success && !run->status.success()) ADD_FAILURE() << argv.front() << " " << argv[1] << ": " << run->stderr_bytes;
    return run->stdout_bytes;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh repository with an identity of its own and HOME pointed into the temporary folder, so
// that the machine's ~/.gitconfig never takes part.
class TestRepo {
public:
    TestRepo() {
        root_ = fs::canonical(dir_.path()) / "repo";
        fs::create_directories(root_);
        git({"init", "-q", "-b", "main"});
        git({"config", "user.name", "Test"});
        git({"config", "user.email", "test@example.invalid"});
        git({"config", "commit.gpgsign", "false"});
    }
    const fs::path& path() const { return root_; }
    std::string str() const { return root_.string(); }
    fs::path temp() const { return fs::canonical(dir_.path()); }

    std::string git(std::vector<std::string> args, bool expect_success = true) const {
        args.insert(args.begin(), "git");
        return run_in(root_, std::move(args), expect_success);
    }
    void write(const std::string& relative, const std::string& bytes) const { write_file(root_ / relative, bytes); }
    std::string read(const std::string& relative) const { return read_file(root_ / relative); }
    void commit_all(const std::string& message) const {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
    }

private:
    mivora::testing::TempDir dir_;
    fs::path root_;
};

// "work" tracks origin/main of a bare "origin"; `other` is a second clone that publishes to it,
// made by ensure_other when first needed.
struct RemotePair {
    TestRepo work;
    fs::path origin;
    fs::path other;
    RemotePair() {
        origin = work.temp() / "origin.git";
        run_in(work.temp(), {"git", "init", "-q", "--bare", "-b", "main", origin.string()});
        work.write("a.txt", "base\n");
        work.commit_all("base");
        work.git({"remote", "add", "origin", origin.string()});
        work.git({"push", "-q", "-u", "origin", "main"});
        other = work.temp() / "other";
    }
    void ensure_other() const {
        if (fs::exists(other)) return;
        run_in(work.temp(), {"git", "clone", "-q", origin.string(), other.string()});
        run_in(other, {"git", "config", "user.name", "Other"});
        run_in(other, {"git", "config", "user.email", "other@example.invalid"});
    }
};

}  // namespace mivora::git::testing
