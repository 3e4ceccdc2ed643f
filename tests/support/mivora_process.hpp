/*
 * Starts the program in a child process with a fresh temporary HOME and XDG folders, a short PATH
 * and MIVORA_BRIDGE_PORT set to "0", and collects its standard output and error through two pipes.
 * Output is only gathered while pump() runs, which first_line(), wait_exit(), stop() and the text
 * accessors call; pump() polls both pipes and appends whatever arrives. wait_exit() reaps the
 * child and keeps its exit code; stop() sends SIGTERM, then SIGKILL if the child outlives five
 * seconds, and the destructor stops the child before closing the pipes.
 */
#pragma once
// Runs the real executable under a throw-away home, with no display, and reads what it prints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mivora::testing {

class MivoraProcess {
public:
    // `executable`: another copy of the program than the build's (MIVORA_EXECUTABLE).
    explicit MivoraProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                           std::filesystem::path working_folder = {}, std::filesystem::path executable = {})
        : owned_home_(std::make_unique<TempDir>()), working_folder_(working_folder.string()) {
        const std::string exe = executable.empty() ? std::string(MIVORA_EXECUTABLE) : executable.string();
        home_ = owned_home_->path();
        int out[2], err[2];
        // If a pipe cannot be made no child starts: pid_ stays -1, so wait_exit() and stop()
        // return -1 and reading finds nothing.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        // The child gets only this environment, nothing inherited from the test process.
        std::map<std::string, std::string> environment = {
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"PATH", "/usr/bin:/bin"},
            {"MIVORA_BRIDGE_PORT", "0"},
        };
        // Caller's entries win: env {"PATH", "/opt/bin"} replaces the default PATH.
        for (auto& [k, v] : env) environment[k] = v;
        pid_ = ::fork();
        // The pipes were made with O_CLOEXEC, but the copies dup2 places on descriptors 1 and 2
        // lack that flag, so only they survive execve.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<std::string> envs;
            for (auto& [k, v] : environment) envs.push_back(k + "=" + v);
            std::vector<char*> envp, argv;
            for (auto& e : envs) envp.push_back(e.data());
            envp.push_back(nullptr);
            argv.push_back(const_cast<char*>(exe.c_str()));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // Exit code 126 marks a failed chdir and 127 a failed execve, both seen through
            // wait_exit().
            if (!working_folder_.empty() && ::chdir(working_folder_.c_str()) != 0) ::_exit(126);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // With the write ends closed in the parent, these read ends reach end of file once the
        // child side closes its copies.
        out_ = out[0];
        err_ = err[0];
    }

    ~MivoraProcess() {
        stop();
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    const std::filesystem::path& home() const { return home_; }
    pid_t pid() const { return pid_; }
    // Follows the XDG_DATA_HOME given to the child, unless the caller's env replaced it.
    std::filesystem::path data_dir() const { return home_ / "data" / "com.mivora.desktop"; }

    // The first line of standard output, within `limit`.
    std::optional<std::string> first_line(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // A line already buffered returns without reading; the buffer is not consumed, so
            // repeated calls give the same line.
            if (auto nl = stdout_.find('\n'); nl != std::string::npos) return stdout_.substr(0, nl);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(left)) return std::nullopt;
        }
    }

    // Waits for the process to end by itself and returns its exit code (-1 on time-out).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            // Checks without blocking; between checks pump() drains the pipes so a child writing
            // much output does not block on a full pipe.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                drain();
                // A child killed by SIGKILL (9) reports 137.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // On time-out pid_ stays set, so stop() can still signal and reap the child.
            if (std::chrono::steady_clock::now() > deadline) return -1;
            pump(std::chrono::milliseconds(20));
        }
        return exit_code_;
    }

    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (wait_exit(std::chrono::seconds(5)) < 0) {
                ::kill(pid_, SIGKILL);
                wait_exit(std::chrono::seconds(5));
            }
        }
        return exit_code_;
    }

    std::string stdout_text() {
        drain();
        return stdout_;
    }
    std::string stderr_text() {
        drain();
        return stderr_;
    }

private:
    void drain() {
        // Repeats zero-wait reads until a poll brings nothing new.
        while (pump(std::chrono::milliseconds(0))) {
        }
    }

    // Reads what is available; false when nothing came in time (or both pipes closed).
    bool pump(std::chrono::milliseconds wait) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(wait.count()));
        // With both descriptors at -1, poll has nothing to watch and the call returns false.
        if (n <= 0) return false;
        bool got = false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable so a closed pipe is read; that read returns 0, adds
            // nothing and leaves got false.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(r));
                got = true;
            }
        }
        return got;
    }

    std::unique_ptr<TempDir> owned_home_;
    std::filesystem::path home_;
    std::string working_folder_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    // Stays -1 until the child is reaped.
    int exit_code_ = -1;
    std::string stdout_, stderr_;
};

}  // namespace mivora::testing
