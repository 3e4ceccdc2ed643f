/*
 * Reads Codex's session index file line by line and collects, for each requested id, the last
 * non-blank thread name recorded for it. CodexTitleIndex::read opens and stats the file, then
 * checks a one-entry cache under its mutex; the cache key is the path, size, modification time and
 * requested set. On a hit it returns the stored map; otherwise it reads the file in 8192-byte
 * chunks, splits them on newlines, checks each line as UTF-8 and parses it with take_line.
 * read_codex_thread_names resolves Codex's home folder and goes through the process-wide shared
 * index.
 */
#include "agents/session_titles/codex_session_titles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/agent_config/agent_config_paths.hpp"
#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "platform/process.hpp"

namespace mivora {

namespace {

// Returned when any line fails UTF-8 validation; one such line fails the whole read instead of
// being skipped.
constexpr std::string_view kInvalidUtf8Line = "stream did not contain valid UTF-8";

// Two optional times match when both are absent, or when both hold the same seconds and
// nanoseconds.
bool same_time(const std::optional<std::timespec>& a, const std::optional<std::timespec>& b) {
    if (!a || !b) return !a && !b;
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// Takes the line's id and name into `titles` when the line is an object with a wanted string
// "id" and a string "thread_name" that is not blank.
void take_line(std::string_view line, const std::set<std::string>& requested, std::map<std::string, std::string>& titles) {
    // Parsing without exceptions gives a discarded value for malformed JSON, which is not an
    // object, so such lines are skipped silently.
    const json record = json::parse(line.begin(), line.end(), nullptr, false);
    if (!record.is_object()) return;
    const auto id = record.find("id");
    const auto name = record.find("thread_name");
    if (id == record.end() || !id->is_string() || name == record.end() || !name->is_string()) return;
    const auto& id_text = id->get_ref<const std::string&>();
    if (!requested.contains(id_text)) return;
    const std::string_view trimmed = trim_unicode_space(name->get_ref<const std::string&>());
    if (trimmed.empty()) return;
    // A later line for the same id overwrites an earlier one, so the last line wins; the stored
    // name is the trimmed text.
    titles[id_text] = std::string(trimmed);
}

}  // namespace

Result<std::map<std::string, std::string>> CodexTitleIndex::read(const std::filesystem::path& codex_home,
                                                                 const std::vector<std::string>& ids) {
    const std::filesystem::path index_path = codex_home / kCodexSessionIndexFile;
    const std::set<std::string> requested(ids.begin(), ids.end());
    // With no ids asked, the result is an empty map, and neither the file nor the cache is
    // touched.
    if (requested.empty()) return std::map<std::string, std::string>{};

    platform::UniqueFd fd(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing index file is not an error; this empty answer is not cached.
        if (errno == ENOENT) return std::map<std::string, std::string>{};
        return fail(platform::os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(platform::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::optional<std::timespec> modified = st.st_mtim;

    // Held through the read, so that concurrent calls read the file one at a time and the second
    // of two identical calls finds the first one's answer.
    std::lock_guard lock(mutex_);
    // A hit needs the path, size, nanosecond modification time and exact requested set to match;
    // asking for a subset of earlier ids reads the file again.
    if (entry_ && entry_->index_path == index_path && entry_->file_size == size && same_time(entry_->modified, modified) &&
        entry_->requested == requested)
        return entry_->titles;

    std::map<std::string, std::string> titles;
    std::string line;
    char buffer[8192];
    auto take = [&]() -> Unit {
        // Drops one trailing carriage return so CRLF lines parse like LF lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (find_utf8_error(line)) return fail(std::string(kInvalidUtf8Line));
        take_line(line, requested, titles);
        line.clear();
        return {};
    };
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(platform::os_error_text(errno));
        }
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        // A line split across chunks builds up in `line`; each newline completes it, and the bytes
        // after the last newline wait for the next chunk.
        for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
            line.append(chunk.substr(0, newline));
            if (auto taken = take(); !taken) return fail(taken.error());
            chunk.remove_prefix(newline + 1);
        }
        line.append(chunk);
    }
    // A final line with no trailing newline is still taken.
    if (!line.empty()) {
        if (auto taken = take(); !taken) return fail(taken.error());
    }
    // Only a fully successful read replaces the cache; any failure above returns early and leaves
    // the previous entry in place.
    entry_ = Entry{index_path, requested, titles, size, modified};
    return titles;
}

CodexTitleIndex& CodexTitleIndex::shared() {
    // Allocated once and never deleted; initializing a function-local static is thread-safe on
    // first use.
    static auto* index = new CodexTitleIndex();
    return *index;
}

Result<std::map<std::string, std::string>> read_codex_thread_names(const std::vector<std::string>& ids) {
    auto home = agent_config_dir(AgentConfigLocation::CodexHome);
    if (!home) return fail(home.error());
    return CodexTitleIndex::shared().read(*home, ids);
}

}  // namespace mivora
