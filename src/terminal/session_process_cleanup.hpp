#pragma once
// Ending the Claude Code processes that a terminal session left behind once the session is gone.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace mivora {

// A process of this user that may be an agent's: its pid and its arguments.
struct AgentProcessEntry {
    pid_t pid = 0;
    std::vector<std::string> args;
};

// This user's processes whose program name is "node" or "claude", read from `proc_root`.
std::vector<AgentProcessEntry> list_agent_processes(const std::string& proc_root = "/proc");

// True when the process runs Claude Code (its command line names "claude", "@anthropic-ai" or
// "claude-code", in any letter case) for exactly this session: an argument "--session-id" followed by
// `session_id`, or "--session-id=<session_id>".
bool is_claude_process_of_session(const AgentProcessEntry& entry, std::string_view session_id);

// Ends (SIGKILL, that process only) every Claude Code process of `session_id`. A process is
// signalled only while its pid still runs the command line that was matched, and never one of ours.
void end_claude_session_processes(std::string_view session_id);

}  // namespace mivora
