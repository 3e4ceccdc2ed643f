#pragma once
// Starting a terminal session: which shell runs, the line typed into it, its environment and the
// name shown when it ends.
//
// The stored shell ids stay "powershell" and "cmd": "cmd" runs /bin/sh; every other shell type runs
// the user's own shell ($SHELL when it names an executable by an absolute path, else bash)
// interactively. Whatever is typed into a shell is quoted for that shell.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "terminal/pty_manager.hpp"

namespace mivora {

// How the shell reads quotes and variables.
enum class ShellSyntax { Posix, Fish };

struct TerminalShell {
    std::string program;
    std::vector<std::string> args;
    ShellSyntax syntax = ShellSyntax::Posix;
    std::string name;  // the program's file name: "bash", "sh", "zsh"
};

// The line ending typed after the startup command: Enter is a carriage return on a terminal (with
// the usual input mapping, "\r\n" would be two).
inline constexpr std::string_view kTerminalLineEnding = "\r";

inline constexpr std::string_view kInvalidTerminalSessionId = "无效的会话标识";
inline constexpr std::string_view kInvalidClaudeEffort = "无效的 Claude effort 参数";
inline constexpr std::string_view kInvalidTerminalProjectPath = "项目路径包含控制字符或超过 4096 字节";
inline constexpr std::string_view kInvalidTerminalWorkingDirectory = "终端工作目录包含控制字符或超过 4096 字节";
inline constexpr std::string_view kInvalidStartupCommand = "启动命令包含控制字符或超过 65536 字节";
inline constexpr std::string_view kInvalidInitialPrompt = "初始提问包含空字符或超过 122880 字节";
inline constexpr std::string_view kInvalidTerminalAgentId = "无效的智能体标识";

inline constexpr std::size_t kMaxTerminalPathBytes = 4096;
inline constexpr std::size_t kMaxStartupCommandBytes = 65536;
// The prompt travels in one environment variable, and Linux takes at most 128 KiB per variable.
inline constexpr std::size_t kMaxInitialPromptBytes = 122880;
inline constexpr std::size_t kMaxTerminalAgentIdBytes = 128;

// The texts of a spawn that reach the child's environment, its working folder or the typed line,
// checked before anything happens: the session id is a valid session id (it is MIVORA_SESSION_ID);
// the project path and the working folder, the startup command (one typed line) and the agent id
// hold no control characters and keep their length bounds; the initial prompt (which may hold line
// breaks) holds no NUL and keeps its bound.
Unit check_spawn_texts(const PtySpawnRequest& request);

TerminalShell terminal_shell_for(std::string_view shell_type, const std::vector<std::string>& environment);

// One word as the shell reads it back unchanged: as it is when it holds only characters no shell
// treats specially, else in single quotes.
std::string quote_shell_word(std::string_view word, ShellSyntax syntax);

// True for the plain terminals' ids "powershell" and "cmd" (a shell, no agent).
bool is_plain_terminal(const std::optional<std::string>& agent_id);

// True when `text` is empty or white space only.
bool is_blank_text(std::string_view text);

// The text typed into the new shell: `startupCommand` unchanged, else the Claude command line (its
// session id must be a valid session id and its effort level letters only). With a non-blank
// initial prompt the Claude line takes the prompt from MIVORA_INITIAL_PROMPT, so that the prompt is
// one argument and never appears on the typed line.
Result<std::string> compose_startup_command(const PtySpawnRequest& request, ShellSyntax syntax);

// "Claude Code" without an agent id, the shell's name for the plain terminals "powershell" and
// "cmd", an agent's display name, else "智能体".
std::string terminal_display_name(const std::optional<std::string>& agent_id, const TerminalShell& shell);

// <data>/cli/mivora: the runtime command-line launcher that terminals find on their PATH.
std::filesystem::path terminal_cli_shim_path(const std::filesystem::path& runtime_data_dir);

// The child's environment: `base` with the terminal's variables set over it. The proxy variables
// are the resolved proxy's only (apply_proxy_environment): inherited ones are removed.
std::vector<std::string> terminal_environment(const PtySpawnRequest& request, const HookIngestConfig& hook_ingest,
                                              std::vector<std::string> base,
                                              const Result<std::filesystem::path>& runtime_data_dir);

}  // namespace mivora
