#pragma once
// What the settings show about the agents' programs: whether Claude Code can be run at all, its path
// and version, and which of the six agents' programs are installed in which version.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_process.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

// How long a Claude check waits for "claude --version". A program that never answers must not hold
// the command for ever.
inline constexpr std::chrono::seconds kClaudeCheckTimeout{20};
// How long each agent's version probe may run.
inline constexpr std::uint64_t kAgentVersionTimeoutSecs = 5;

inline constexpr std::string_view kClaudeCheckStartFailed = "无法启动命令检查 Claude 环境: ";
inline constexpr std::string_view kClaudeNotReady =
    "未检测到可用的 Claude Code。请先确认终端可以直接执行 `claude --version`。";
inline constexpr std::string_view kClaudeVersionFailedInShell = "shell 中执行 `claude --version` 失败";
inline constexpr std::string_view kClaudeVersionStartFailed = "无法读取 Claude 版本: ";
inline constexpr std::string_view kClaudeVersionFailed = "claude --version 执行失败";
inline constexpr std::string_view kClaudeVersionEmpty = "Claude 版本输出为空";

// The result of get_claude_cli_info.
struct ClaudeCliInfo {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> executable_path;
    std::uint64_t checked_at = 0;
    std::optional<std::string> error;
};

// One agent's program as inspect_agent_clis found it.
struct AgentCliInfo {
    std::string id;
    std::string name;
    std::string command;
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> executable_path;
    std::uint64_t checked_at = 0;
    std::optional<std::string> error;
};

// The command that runs `line` the way the user's terminals would find its program: the user's
// shell ($SHELL when it names an executable file, else bash) as a login shell, "-lc" `line`.
CliCommand login_shell_command(std::string_view line);

// Null when "claude --version" succeeds in the user's login shell; otherwise why not. Blocks.
Unit check_claude_ready(std::chrono::seconds timeout = kClaudeCheckTimeout);

// Claude Code's path on PATH and its version, never an error. Blocks.
ClaudeCliInfo get_claude_cli_info(std::chrono::seconds timeout = kClaudeCheckTimeout);

// The six agents' programs in table order, probed one after another. Blocks.
std::vector<AgentCliInfo> inspect_agent_clis_blocking();

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::ClaudeCliInfo> {
    static constexpr std::string_view name = "ClaudeCliInfo";
    static constexpr auto fields = std::make_tuple(
        field("available", &ClaudeCliInfo::available), field("version", &ClaudeCliInfo::version),
        field("executablePath", &ClaudeCliInfo::executable_path), field("checkedAt", &ClaudeCliInfo::checked_at),
        field("error", &ClaudeCliInfo::error));
};

template <>
struct mivora::JsonRecord<mivora::AgentCliInfo> {
    static constexpr std::string_view name = "AgentCliInfo";
    static constexpr auto fields = std::make_tuple(
        field("id", &AgentCliInfo::id), field("name", &AgentCliInfo::name), field("command", &AgentCliInfo::command),
        field("installed", &AgentCliInfo::installed), field("version", &AgentCliInfo::version),
        field("executablePath", &AgentCliInfo::executable_path), field("checkedAt", &AgentCliInfo::checked_at),
        field("error", &AgentCliInfo::error));
};
