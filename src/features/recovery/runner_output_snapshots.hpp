#pragma once
// The runner output cache: terminal snapshots that the interface parks while the process runs, keyed
// by (calling window, session id). Each snapshot is one file in a private folder made under the
// system's temporary folder on the first save; the folder goes away at shutdown (the application's
// exit event) or when the cache is destroyed. A per-snapshot limit, a total byte budget and an entry
// cap bound it. One lock serialises every operation, file work included, so the accounting and the
// files always agree.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "features/recovery/terminal_snapshot.hpp"

namespace mivora {

struct RunnerOutputLimits {
    std::uint64_t max_snapshot_bytes = 33'554'432;  // one snapshot's JSON
    std::uint64_t max_total_bytes = 268'435'456;    // all snapshots' JSON
    std::uint64_t max_snapshots = 256;
};

class RunnerOutputSnapshots {
public:
    RunnerOutputSnapshots() = default;
    // `temp_parent`: where the cache folder is made; empty means the system's temporary folder.
    explicit RunnerOutputSnapshots(RunnerOutputLimits limits, std::filesystem::path temp_parent = {})
        : limits_(limits), temp_parent_(std::move(temp_parent)) {}
    ~RunnerOutputSnapshots();
    RunnerOutputSnapshots(const RunnerOutputSnapshots&) = delete;
    RunnerOutputSnapshots& operator=(const RunnerOutputSnapshots&) = delete;

    // Final: forgets every entry and deletes the folder; later saves and reads fail with
    // "snapshot cache is shutting down", removes succeed without effect.
    void shutdown();

    std::optional<std::filesystem::path> directory() const;
    std::uint64_t total_bytes() const;
    std::size_t snapshot_count() const;
    std::optional<std::uint64_t> recorded_size(const std::string& key) const;

private:
    friend Unit store_runner_output_snapshot(RunnerOutputSnapshots&, const std::string&, const RunnerOutputSnapshot&);
    friend Result<RunnerOutputSnapshot> load_runner_output_snapshot(RunnerOutputSnapshots&, const std::string&);
    friend Unit delete_runner_output_snapshot(RunnerOutputSnapshots&, const std::string&);

    Unit ensure_directory();

    mutable std::mutex mutex_;
    RunnerOutputLimits limits_;
    std::filesystem::path temp_parent_;
    std::optional<std::filesystem::path> directory_;
    std::map<std::string, std::uint64_t> sizes_;
    std::uint64_t total_bytes_ = 0;
    bool shutting_down_ = false;
};

// The snapshot key of (window label, session id): SHA-256 of label, a zero byte and the id, in
// lower-case hexadecimal, with ".json". The id must be 1 to 128 ASCII letters, digits, "-" or "_".
Result<std::string> validate_runner_output_session_id(std::string_view window_label, std::string_view session_id);

// True for 1 to 128 bytes, each an ASCII letter, an ASCII digit, "-" or "_".
bool is_snapshot_session_id(std::string_view session_id);

Unit store_runner_output_snapshot(RunnerOutputSnapshots& state, const std::string& key, const RunnerOutputSnapshot& snapshot);
Result<RunnerOutputSnapshot> load_runner_output_snapshot(RunnerOutputSnapshots& state, const std::string& key);
Unit delete_runner_output_snapshot(RunnerOutputSnapshots& state, const std::string& key);

}  // namespace mivora
