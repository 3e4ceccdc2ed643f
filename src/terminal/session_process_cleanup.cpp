#include "terminal/session_process_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/process.hpp"

namespace mivora {

namespace {

constexpr std::string_view kClaudeMarkers[] = {"claude", "@anthropic-ai", "claude-code"};

std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::vector<AgentProcessEntry> list_agent_processes(const std::string& proc_root) {
    std::vector<AgentProcessEntry> entries;
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) return entries;
    const uid_t self = ::getuid();
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string base = proc_root + "/" + name;
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != self) continue;
        std::string comm = read_small_file(base + "/comm");
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
        if (comm != "node" && comm != "claude") continue;
        AgentProcessEntry entry;
        entry.pid = static_cast<pid_t>(std::stol(name));
        entry.args = split_nul(read_small_file(base + "/cmdline"));
        if (!entry.args.empty()) entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

bool is_claude_process_of_session(const AgentProcessEntry& entry, std::string_view session_id) {
    if (session_id.empty()) return false;
    std::string joined;
    for (const auto& arg : entry.args) {
        if (!joined.empty()) joined.push_back(' ');
        joined += arg;
    }
    const std::string lowered = lower_ascii(joined);
    const bool claude = std::any_of(std::begin(kClaudeMarkers), std::end(kClaudeMarkers),
                                    [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
    if (!claude) return false;
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        const std::string& arg = entry.args[i];
        if (arg == "--session-id" && i + 1 < entry.args.size() && entry.args[i + 1] == session_id) return true;
        if (arg.starts_with("--session-id=") && std::string_view(arg).substr(13) == session_id) return true;
    }
    return false;
}

void end_claude_session_processes(std::string_view session_id) {
    for (const auto& entry : list_agent_processes()) {
        if (!is_claude_process_of_session(entry, session_id)) continue;
        if (!platform::may_signal_process(entry.pid)) continue;
        // Held from here on, the descriptor names this very process even if its number is reused.
        platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
        if (!pidfd) continue;
        const auto now = split_nul(read_small_file("/proc/" + std::to_string(entry.pid) + "/cmdline"));
        if (now != entry.args) continue;
        (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    }
}

}  // namespace mivora
