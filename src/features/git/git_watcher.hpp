#pragma once
// The repository watcher behind `git_watch_start` / `git_watch_stop` and the event
// "git:file-change" {projectPath, kind}.
//
// One inotify instance serves every project. A recursive target gets a watch on every folder
// below it (".git/objects" left out: its changes are never reported) and on each new folder as it
// appears; a folder watched for several targets holds one kernel watch, counted. Registrations
// are counted per project and targets per location, so several views may watch one project and
// overlapping repositories share watches. When the kernel's event queue overflows, changes were
// lost: every registered project gets one "Modify(Any)" change. Running out of watches
// (fs.inotify.max_user_watches) fails the start with "监听路径 {} 失败: {}" and leaves nothing
// half-watched.
//
// A notification is dropped when one of its paths is under ".git/objects" or ".git/hooks", is an
// "index.lock" or a "watchman-cookie-" file; otherwise it goes, once, to every project whose
// targets contain it. There is no debouncing here (the page debounces). Paths compare exactly,
// component by component (Linux paths are case-sensitive).
//
// Threads: start and stop block (git rev-parse, folder walks) and run off the main thread; the
// handler runs on the watcher's own thread. Lock order: the watcher lock, then the projects lock;
// the handler takes only the projects lock and releases it before emitting.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora::git {

struct GitWatchTarget {
    std::filesystem::path path;
    bool recursive = false;
    friend bool operator==(const GitWatchTarget&, const GitWatchTarget&) = default;
    friend bool operator<(const GitWatchTarget& a, const GitWatchTarget& b) {
        if (a.path != b.path) return a.path < b.path;
        return !a.recursive && b.recursive;
    }
};

struct GitWatchProject {
    std::filesystem::path project_path;
    std::vector<GitWatchTarget> targets;
    int ref_count = 0;
};

// One notification of the file-system watcher: its paths and its kind ("Create(File)", ...).
struct WatchNotification {
    std::vector<std::filesystem::path> paths;
    std::string kind;
    bool overflow = false;  // the kernel dropped events: every project is touched
};

class InotifyWatcher;

class GitWatcherState {
public:
    using Emit = std::function<void(const std::string& event, const json& payload)>;
    explicit GitWatcherState(Emit emit);
    ~GitWatcherState();
    GitWatcherState(const GitWatcherState&) = delete;
    GitWatcherState& operator=(const GitWatcherState&) = delete;

    Unit start(std::string_view project_path);
    void stop(std::string_view project_path);

    // Kernel watches held now, and registered projects (for tests and the benchmark).
    std::size_t watch_count() const;
    std::size_t project_count() const;
    // The targets that `start` would watch for a project (canonical project path first).
    static Result<std::vector<GitWatchTarget>> targets_for(const std::filesystem::path& project);

private:
    void handle(const WatchNotification& notification);
    void release_target(const GitWatchTarget& target);

    Emit emit_;
    mutable std::mutex watcher_mutex_;
    std::unique_ptr<InotifyWatcher> watcher_;
    std::map<GitWatchTarget, int> target_counts_;
    mutable std::mutex projects_mutex_;
    std::map<std::filesystem::path, GitWatchProject> projects_;
};

Result<std::filesystem::path> resolve_git_watch_project_path(std::string_view project_path);
// Whether a notification concerns the status at all.
bool is_relevant_git_change(const WatchNotification& notification);
std::vector<std::filesystem::path> match_git_watch_projects(const std::map<std::filesystem::path, GitWatchProject>& projects,
                                                            const WatchNotification& notification);

}  // namespace mivora::git
