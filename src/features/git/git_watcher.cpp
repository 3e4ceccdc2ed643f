/*
 * Watches git projects for changes and reports them as "git:file-change" events. InotifyWatcher
 * owns one inotify descriptor, an eventfd used only to wake its thread, and that thread. The
 * thread reads events, turns them into WatchNotifications while holding the watcher's mutex, then
 * passes them to the handler after releasing it. GitWatcherState::start asks git where the
 * repository's files live (targets_for), counts registrations per project and targets per
 * location, and creates the watcher on first use; stop undoes this. handle filters each
 * notification, finds the projects it touches and emits once per project.
 */
#include "features/git/git_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "features/git/git_utils.hpp"
#include "platform/process.hpp"

namespace mivora::git {

namespace fs = std::filesystem;

// inotify with a watch per folder. Targets are counted by the caller (GitWatcherState); here each
// added target keeps the kernel watches it asked for, and a kernel watch shared by several
// targets is removed with the last of them.
class InotifyWatcher {
public:
    using Handler = std::function<void(const WatchNotification&)>;

    // The descriptors are non-blocking, so a read after poll that finds nothing returns at once.
    // errno is saved before close, because close may overwrite it.
    static Result<std::unique_ptr<InotifyWatcher>> create(Handler handler) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return fail(platform::os_error_text(errno));
        const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
            const int err = errno;
            ::close(fd);
            return fail(platform::os_error_text(err));
        }
        return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(fd, wake, std::move(handler)));
    }

    // Writing to the eventfd wakes poll in run(), which returns when the wake descriptor has
    // events. The join must finish before the members the thread uses are destroyed.
    ~InotifyWatcher() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

    // If any watch fails, those added so far are dropped in reverse order, so every shared watch's
    // refs returns to its earlier value. GitWatcherState calls this only for targets it does not
    // yet count, so the assignment below never replaces an existing list.
    Unit watch(const GitWatchTarget& target) {
        std::lock_guard lock(mutex_);
        std::vector<int> added;
        std::string failure;
        if (!add_tree(target.path, target.recursive, added, failure, true)) {
            for (auto it = added.rbegin(); it != added.rend(); ++it) drop_wd(*it);
            return fail(fmt::format("监听路径 {} 失败: {}", target.path.string(), failure));
        }
        targets_[target] = std::move(added);
        return {};
    }

    // Drops each descriptor once for each time this target added it. An unknown target is a no-op.
    void unwatch(const GitWatchTarget& target) {
        std::lock_guard lock(mutex_);
        auto it = targets_.find(target);
        if (it == targets_.end()) return;
        for (int wd : it->second) drop_wd(wd);
        targets_.erase(it);
    }

    // Distinct kernel watches, not watches per target.
    std::size_t watch_count() const {
        std::lock_guard lock(mutex_);
        return wds_.size();
    }

private:
    // path is used to rebuild full event paths. refs counts how many entries in targets_ lists
    // hold this descriptor.
    struct Watch {
        fs::path path;
        int refs = 0;
    };

    // thread_ is declared last, so the descriptors, mutex and maps exist before run() starts.
    InotifyWatcher(int fd, int wake, Handler handler)
        : fd_(fd), wake_(wake), handler_(std::move(handler)), thread_([this] { run(); }) {}

    // IN_ONLYDIR makes inotify_add_watch fail for anything that is not a folder, so targets must
    // be folders.
    static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    // Adds a watch for `folder` (and, recursively, every folder below it) to `added`. Only the
    // root's own failure and running out of watches fail; a subfolder that vanished or cannot be
    // read is passed over.
    bool add_tree(const fs::path& folder, bool recursive, std::vector<int>& added, std::string& failure, bool root) {
        const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
        if (wd < 0) {
            const int err = errno;
            // ENOSPC (the watch limit) or ENOMEM fail at any depth, because later folders would
            // fail too. Other errors below the root only skip that subfolder.
            if (root || err == ENOSPC || err == ENOMEM) {
                failure = platform::os_error_text(err);
                return false;
            }
            return true;
        }
        // inotify_add_watch returns the same descriptor for a folder already watched. A folder
        // shared by two targets therefore reaches refs 2 here, with one kernel watch.
        Watch& watch = wds_[wd];
        watch.path = folder;
        ++watch.refs;
        added.push_back(wd);
        if (!recursive) return true;
        std::error_code ec;
        // The first iteration error ends the walk quietly. Folders that cannot be read are skipped
        // rather than failing.
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            // is_directory follows symlinks, so linked folders are excluded explicitly. This keeps
            // the walk inside the tree and away from loops.
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            const fs::path child = it->path();
            if (child.filename() == "objects" && folder.filename() == ".git") continue;
            // A fatal failure propagates with `added` intact, so watch() can roll it back.
            if (!add_tree(child, true, added, failure, false)) return false;
        }
        return true;
    }

    // A descriptor that IN_IGNORED already removed is no longer in wds_ and is skipped.
    void drop_wd(int wd) {
        auto it = wds_.find(wd);
        if (it == wds_.end()) return;
        if (--it->second.refs > 0) return;
        ::inotify_rm_watch(fd_.get(), wd);
        wds_.erase(it);
    }

    // A new folder inside a watched one joins every recursive target that holds it.
    void folder_appeared(const fs::path& folder) {
        for (auto& [target, wds] : targets_) {
            if (!target.recursive || !path_within(target.path, folder)) continue;
            if (folder.filename() == "objects" && folder.parent_path().filename() == ".git") continue;
            std::string ignored;
            add_tree(folder, true, wds, ignored, false);
        }
    }

    // The buffer is aligned so events can be read in place. A poll error other than EINTR ends the
    // thread.
    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Shutdown is checked before pending events, so the destructor never waits for a
            // backlog.
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) continue;
            std::vector<WatchNotification> batch;
            {
                std::lock_guard lock(mutex_);
                for (ssize_t offset = 0; offset < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    // Each record is a fixed header plus `len` bytes of padded name. For example,
                    // a 16-byte header with len 16 advances the offset by 32.
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    translate(*event, batch);
                }
            }
            // The handler runs outside mutex_, so it can take the projects lock and emit without
            // holding up watch/unwatch.
            for (const WatchNotification& notification : batch) handler_(notification);
        }
    }

    void translate(const inotify_event& event, std::vector<WatchNotification>& batch) {
        // Overflow comes with wd -1, so it is handled before the lookup. It carries no paths and
        // sets the flag that touches every project.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            batch.push_back({{}, "Modify(Any)", true});
            return;
        }
        auto it = wds_.find(event.wd);
        // Also covers IN_IGNORED after drop_wd, which has already erased the entry.
        if (it == wds_.end()) return;
        if ((event.mask & IN_IGNORED) != 0) {
            // The kernel dropped the watch (its folder went away).
            for (auto& [target, wds] : targets_) std::erase(wds, event.wd);
            wds_.erase(it);
            return;
        }
        // With a name, the event concerns a child of the watched folder; without one, it concerns
        // the folder itself.
        const fs::path path = event.len > 0 ? it->second.path / event.name : it->second.path;
        const bool folder = (event.mask & IN_ISDIR) != 0;
        std::string kind;
        // The first matching bit decides the kind.
        if ((event.mask & IN_CREATE) != 0) kind = folder ? "Create(Folder)" : "Create(File)";
        else if ((event.mask & IN_MOVED_TO) != 0) kind = "Modify(Name(To))";
        else if ((event.mask & IN_MOVED_FROM) != 0) kind = "Modify(Name(From))";
        else if ((event.mask & IN_MODIFY) != 0) kind = "Modify(Data(Content))";
        else if ((event.mask & IN_ATTRIB) != 0) kind = "Modify(Metadata(Any))";
        else if ((event.mask & (IN_DELETE | IN_DELETE_SELF)) != 0) kind = folder ? "Remove(Folder)" : "Remove(File)";
        else if ((event.mask & IN_MOVE_SELF) != 0) kind = "Remove(Any)";
        else return;
        // A folder created or moved in gets watched, so recursive targets keep covering it.
        if (folder && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) folder_appeared(path);
        batch.push_back({{path}, std::move(kind), false});
    }

    platform::UniqueFd fd_;
    platform::UniqueFd wake_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::unordered_map<int, Watch> wds_;
    // Each target maps to the descriptors it added, one entry per add, to match Watch::refs.
    std::map<GitWatchTarget, std::vector<int>> targets_;
    std::thread thread_;
};

namespace {

// Returns the absolute path git prints, canonical when it exists and otherwise as printed. Returns
// nothing if git fails or prints nothing. No repository lock is taken.
std::optional<fs::path> git_rev_parse_path(const fs::path& project, std::vector<std::string> args) {
    args.insert(args.begin(), {"rev-parse", "--path-format=absolute"});
    auto command = new_git_command();
    command.args = std::move(args);
    command.cwd = project;
    auto run = run_git(std::move(command));
    if (!run || !run->status.success()) return std::nullopt;
    const std::string text = trim_copy(run->out);
    if (text.empty()) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(text, ec);
    return ec ? fs::path(text) : canonical;
}

// Paths inside the project are skipped because the project's recursive target already covers them.
// In a plain repository, "<project>/.git/refs" is dropped, while a git folder outside the project
// is kept.
void add_git_watch_target(std::vector<GitWatchTarget>& targets, const fs::path& project, const fs::path& path,
                          bool recursive) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) canonical = path;
    if (path_within(project, canonical)) return;
    targets.push_back({canonical, recursive});
}

// A plain substring search. Each needle starts with "/", so it matches only where a component
// begins.
bool contains_component_text(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

}  // namespace

Result<fs::path> resolve_git_watch_project_path(std::string_view project_path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(std::string(project_path)), ec);
    // The error text is the system's message when canonicalisation failed, and "empty path"
    // otherwise.
    if (ec || project_path.empty())
        return fail("解析 Git 监听项目路径失败: " + (ec ? ec.message() : std::string("empty path")));
    return canonical;
}

// Overflow is always relevant. Otherwise one path outside the ignored places is enough, and a
// notification with no paths is dropped.
bool is_relevant_git_change(const WatchNotification& notification) {
    if (notification.overflow) return true;
    for (const fs::path& path : notification.paths) {
        const std::string text = decode_utf8_lossy(path.native());
        const bool ignored = contains_component_text(text, "/index.lock") ||
                             contains_component_text(text, "/watchman-cookie-") ||
                             contains_component_text(text, "/.git/objects/") ||
                             contains_component_text(text, "/.git/hooks/");
        if (!ignored) return true;
    }
    return false;
}

std::vector<fs::path> match_git_watch_projects(const std::map<fs::path, GitWatchProject>& projects,
                                               const WatchNotification& notification) {
    std::vector<fs::path> touched;
    for (const auto& [key, project] : projects) {
        bool hit = notification.overflow;
        for (const GitWatchTarget& target : project.targets) {
            for (const fs::path& path : notification.paths)
                if (path_within(target.path, path) || path_within(path, target.path)) hit = true;
            if (hit) break;
        }
        if (hit) touched.push_back(key);
    }
    return touched;
}

Result<std::vector<GitWatchTarget>> GitWatcherState::targets_for(const fs::path& project) {
    // The project itself is watched recursively. HEAD, index and packed-refs are watched through
    // their folders, non-recursively, because the mask only accepts folders.
    std::vector<GitWatchTarget> targets{{project, true}};
    for (const auto& [name, is_file] : {std::pair{"HEAD", true}, std::pair{"index", true}, std::pair{"refs", false},
                                        std::pair{"packed-refs", true}}) {
        auto location = git_rev_parse_path(project, {"--git-path", name});
        if (!location) continue;
        if (is_file) {
            const fs::path parent = location->has_parent_path() ? location->parent_path() : *location;
            add_git_watch_target(targets, project, parent, false);
        } else {
            add_git_watch_target(targets, project, *location, true);
        }
    }
    if (auto common = git_rev_parse_path(project, {"--git-common-dir"}))
        add_git_watch_target(targets, project, *common, false);
    // Sorting and removing duplicates merges targets that coincide, such as the one folder holding
    // both HEAD and index.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

GitWatcherState::GitWatcherState(Emit emit) : emit_(std::move(emit)) {}

// The watcher is destroyed in the body, before members such as projects_ and emit_ are destroyed.
// Its thread, which uses them through handle(), is therefore joined first.
GitWatcherState::~GitWatcherState() {
    std::unique_ptr<InotifyWatcher> watcher;
    {
        std::lock_guard lock(watcher_mutex_);
        watcher = std::move(watcher_);
    }
}

Unit GitWatcherState::start(std::string_view project_path) {
    // git and the path are consulted before any lock is taken, because they block.
    auto project = resolve_git_watch_project_path(project_path);
    if (!project) return fail(project.error());
    auto targets = targets_for(*project);
    if (!targets) return fail(targets.error());

    std::lock_guard watcher_lock(watcher_mutex_);
    {
        std::lock_guard projects_lock(projects_mutex_);
        // A repeated start only counts. The targets computed above go unused.
        if (auto it = projects_.find(*project); it != projects_.end()) {
            ++it->second.ref_count;
            return {};
        }
    }
    if (!watcher_) {
        // Created once and kept after the last stop. The handler captures this, which is why the
        // destructor above joins the thread.
        auto created = InotifyWatcher::create([this](const WatchNotification& n) { handle(n); });
        if (!created) return fail("Failed to create watcher: " + created.error());
        watcher_ = std::move(*created);
    }
    std::vector<GitWatchTarget> handled;
    for (const GitWatchTarget& target : *targets) {
        if (auto it = target_counts_.find(target); it != target_counts_.end()) {
            ++it->second;
            handled.push_back(target);
            continue;
        }
        // If a watch fails, the targets handled so far are released in reverse, which restores
        // their counts and unwatches new ones.
        if (auto watched = watcher_->watch(target); !watched) {
            for (auto it = handled.rbegin(); it != handled.rend(); ++it) release_target(*it);
            return fail(watched.error());
        }
        target_counts_[target] = 1;
        handled.push_back(target);
    }
    std::lock_guard projects_lock(projects_mutex_);
    // The project is registered only after all its watches exist. Events that arrive earlier match
    // no project.
    projects_[*project] = GitWatchProject{*project, std::move(*targets), 1};
    return {};
}

void GitWatcherState::stop(std::string_view project_path) {
    auto project = resolve_git_watch_project_path(project_path);
    // An unresolvable or unregistered path is ignored. Only the last stop releases the targets.
    if (!project) return;
    std::lock_guard watcher_lock(watcher_mutex_);
    std::vector<GitWatchTarget> targets;
    {
        std::lock_guard projects_lock(projects_mutex_);
        auto it = projects_.find(*project);
        if (it == projects_.end()) return;
        if (it->second.ref_count >= 2) {
            --it->second.ref_count;
            return;
        }
        targets = std::move(it->second.targets);
        projects_.erase(it);
    }
    for (const GitWatchTarget& target : targets) release_target(target);
}

// Callers hold watcher_mutex_. A count of 1 means this was the last user, so the kernel watches
// go.
void GitWatcherState::release_target(const GitWatchTarget& target) {
    auto it = target_counts_.find(target);
    if (it == target_counts_.end()) return;
    if (it->second >= 2) {
        --it->second;
        return;
    }
    target_counts_.erase(it);
    if (watcher_) watcher_->unwatch(target);
}

std::size_t GitWatcherState::watch_count() const {
    std::lock_guard lock(watcher_mutex_);
    // 0 before the first start.
    return watcher_ ? watcher_->watch_count() : 0;
}

std::size_t GitWatcherState::project_count() const {
    std::lock_guard lock(projects_mutex_);
    return projects_.size();
}

// Runs on the watcher's thread.
void GitWatcherState::handle(const WatchNotification& notification) {
    if (!is_relevant_git_change(notification)) return;
    std::vector<fs::path> touched;
    {
        std::lock_guard lock(projects_mutex_);
        touched = match_git_watch_projects(projects_, notification);
    }
    for (const fs::path& project : touched) {
        json payload = json::object();
        // The key is the canonical path, which may differ from the text given to start.
        payload["projectPath"] = decode_utf8_lossy(project.native());
        payload["kind"] = notification.kind;
        // An exception escaping here would end the watcher thread's function and terminate the
        // process, so emit failures are swallowed.
        try {
            emit_("git:file-change", payload);
        } catch (...) {
        }
    }
}

}  // namespace mivora::git
