/*
 * Keeps runner output snapshots as files in one lazily made folder. An in-memory map of key to
 * encoded length, plus a running total, mirrors those files. The store, load and delete functions
 * are friends that take the object's single mutex. Each checks shutting_down_ and the limits, does
 * the file work, and only then updates the map and total, so the accounting matches the files.
 * Keys come from validate_runner_output_session_id. Once shutdown runs, whether called directly or
 * from the destructor, the map is cleared and the folder removed for good.
 */
#include "features/recovery/runner_output_snapshots.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "features/recovery/snapshot_files.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShuttingDown = "snapshot cache is shutting down";
constexpr std::string_view kDirectoryUnavailable = "snapshot directory unavailable";
constexpr std::string_view kTooLarge = "RUNNER_OUTPUT_TOO_LARGE:snapshot JSON exceeds limit";
constexpr std::string_view kCacheFull = "RUNNER_OUTPUT_CACHE_FULL:snapshot cache budget exceeded";
constexpr std::string_view kNotFound = "RUNNER_OUTPUT_NOT_FOUND:snapshot not found";
constexpr std::string_view kCorruptJson = "RUNNER_OUTPUT_CORRUPT:invalid snapshot JSON";
constexpr std::string_view kCorruptFields = "RUNNER_OUTPUT_CORRUPT:invalid snapshot fields";
constexpr std::string_view kInvalidSessionId =
    "RUNNER_OUTPUT_INVALID:session id must contain 1-128 ASCII letters, digits, hyphens or underscores";

}  // namespace

RunnerOutputSnapshots::~RunnerOutputSnapshots() { shutdown(); }

// Removal happens under the lock, so no store or load can interleave with it; removal errors are
// ignored. Because sizes_ is emptied, a later delete finds no entry and returns success.
void RunnerOutputSnapshots::shutdown() {
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
        sizes_.clear();
        total_bytes_ = 0;
        folder = std::move(directory_);
        // Moving from an optional leaves it engaged with a moved-from path, so it must be reset
        // explicitly.
        directory_.reset();
        if (folder) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        }
    }
}

std::optional<fs::path> RunnerOutputSnapshots::directory() const {
    std::lock_guard lock(mutex_);
    return directory_;
}

std::uint64_t RunnerOutputSnapshots::total_bytes() const {
    std::lock_guard lock(mutex_);
    return total_bytes_;
}

std::size_t RunnerOutputSnapshots::snapshot_count() const {
    std::lock_guard lock(mutex_);
    return sizes_.size();
}

std::optional<std::uint64_t> RunnerOutputSnapshots::recorded_size(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(key);
    if (it == sizes_.end()) return std::nullopt;
    return it->second;
}

// Called with mutex_ already held (from store). The folder is made at most once per object unless
// shutdown reset it, and only when a store has passed every limit check.
Unit RunnerOutputSnapshots::ensure_directory() {
    if (directory_) return {};
    fs::path parent = temp_parent_;
    if (parent.empty()) {
        std::error_code ec;
        parent = fs::temp_directory_path(ec);
        if (ec) return fail(ec.message());
    }
    // mkdtemp makes a new folder (mode 0700) whose last six characters are random letters or digits.
    std::string pattern = (parent / "mivora-runner-output-XXXXXX").string();
    // mkdtemp rewrites the trailing X's inside pattern in place, which is why pattern is reused as
    // the new path.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
    directory_ = fs::path(pattern);
    return {};
}

// Bytes are compared against ASCII ranges, so any non-ASCII byte fails. "run-1" passes, "run 1"
// fails on the space, and a 129-byte id fails on length.
bool is_snapshot_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The id is checked before hashing, so the key is the hash-derived name rather than caller text.
Result<std::string> validate_runner_output_session_id(std::string_view window_label, std::string_view session_id) {
    if (!is_snapshot_session_id(session_id)) return fail(std::string(kInvalidSessionId));
    return hashed_snapshot_name(window_label, session_id);
}

Unit store_runner_output_snapshot(RunnerOutputSnapshots& state, const std::string& key, const RunnerOutputSnapshot& snapshot) {
    std::lock_guard lock(state.mutex_);
    if (state.shutting_down_) return fail(std::string(kShuttingDown));
    if (auto valid = validate_terminal_snapshot(snapshot); !valid) return valid;
    const auto& limits = state.limits_;
    // Raw terminal data already over the limit is rejected before encoding; an encoding that would
    // exceed the same limit also reports too large.
    if (snapshot.data.size() > limits.max_snapshot_bytes) return fail(std::string(kTooLarge));
    auto encoded = encode_terminal_snapshot(snapshot, static_cast<std::size_t>(limits.max_snapshot_bytes));
    if (!encoded) return fail(std::string(kTooLarge));
    const std::uint64_t length = encoded->size();

    auto existing = state.sizes_.find(key);
    const std::uint64_t old = existing == state.sizes_.end() ? 0 : existing->second;
    // old is part of total_bytes_, so the subtraction cannot go below zero. Example: total 100,
    // replacing a 40-byte entry with 70 bytes gives 130.
    const std::uint64_t new_total = state.total_bytes_ - old + length;
    if (new_total > limits.max_total_bytes) return fail(std::string(kCacheFull));
    // The entry cap counts only new keys, so replacing an existing key is allowed even at the cap.
    if (existing == state.sizes_.end() && state.sizes_.size() >= limits.max_snapshots) return fail(std::string(kCacheFull));

    if (auto made = state.ensure_directory(); !made) return made;
    if (!state.directory_) return fail(std::string(kDirectoryUnavailable));
    // The map and total change only after the file is in place, so a failed write leaves the
    // accounting as it was.
    if (auto written = replace_file_atomically(*state.directory_, key, *encoded); !written) return written;

    state.sizes_[key] = length;
    state.total_bytes_ = new_total;
    return {};
}

Result<RunnerOutputSnapshot> load_runner_output_snapshot(RunnerOutputSnapshots& state, const std::string& key) {
    std::lock_guard lock(state.mutex_);
    if (state.shutting_down_) return fail(std::string(kShuttingDown));
    // Only keys recorded in sizes_ are read; a file in the folder with no entry is reported as not
    // found.
    if (!state.sizes_.contains(key)) return fail(std::string(kNotFound));
    if (!state.directory_) return fail(std::string(kDirectoryUnavailable));
    auto read = read_file_within(*state.directory_ / key, state.limits_.max_snapshot_bytes);
    if (!read) return fail(std::move(read.error()));
    if (read->too_large) return fail(std::string(kTooLarge));
    auto snapshot = decode_terminal_snapshot(read->bytes);
    if (!snapshot) return fail(std::string(kCorruptJson));
    if (!is_supported_terminal_snapshot(*snapshot)) return fail(std::string(kCorruptFields));
    return snapshot;
}

Unit delete_runner_output_snapshot(RunnerOutputSnapshots& state, const std::string& key) {
    std::lock_guard lock(state.mutex_);
    auto entry = state.sizes_.find(key);
    if (entry == state.sizes_.end()) return {};
    if (!state.directory_) return fail(std::string(kDirectoryUnavailable));
    const fs::path file = *state.directory_ / key;
    // ENOENT counts as already gone and still clears the entry; any other error keeps the entry
    // and the total unchanged.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    state.total_bytes_ -= entry->second;
    state.sizes_.erase(entry);
    return {};
}

}  // namespace mivora
