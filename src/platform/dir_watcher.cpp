/*
 * Implements both folder watchers. start_native_dir_watcher opens a non-blocking inotify
 * descriptor and a wake pipe, adds watches over the tree and the extra folders, and only then
 * starts the watcher's thread. That thread polls inotify and the pipe, turns each kernel record
 * into a DirWatchEvent through folders_ (the map from watch descriptor to folder, shared under
 * lock_) and adds watches for folders that appear; the pipe carries stop and simulated-overflow
 * requests. The polling watcher takes an lstat snapshot of the tree at construction and, every
 * interval, diffs a fresh snapshot against it to report creates, modifications and removals.
 */
#include "platform/dir_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace mivora {
namespace fs = std::filesystem;
namespace {

// Watches only folders, without following a symlink at the watched path; IN_EXCL_UNLINK stops
// events for children once they are unlinked. IN_ISDIR, IN_IGNORED and IN_Q_OVERFLOW can appear in
// delivered masks without being asked for.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// lstat, so a symlink to a folder counts as no folder: neither watcher descends through links,
// which also keeps a link loop from recursing forever.
bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class InotifyWatcher final : public DirWatcher {
public:
    // Takes ownership of the three descriptors; the destructor closes them, also when starting
    // fails before start() is called.
    InotifyWatcher(int fd, int wake_read, int wake_write, fs::path root, DirWatchOptions options, Handler handler)
        : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), root_(std::move(root)), options_(std::move(options)),
          handler_(std::move(handler)) {}

    // stop_ is set before the pipe is written, so the thread, woken by the byte, sees it and
    // returns; the join comes before the closes so the thread never polls a closed descriptor.
    // Before start() the thread is not joinable and only the closes run.
    ~InotifyWatcher() override {
        stop_ = true;
        char b = 's';
        (void)!::write(wake_write_, &b, 1);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::close(wake_read_);
        ::close(wake_write_);
    }

    // Watches the folder and every folder below it; the first failure's errno, 0 when all went in.
    int add_tree(const fs::path& folder) {
        // A folder that vanished or became a file since it was listed is no error.
        if (!is_real_dir(folder)) return 0;
        // The root is watched even when skip_folder would refuse it; a refused folder's whole
        // subtree stays unwatched.
        if (options_.skip_folder && folder != root_ && options_.skip_folder(folder)) return 0;
        int wd = inotify_add_watch(fd_, folder.c_str(), kMask);
        // ENOENT means the folder went away between the check and the watch, which is no failure;
        // any other errno, ENOSPC for instance, stops the walk and is returned.
        if (wd < 0) return errno == ENOENT ? 0 : errno;
        {
            std::lock_guard guard(lock_);
            // Stored before the children are walked, so events from this folder arriving meanwhile
            // on the thread already find their folder; re-adding a watched folder returns the same
            // descriptor and just overwrites the entry.
            folders_[wd] = folder;
        }
        std::error_code ec;
        // A listing error ends the loop quietly: the folder itself stays watched, its unlisted
        // children do not.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!is_real_dir(it->path())) continue;
            if (int err = add_tree(it->path())) return err;
        }
        return 0;
    }

    // Watches only this folder, with no skip_folder check and no descent: how each extra folder is
    // added.
    int add_one(const fs::path& folder) {
        if (!is_real_dir(folder)) return 0;
        int wd = inotify_add_watch(fd_, folder.c_str(), kMask);
        if (wd < 0) return errno == ENOENT ? 0 : errno;
        std::lock_guard guard(lock_);
        folders_[wd] = folder;
        return 0;
    }

    // Called once, after the initial watches are in, so the first read finds every starting folder
    // in folders_.
    void start() { thread_ = std::thread([this] { run(); }); }

    // Only raises the flag and wakes the thread; the rescan event itself is delivered from the
    // watcher's thread, like every other event.
    void simulate_overflow() override {
        overflow_ = true;
        char b = 'o';
        (void)!::write(wake_write_, &b, 1);
    }
    bool is_polling() const override { return false; }
    std::size_t watch_count() const override {
        std::lock_guard guard(lock_);
        return folders_.size();
    }

private:
    void run() {
        // Room for many events per read; aligned so each record can be read in place as an
        // inotify_event.
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop_) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
            // No timeout: the thread sleeps until inotify has events or the pipe is written.
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A poll failure other than an interrupt ends the thread after one event with
                // rescan set and the error text; no more events follow.
                handler_(DirWatchEvent{DirWatchEvent::Kind::other, {}, true, std::string(std::strerror(errno))});
                return;
            }
            if (fds[1].revents) {
                char drain[64];
                (void)!::read(wake_read_, drain, sizeof drain);
                if (stop_) return;
                if (overflow_.exchange(false)) handler_(DirWatchEvent{DirWatchEvent::Kind::other, {}, true, std::nullopt});
            }
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t len = ::read(fd_, buffer, sizeof buffer);
            // The descriptor is non-blocking: a read with nothing ready fails and the loop polls
            // again.
            if (len <= 0) continue;
            for (char* p = buffer; p < buffer + len;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // Records are packed back to back, each followed by ev->len bytes of zero-padded
                // name, so the next record starts right after them.
                p += sizeof(inotify_event) + ev->len;
                deliver(*ev);
                // Stop is checked between records, so the destructor waits for at most one more
                // handler call.
                if (stop_) return;
            }
        }
    }

    void deliver(const inotify_event& ev) {
        // The kernel dropped events: descriptor and name carry nothing, so only a rescan is
        // reported.
        if (ev.mask & IN_Q_OVERFLOW) {
            handler_(DirWatchEvent{DirWatchEvent::Kind::other, {}, true, std::nullopt});
            return;
        }
        fs::path folder;
        {
            std::lock_guard guard(lock_);
            auto it = folders_.find(ev.wd);
            // Events for a descriptor no longer mapped are dropped.
            if (it == folders_.end()) return;
            folder = it->second;
            // The watch is gone, its folder removed or unmounted: the entry goes too, so
            // watch_count falls.
            if (ev.mask & IN_IGNORED) {
                folders_.erase(it);
                return;
            }
        }
        if (ev.mask & (IN_DELETE_SELF)) return;  // the parent reports the removal
        // ev.len is 0 when the event concerns the watched folder itself, as IN_ATTRIB on it; the
        // path is then the folder.
        fs::path path = ev.len > 0 ? folder / ev.name : folder;
        DirWatchEvent out;
        out.paths.push_back(path);
        bool dir = ev.mask & IN_ISDIR;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            out.kind = DirWatchEvent::Kind::create;
            if (dir) {
                // A folder created or moved in gets watches for itself and everything already
                // inside; entries already inside are not reported one by one. A failure here still
                // delivers the create, with rescan and the error text.
                int err = add_tree(path);
                if (err) {
                    out.rescan = true;
                    out.error = std::string(std::strerror(err));
                }
            }
        } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
            out.kind = dir ? DirWatchEvent::Kind::remove_folder : DirWatchEvent::Kind::remove_file;
        } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            out.kind = DirWatchEvent::Kind::modify;
        }
        // A mask matched by none of the branches reaches the handler with the default kind, other,
        // and the path.
        handler_(out);
    }

    int fd_, wake_read_, wake_write_;
    fs::path root_;
    DirWatchOptions options_;
    Handler handler_;
    mutable std::mutex lock_;
    // Watch descriptor to folder path; written by add_tree and add_one on the starter's and the
    // watcher's threads, read by watch_count from any thread, always under lock_.
    std::unordered_map<int, fs::path> folders_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> overflow_{false};
    std::thread thread_;
};

// What the polling watcher keeps per entry; for a folder only its presence is compared, never its
// mtime or size.
struct Snapshot {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    bool dir = false;
};

void snapshot_tree(const fs::path& folder, const fs::path& root, const DirWatchOptions& options,
                   std::map<fs::path, Snapshot>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // An entry that vanished between listing and lstat is left out, so it reads as removed if
        // it was there before.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        bool dir = S_ISDIR(st.st_mode);
        // A skipped folder is left out entirely, itself and all below it; the root is never tested
        // because the walk starts at its children.
        if (dir && options.skip_folder && options.skip_folder(it->path())) continue;
        // Nanoseconds: 2 s and 500 ns give 2'000'000'500. The key is the full path.
        out[it->path()] = Snapshot{st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size, dir};
        if (dir) snapshot_tree(it->path(), root, options, out);
    }
}

class PollingWatcher final : public DirWatcher {
public:
    PollingWatcher(fs::path root, DirWatchOptions options, std::chrono::milliseconds interval, Handler handler)
        : root_(std::move(root)), options_(std::move(options)), interval_(interval), handler_(std::move(handler)) {
        // The first snapshot is taken before the thread starts, so what already exists is never
        // reported as created.
        take(previous_);
        thread_ = std::thread([this] { run(); });
    }
    ~PollingWatcher() override {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        // stop_ is set under the lock so the waiting thread cannot miss it between checking the
        // predicate and sleeping.
        thread_.join();
    }
    void simulate_overflow() override {
        {
            std::lock_guard guard(lock_);
            overflow_ = true;
        }
        cv_.notify_all();
    }
    bool is_polling() const override { return true; }
    std::size_t watch_count() const override { return 0; }

private:
    void take(std::map<fs::path, Snapshot>& out) {
        out.clear();
        snapshot_tree(root_, root_, options_, out);
        // Extra folders are walked with empty options, so nothing under them is skipped; an extra
        // folder inside the root lands on the same map keys.
        for (const auto& extra : options_.extra_folders) snapshot_tree(extra, root_, DirWatchOptions{}, out);
    }
    void run() {
        for (;;) {
            bool overflow = false;
            {
                std::unique_lock guard(lock_);
                // Wakes after interval_ or earlier for stop or a simulated overflow; a spurious
                // wake-up without either goes back to waiting until the time is up.
                cv_.wait_for(guard, interval_, [&] { return stop_ || overflow_; });
                if (stop_) return;
                overflow = std::exchange(overflow_, false);
            }
            // The rescan event comes first, then this round's diff as usual.
            if (overflow) handler_(DirWatchEvent{DirWatchEvent::Kind::other, {}, true, std::nullopt});
            std::map<fs::path, Snapshot> now;
            take(now);
            // Map order sorts events by path, so a new folder is reported before the new entries
            // in it; a file counts as modified when its mtime or size differ.
            for (const auto& [path, snap] : now) {
                auto it = previous_.find(path);
                if (it == previous_.end())
                    handler_(DirWatchEvent{DirWatchEvent::Kind::create, {path}, false, std::nullopt});
                else if (!snap.dir && (it->second.mtime_ns != snap.mtime_ns || it->second.size != snap.size))
                    handler_(DirWatchEvent{DirWatchEvent::Kind::modify, {path}, false, std::nullopt});
            }
            // Every vanished path is reported, children included: removing a with a/b.txt inside
            // yields remove_folder for a, then remove_file for a/b.txt.
            for (const auto& [path, snap] : previous_)
                if (!now.contains(path))
                    handler_(DirWatchEvent{snap.dir ? DirWatchEvent::Kind::remove_folder : DirWatchEvent::Kind::remove_file,
                                           {path}, false, std::nullopt});
            previous_ = std::move(now);
        }
    }

    fs::path root_;
    DirWatchOptions options_;
    std::chrono::milliseconds interval_;
    Handler handler_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool overflow_ = false;
    // Touched by the constructor before the thread exists, then by the thread alone, so it needs
    // no lock.
    std::map<fs::path, Snapshot> previous_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> start_native_dir_watcher(const fs::path& root, DirWatchOptions options,
                                                            DirWatcher::Handler handler) {
    // A symlink to a folder is refused too, being no real folder.
    if (!is_real_dir(root)) return fail(std::string("not a folder: ") + root.string());
    // Non-blocking, so a read after a poll wake-up with nothing left does not hang the thread.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    int pipe_fds[2];
    // The pipe wakes the thread's unbounded poll for stopping and simulated overflow.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::string(std::strerror(err)));
    }
    // Copied before options is moved into the watcher.
    auto extras = options.extra_folders;
    auto watcher = std::make_unique<InotifyWatcher>(fd, pipe_fds[0], pipe_fds[1], root, std::move(options), std::move(handler));
    // On failure the watcher is destroyed before its thread ever ran; its destructor closes the
    // inotify descriptor and both pipe ends.
    if (int err = watcher->add_tree(root)) return fail(std::string(std::strerror(err)));
    for (const auto& extra : extras)
        if (int err = watcher->add_one(extra)) return fail(std::string(std::strerror(err)));
    watcher->start();
    return std::unique_ptr<DirWatcher>(std::move(watcher));
}

Result<std::unique_ptr<DirWatcher>> start_polling_dir_watcher(const fs::path& root, DirWatchOptions options,
                                                             std::chrono::milliseconds interval,
                                                             DirWatcher::Handler handler) {
    // The polling watcher takes its baseline snapshot in its constructor, so entries existing now
    // are never reported as new.
    if (!is_real_dir(root)) return fail(std::string("not a folder: ") + root.string());
    return std::unique_ptr<DirWatcher>(
        std::make_unique<PollingWatcher>(root, std::move(options), interval, std::move(handler)));
}

}  // namespace mivora
