/*
 * Records the session of each run child in a marker file so that a later start-up can kill what
 * that session left behind. The mark writes "session start boot", taken from /proc/<pid>/stat and
 * the kernel's boot id, and the unmark deletes the file. At start-up every marker is read and
 * /proc is scanned for processes in that session that started no earlier than the child. Each such
 * process gets SIGKILL, and the marker is deleted whether or not anything matched.
 */
#include "features/scheduler/run_leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/process.hpp"

namespace mivora::scheduler {

namespace fs = std::filesystem;

namespace {

// Reads the first line of the kernel's per-boot id, which is empty when the file cannot be read.
// Process ids and start ticks are only comparable between records that carry the same id.
std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

struct ProcStat {
    pid_t session = 0;
    unsigned long long start = 0;  // clock ticks after boot
};

// The command name in parentheses may itself contain spaces or ')', so parsing starts after the
// last ')'. Skipping two characters passes the ')' and the space after it, so the first word read
// is field 3. Fields the text lacks stay 0.
std::optional<ProcStat> read_stat(pid_t pid) {
    const std::string text = platform::read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    // Fields from the state (3rd) on: state ppid pgrp session ... starttime is the 22nd.
    std::string field;
    ProcStat out;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 6) out.session = static_cast<pid_t>(std::stol(field));
        if (i == 22) out.start = std::stoull(field);
    }
    return out;
}

fs::path marker_dir(const fs::path& log_dir) { return log_dir / "running"; }

}  // namespace

// Writes nothing when the child's stat cannot be read, for instance when it has already exited.
// Errors while creating the folder are ignored, and truncation replaces an earlier marker with the
// same run id.
void mark_running_session(const fs::path& log_dir, const std::string& run_id, pid_t session) {
    auto stat = read_stat(session);
    if (!stat) return;
    std::error_code ec;
    fs::create_directories(marker_dir(log_dir), ec);
    std::ofstream out(marker_dir(log_dir) / run_id, std::ios::trunc);
    out << session << ' ' << stat->start << ' ' << boot_id() << '\n';
}

void unmark_running_session(const fs::path& log_dir, const std::string& run_id) {
    std::error_code ec;
    fs::remove(marker_dir(log_dir) / run_id, ec);
}

// Each marker needs four checks before anything is killed. Session ids 0 and 1 are skipped. Only
// markers from this boot count, since ids restart at each boot. The caller's own session and its
// own pid are spared. Requiring a start tick at or after the child's excludes older processes that
// now share a reused session id. A missing folder gives 0, and only successful kills are counted.
int end_leftover_run_processes(const fs::path& log_dir) {
    int ended = 0;
    std::error_code ec;
    const std::string boot = boot_id();
    for (const auto& entry : fs::directory_iterator(marker_dir(log_dir), ec)) {
        std::ifstream in(entry.path());
        pid_t session = 0;
        unsigned long long start = 0;
        std::string marked_boot;
        const bool read = static_cast<bool>(in >> session >> start >> marked_boot);
        in.close();
        if (read && session > 1 && marked_boot == boot && session != ::getsid(0)) {
            for (const auto& proc : fs::directory_iterator("/proc", ec)) {
                const std::string name = proc.path().filename().string();
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
                const pid_t pid = static_cast<pid_t>(std::stol(name));
                auto stat = read_stat(pid);
                if (stat && stat->session == session && stat->start >= start && pid != ::getpid()) {
                    if (::kill(pid, SIGKILL) == 0) ++ended;
                }
            }
        }
        // Removes the marker even when it was unreadable or from another boot, so stale markers
        // never pile up.
        std::error_code rm;
        fs::remove(entry.path(), rm);
    }
    return ended;
}

}  // namespace mivora::scheduler
