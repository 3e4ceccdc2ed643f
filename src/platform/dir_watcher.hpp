#pragma once
// A recursive folder watcher on inotify, with a polling stand-in.
//
// The native watcher puts one inotify watch on every folder below the root that `skip_folder`
// does not refuse, plus each folder of `extra_folders` that exists (for example a skipped folder's
// one child that still matters); folders that appear later get their watches as they appear.
// A queue overflow, and a watch that cannot be added while running, are delivered as one event
// with `rescan` set. Starting fails with the system's text (ENOSPC when the user's watch limit
// is reached); the caller then starts the polling watcher, which compares snapshots of the tree
// every `interval`.
//
// Threads: each watcher has one thread of its own that calls the handler; the handler must not
// destroy the watcher. The destructor stops and joins that thread: once it returns, the handler is
// never called again.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace mivora {

struct DirWatchEvent {
    enum class Kind { access, create, modify, remove_file, remove_folder, other };
    Kind kind = Kind::other;
    std::vector<std::filesystem::path> paths;
    bool rescan = false;  // events were lost: everything may have changed
    std::optional<std::string> error;  // a watcher error instead of an event
};

struct DirWatchOptions {
    std::function<bool(const std::filesystem::path& folder)> skip_folder;
    std::vector<std::filesystem::path> extra_folders;
};

class DirWatcher {
public:
    using Handler = std::function<void(const DirWatchEvent&)>;
    virtual ~DirWatcher() = default;
    // Delivers a rescan event as an overflow of the queue would (tests).
    virtual void simulate_overflow() = 0;
    virtual bool is_polling() const = 0;
    // Number of folders watched (native watcher); 0 for polling.
    virtual std::size_t watch_count() const = 0;
};

Result<std::unique_ptr<DirWatcher>> start_native_dir_watcher(const std::filesystem::path& root, DirWatchOptions options,
                                                            DirWatcher::Handler handler);
Result<std::unique_ptr<DirWatcher>> start_polling_dir_watcher(const std::filesystem::path& root, DirWatchOptions options,
                                                             std::chrono::milliseconds interval,
                                                             DirWatcher::Handler handler);

}  // namespace mivora
