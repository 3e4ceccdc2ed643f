#pragma once
// The names Codex gives its conversations, read from "session_index.jsonl" in Codex's home folder
// (a file Codex owns: it is only read here). The last answer is kept and reused while neither the
// file nor the asked set of ids has changed.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::string_view kCodexSessionIndexFile = "session_index.jsonl";

// Reads the index in one folder, with a cache of one entry.
class CodexTitleIndex {
public:
    // The name recorded for each of `ids` that has one (the index's last line for an id wins).
    // No index file: an empty map. Blocks.
    Result<std::map<std::string, std::string>> read(const std::filesystem::path& codex_home,
                                                    const std::vector<std::string>& ids);

    // The process-wide index of the Codex titles command.
    static CodexTitleIndex& shared();

private:
    struct Entry {
        std::filesystem::path index_path;
        std::set<std::string> requested;
        std::map<std::string, std::string> titles;
        std::uint64_t file_size = 0;
        std::optional<std::timespec> modified;
    };
    std::mutex mutex_;
    std::optional<Entry> entry_;
};

// The names for `ids` from Codex's home folder (CODEX_HOME, else ~/.codex). Blocks.
Result<std::map<std::string, std::string>> read_codex_thread_names(const std::vector<std::string>& ids);

}  // namespace mivora
