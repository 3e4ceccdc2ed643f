#pragma once
// A commit message written by one of the agents for the next commit: the branch, the changed
// files, a change summary and the diff, read with the git command line, under fixed rules that come
// before the user's style rules, through the agent text run. Only the staged changes when anything
// is staged, otherwise every unstaged and untracked change. Nothing is committed here.
//
// The git commands only read: they run with GIT_OPTIONAL_LOCKS=0 (no index refresh that could
// collide with a commit) and without colour, so no escape codes reach the prompt.
//
// Threads: blocking; runs on the blocking pool without a repository lock.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "features/commit_message/agent_text_run.hpp"

namespace mivora {

inline constexpr std::string_view kScopeStaged = "仅已暂存更改";
inline constexpr std::string_view kScopeAll = "全部未暂存及未跟踪更改";

// The text trimmed; beyond `limit` characters its first `limit` ones and "\n...[truncated]".
std::string truncate_for_prompt(std::string_view text, std::size_t limit);

struct CommitPromptInputs {
    std::string style_rules;
    std::string branch;
    std::string scope;
    std::string status;
    std::string summary;
    std::string diff;
};

// The fixed prompt with the inputs, each truncated to its limit.
std::string build_commit_message_prompt(const CommitPromptInputs& inputs);

// git with `args` in the project, standard output (lossy UTF-8, untrimmed).
Result<std::string> run_git_text(std::string_view project_path, const std::vector<std::string>& args);

// The inputs read from the repository; invalidInput for every failure, no changes, or empty rules.
AgentTextResult<CommitPromptInputs> gather_commit_prompt_inputs(std::string_view project_path,
                                                                std::string_view profile_instructions);

AgentTextResult<std::string> run_commit_message_agent(std::string_view project_path, std::string_view agent_id,
                                                      std::string_view profile_instructions,
                                                      const ResolvedNetworkProxy& proxy,
                                                      const AgentTextRunHooks& hooks = {});

}  // namespace mivora
