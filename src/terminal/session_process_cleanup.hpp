#pragma once
// Ending the agent processes that terminal sessions left behind once their sessions are gone: the
// Claude Code processes of one session, and every agent process started by a Mivora terminal whose
// session no longer lives. Processes of other users, and agents the user started outside Mivora,
// are never touched.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

class PtyManager;

inline constexpr std::string_view kProcessListFailed = "获取进程列表失败: ";

// A process of this user that may be an agent's.
struct AgentProcessEntry {
    pid_t pid = 0;
    std::vector<std::string> args;
    // MIVORA_SESSION_ID of the environment it started with: the terminal session it belongs to.
    std::optional<std::string> session_id;
};

// This user's processes whose program name is "node" or "claude", read from `proc_root`; fails
// with the system's text when the folder cannot be read.
Result<std::vector<AgentProcessEntry>> list_agent_processes(const std::string& proc_root = "/proc");

// True when the process runs Claude Code (its command line names "claude", "@anthropic-ai" or
// "claude-code", in any letter case) for exactly this session: an argument "--session-id" followed by
// `session_id`, or "--session-id=<session_id>".
bool is_claude_process_of_session(const AgentProcessEntry& entry, std::string_view session_id);

// True when the process is an agent's (its command line names "claude", "@anthropic-ai",
// "claude-code" or "mivora", in any letter case) started by a Mivora terminal whose session
// `is_live` no longer knows. A process without a valid MIVORA_SESSION_ID is not stale.
bool is_stale_agent_process(const AgentProcessEntry& entry, const std::function<bool(std::string_view)>& is_live);

// How the processes are ended: SIGTERM, then SIGKILL for those still running after `grace`. A
// process is signalled only while its pid still runs the command line that was matched, and never
// one of ours; only that process, not what it started.
struct ProcessEndOptions {
    std::chrono::milliseconds grace{1000};
    // When set, only the processes it accepts are looked at. The commands look at every process of
    // the user; a test names its own children, so that it never ends another program's processes
    // (a running Mivora's agents, or another test's hook scripts).
    std::function<bool(pid_t)> in_scope;
};

// Ends every Claude Code process of `session_id`.
void end_claude_session_processes(std::string_view session_id, const ProcessEndOptions& options = {});

// Ends every stale agent process (is_stale_agent_process); fails when /proc cannot be read.
Unit end_stale_session_processes(const std::function<bool(std::string_view)>& is_live,
                                 const ProcessEndOptions& options = {});

// The commands. A live session keeps its processes; an id that is not a valid session id ends
// nothing.
Unit cleanup_session_process(std::string session_id, PtyManager& manager);
Unit cleanup_stale_sessions(PtyManager& manager);

// Rows: cleanup_stale_sessions, cleanup_session_process.
void register_session_process_cleanup_commands(ipc::CommandTable& table);

}  // namespace mivora
