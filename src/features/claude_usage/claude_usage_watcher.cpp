/*
 * Follows one live Claude session's transcript to report how full its context is. The watcher
 * first finds the transcript by session id. Each poll then reads only the bytes appended since the
 * last offset, keeps an unfinished last line in pending_ for the next poll, and takes the last
 * assistant line with non-zero usage as the sample. The context window comes from telemetry when
 * found, else from the model name. A payload is returned only when the result differs from the one
 * last reported, and a detached thread polls until the session stops being active.
 */
#include "features/claude_usage/claude_usage_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "agents/agent_config/agent_config_paths.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
std::string trim_copy(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}
// A missing, negative, fractional or non-numeric count reads as 0.
std::uint64_t count_of(const json& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_unsigned()) {
        if (it != usage.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
        return 0;
    }
    return it->get<std::uint64_t>();
}
}  // namespace

// Any 1M marker in the lowercased name wins, so "claude-x[1m]" gives 1,000,000. Any other name
// containing "claude" gives 200,000, and every other name has no estimate.
std::optional<std::uint64_t> estimate_claude_context_window(std::string_view model) {
    auto lower = ascii_lower(model);
    for (const char* marker : {"[1m]", " 1m", "-1m", "_1m", "1m]"})
        if (lower.find(marker) != std::string::npos) return 1'000'000;
    if (lower.find("claude") != std::string::npos) return 200'000;
    return std::nullopt;
}

// Every "[1m]" is removed, then surrounding spaces and trailing hyphens: "claude-x-[1m] " becomes
// "claude-x". The match is case-sensitive, so "[1M]" stays.
std::string normalize_claude_model(std::string_view model) {
    std::string s(model);
    for (auto pos = s.find("[1m]"); pos != std::string::npos; pos = s.find("[1m]")) s.erase(pos, 4);
    s = trim_copy(s);
    while (!s.empty() && s.back() == '-') s.pop_back();
    return trim_copy(s);
}

// Precedence: the telemetry model's estimate, then a telemetry betas value containing
// "context-1m", then the given model's estimate, else "unknown" with no window.
ClaudeContextWindow claude_context_window_source(
    const std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>& telemetry,
    const std::optional<std::string>& model) {
    if (telemetry) {
        const auto& [t_model, betas] = *telemetry;
        if (t_model)
            if (auto w = estimate_claude_context_window(*t_model)) return {w, "telemetry-model", normalize_claude_model(*t_model)};
        if (betas && ascii_lower(*betas).find("context-1m") != std::string::npos)
            return {1'000'000, "telemetry-model",
                    t_model ? std::optional<std::string>(normalize_claude_model(*t_model)) : std::nullopt};
    }
    if (model)
        if (auto w = estimate_claude_context_window(*model)) return {w, "model-estimate", normalize_claude_model(*model)};
    return {std::nullopt, "unknown", model ? std::optional<std::string>(normalize_claude_model(*model)) : std::nullopt};
}

// Each byte that is not ASCII alphanumeric becomes '-'. UTF-8 continuation bytes are dropped, so a
// multi-byte character yields a single '-': "/home/a.b/é" becomes "-home-a-b--".
std::string claude_project_folder_name(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (is_utf8_continuation(c)) continue;
        out += std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-';
    }
    return out;
}

// valid_id_ is fixed here; an invalid id makes every locate and telemetry search return at once.
// Missing clock or folder callbacks get defaults, and the clock is clamped at 0.
ClaudeUsageWatcher::ClaudeUsageWatcher(std::string session_id, std::string project_path, ClaudeUsageWatcherOptions options)
    : session_id_(std::move(session_id)),
      project_path_(std::move(project_path)),
      options_(std::move(options)),
      valid_id_(is_valid_session_id(session_id_)) {
    if (!options_.claude_dir) options_.claude_dir = [] { return agent_config_dir(AgentConfigLocation::ClaudeConfigDir); };
    if (!options_.now_ms) options_.now_ms = [] { return std::max<std::int64_t>(0, now_unix_ms()); };
}

// Tries the project's own folder first, then any project folder holding <session>.jsonl. A listing
// error simply ends the search.
std::optional<fs::path> ClaudeUsageWatcher::locate() const {
    if (!valid_id_) return std::nullopt;
    auto dir = options_.claude_dir();
    if (!dir) return std::nullopt;
    auto projects = *dir / "projects";
    auto name = session_id_ + ".jsonl";
    std::error_code ec;
    auto own = projects / claude_project_folder_name(project_path_) / name;
    if (fs::is_regular_file(own, ec)) return own;
    for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (fs::is_regular_file(it->path() / name, fec)) return it->path() / name;
    }
    return std::nullopt;
}

// Looks at telemetry files whose name contains the session id. The model and betas of the first
// event whose event_data names this session are stored. A file that cannot be opened, or a read
// error, stops the whole search.
void ClaudeUsageWatcher::look_for_telemetry() {
    if (!valid_id_) return;
    auto dir = options_.claude_dir();
    if (!dir) return;
    std::error_code ec;
    for (fs::directory_iterator it(*dir / "telemetry", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() != ".json" || path.filename().string().find(session_id_) == std::string::npos) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        std::string line;
        while (std::getline(in, line)) {
            json v = json::parse(line, nullptr, false);
            if (v.is_discarded() || !v.is_object()) continue;
            auto data = v.find("event_data");
            if (data == v.end() || !data->is_object()) continue;
            auto text = [&](const char* key) -> std::optional<std::string> {
                auto f = data->find(key);
                if (f == data->end() || !f->is_string()) return std::nullopt;
                return f->get<std::string>();
            };
            if (text("session_id") != session_id_) continue;
            telemetry_ = std::pair{text("model"), text("betas")};
            return;
        }
        if (in.bad()) return;
    }
}

// The transcript is dropped, so the next poll locates it again and rereads it from the start.
// last_ and telemetry_ stay, so an unchanged result is not sent again.
void ClaudeUsageWatcher::forget() {
    transcript_.reset();
    offset_ = 0;
    pending_.clear();
}

std::optional<SessionUsageUpdatePayload> ClaudeUsageWatcher::poll() {
    if (!transcript_) transcript_ = locate();
    if (!transcript_) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*transcript_, ec)) {
        forget();
        return std::nullopt;
    }
    // Computed from the previous model before reading; its model fills in for samples whose line
    // names no model.
    auto first = claude_context_window_source(telemetry_, last_ ? last_->model : std::nullopt);

    int fd = ::open(transcript_->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        forget();
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        forget();
        return std::nullopt;
    }
    // A file shorter than what was already read is treated as rewritten and is read from the
    // start.
    if (static_cast<std::uint64_t>(st.st_size) < offset_) {
        offset_ = 0;
        pending_.clear();
    }
    std::string added;
    char buffer[65536];
    bool failed = false;
    for (;;) {
        // Reads from where the previous chunk ended until pread returns 0, so growth during the
        // read is picked up. EINTR retries the same read.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset_ + added.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        added.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) {
        forget();
        return std::nullopt;
    }
    // The offset covers every byte read, even an unfinished last line; that tail waits in pending_
    // until its newline arrives.
    offset_ += added.size();
    pending_ += added;

    std::optional<std::pair<std::uint64_t, std::optional<std::string>>> sample;
    std::size_t start = 0;
    // Only complete lines are examined. For example, with pending_ "a\nb", "a" is handled and "b"
    // stays.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
        auto text = trim_copy(decode_utf8_lossy(std::string_view(pending_).substr(start, nl - start)));
        start = nl + 1;
        if (text.empty()) continue;
        json v = json::parse(text, nullptr, false);
        if (v.is_discarded() || !v.is_object()) continue;
        auto message = v.find("message");
        if (message == v.end() || !message->is_object()) continue;
        auto role = message->find("role");
        if (role == message->end() || *role != "assistant") continue;
        auto usage = message->find("usage");
        if (usage == message->end() || !usage->is_object()) continue;
        std::uint64_t used = 0;
        // used is the sum of the four counts; a line whose sum is 0 is no sample.
        for (const char* key : {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
            used += count_of(*usage, key);
        if (used == 0) continue;
        std::optional<std::string> model = first.model;
        if (auto m = message->find("model"); m != message->end() && m->is_string()) model = m->get<std::string>();
        // A later qualifying line replaces an earlier one, so the newest line in this batch wins.
        sample = std::pair{used, model};
    }
    pending_.erase(0, start);

    // Telemetry is searched again on every poll until it is found and a window is known.
    if (!telemetry_ || !first.window) look_for_telemetry();
    if (!sample) return std::nullopt;
    auto detected = claude_context_window_source(telemetry_, sample->second);
    // A sample without a model takes the normalised model from detection.
    Last update{sample->first, detected.window, sample->second ? sample->second : detected.model, detected.source};
    // An update equal to the last one reported returns nothing.
    if (last_ && *last_ == update) return std::nullopt;
    last_ = update;
    SessionUsageUpdatePayload payload;
    payload.session_id = session_id_;
    payload.used_tokens = update.used;
    payload.context_window = update.window;
    // The ratio is set only for a positive window: 50,000 of 200,000 gives 0.25.
    if (update.window && *update.window > 0)
        payload.usage_ratio = static_cast<double>(update.used) / static_cast<double>(*update.window);
    payload.model = update.model;
    payload.context_window_source = update.context_source;
    payload.updated_at = options_.now_ms();
    return payload;
}

void run_claude_usage_watcher(ClaudeUsageWatcher watcher, std::function<bool()> active,
                              std::function<void(const SessionUsageUpdatePayload&)> emit, std::chrono::milliseconds interval) {
    // active() is checked before every poll, and a poll runs before each sleep.
    while (active()) {
        if (auto payload = watcher.poll()) emit(*payload);
        std::this_thread::sleep_for(interval);
    }
}

void start_claude_usage_watcher(host::App& app, const std::string& session_id, const std::string& project_path,
                                std::weak_ptr<PtyManager> manager) {
    try {
        // app is captured by reference and is used for as long as the thread runs.
        std::thread([&app, session_id, project_path, manager = std::move(manager)] {
            run_claude_usage_watcher(
                ClaudeUsageWatcher(session_id, project_path),
                [&] {
                    // Once the manager is gone, or the session is no longer active, the loop ends.
                    auto registry = manager.lock();
                    return registry && registry->is_session_active(session_id);
                },
                [&](const SessionUsageUpdatePayload& payload) {
                    (void)app.emit("session-usage-update", write_json_of(payload));
                },
                kClaudeUsagePollInterval);
        }).detach();
    } catch (...) {
        // No thread: the session runs unwatched.
    }
}

}  // namespace mivora
