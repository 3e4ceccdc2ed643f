/*
 * Reads the repository's branch, status, change summary and diff through the git command line,
 * places them under fixed rules in a single prompt, and hands that prompt to the agent text run.
 * gather_commit_prompt_inputs makes the calls in order and picks the scope: staged changes when
 * the cached name list is non-blank, otherwise the working tree. build_commit_message_prompt cuts
 * each long field to a character limit and joins the lines. run_commit_message_agent chains the
 * two. Every git call goes through run_git_text, which turns both a failed spawn and a non-zero
 * exit into an error.
 */
#include "features/commit_message/commit_message.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "features/git/git_status.hpp"
#include "features/git/git_utils.hpp"

namespace mivora {
namespace {

// The byte length of the first `count` characters of valid UTF-8 `text` (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Each pass steps over one lead byte and the continuation bytes after it, so `seen` counts
    // characters: for "aéb" with count 2 the loop ends at byte 3, just past the two-byte é.
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[i]))) ++i;
    }
    return i;
}

}  // namespace

std::string truncate_for_prompt(std::string_view text, std::size_t limit) {
    // Trimming comes before counting, so the limit applies to the trimmed text and whitespace-only
    // input becomes an empty string.
    text = trim_unicode_space(text);
    const std::size_t cut = prefix_bytes(text, limit);
    // `cut` reaches the full size only when the text has at most `limit` characters; such text is
    // returned without the marker.
    if (cut >= text.size()) return std::string(text);
    // The marker comes after the kept characters, so the result can be longer than `limit` by the
    // marker's length.
    return std::string(text.substr(0, cut)) + "\n...[truncated]";
}

std::string build_commit_message_prompt(const CommitPromptInputs& in) {
    // Each empty string becomes a blank line between sections. Only four fields are cut: style
    // rules to 6000 characters, status and summary to 4000 each, and the diff to 12000; branch and
    // scope go in whole.
    const std::vector<std::string> lines = {
        "你是一个资深 Git 提交信息助手。请根据下面仓库的改动生成一条可以直接使用的提交信息。",
        "固定要求（优先级高于风格规则）：",
        "1. 只输出最终提交信息，不要解释，不要代码块，不要额外前后缀",
        "2. 不要编造变更概览中无法确认的功能、Issue 编号或测试结果",
        "3. 优先概括源码和配置改动，弱化或忽略构建产物、二进制、bundle 等派生产物",
        "4. 正文要点必须基于提供的文件路径和 diff，写明“哪里改了什么”。只有 diff 能直接证实时才说明用户行为、兼容性或性能影响；否则陈述可验证的实现事实",
        "5. 按独立改动主题组织正文，不要为了凑条目拆分同一项改动，也不要机械罗列每个文件",
        "6. 不要只写“优化”“调整”“重构”等空泛描述；不要声称测试已通过，除非输入明确提供了测试运行结果",
        "7. 输入的 diff 可能因长度限制而截断；只描述能从输入确认的改动，不要臆测",
        "",
        "当前选择的风格规则：",
        truncate_for_prompt(in.style_rules, 6000),
        "",
        "当前分支：",
        in.branch,
        "",
        "本次提交范围：",
        in.scope,
        "",
        "Git Status（仅限本次提交范围）：",
        truncate_for_prompt(in.status, 4000),
        "",
        "Change Summary：",
        truncate_for_prompt(in.summary, 4000),
        "",
        "Change Diff：",
        truncate_for_prompt(in.diff, 12000),
    };
    std::string prompt;
    // A newline goes between elements, with none at the end.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) prompt.push_back('\n');
        prompt += lines[i];
    }
    return prompt;
}

Result<std::string> run_git_text(std::string_view project_path, const std::vector<std::string>& args) {
    platform::SpawnOptions command = git::git_command_in(project_path, args);
    git::set_command_env(command, "GIT_OPTIONAL_LOCKS", "0");
    auto run = git::run_git(std::move(command));
    // A process that could not be started is reported here; a non-zero exit is reported next, with
    // the fallback text used when git's own failure text is absent.
    if (!run) return fail("执行 git 命令失败: " + run.error());
    if (!run->status.success()) return fail(git::git_failure_text(*run, "git 命令执行失败"));
    return std::move(run->out);
}

AgentTextResult<CommitPromptInputs> gather_commit_prompt_inputs(std::string_view project_path,
                                                                std::string_view profile_instructions) {
    CommitPromptInputs in;
    {
        // Opening the repository inside its own block ends the handle's lifetime before the git
        // commands run.
        auto repo = git::open_git_repository(project_path);
        if (!repo) return std::unexpected(invalid_input_error(repo.error()));
        auto branch = git::read_branch_info(repo->get());
        // When the branch cannot be read, the prompt shows "HEAD".
        in.branch = branch ? branch->branch_name : "HEAD";
    }
    // Every git failure reaches the caller as an invalid-input error.
    auto git = [&](std::vector<std::string> args) -> AgentTextResult<std::string> {
        auto out = run_git_text(project_path, args);
        if (!out) return std::unexpected(invalid_input_error(out.error()));
        return *out;
    };
    auto names = git({"diff", "--cached", "--name-only", "--no-ext-diff", "--no-color"});
    if (!names) return std::unexpected(names.error());
    // An index with staged files gives a non-empty name list; whitespace alone counts as nothing
    // staged.
    const bool staged = !trim_unicode_space(*names).empty();
    // Staged: name and status of the index entries. Unstaged: short status, which also lists
    // untracked files; `-c color.status=never` keeps escape codes out.
    auto status = staged ? git({"diff", "--cached", "--name-status", "--no-ext-diff", "--no-color"})
                         : git({"-c", "color.status=never", "status", "--short"});
    if (!status) return std::unexpected(status.error());
    auto summary = git({"diff", "--cached", "--no-ext-diff", "--no-color", "--stat=160,120", "--summary"});
    if (!summary) return std::unexpected(summary.error());
    auto diff = git({"diff", "--cached", "--no-ext-diff", "--no-color", "--unified=3"});
    if (!diff) return std::unexpected(diff.error());
    // `git diff` without `--cached` compares the working tree with the index. The cached results
    // above are replaced, and untracked files show up only in the status.
    if (!staged) {
        summary = git({"diff", "--no-ext-diff", "--no-color", "--stat=160,120", "--summary"});
        if (!summary) return std::unexpected(summary.error());
        diff = git({"diff", "--no-ext-diff", "--no-color", "--unified=3"});
        if (!diff) return std::unexpected(diff.error());
    }
    // The working tree is checked only after all git calls, so a git error is reported before "no
    // changes" and before empty rules.
    if (trim_unicode_space(*status).empty()) return std::unexpected(invalid_input_error("当前没有可用于生成提交信息的 Git 变更"));
    if (trim_unicode_space(profile_instructions).empty())
        return std::unexpected(invalid_input_error("提交信息风格的生成规则不能为空"));
    in.style_rules = std::string(profile_instructions);
    in.scope = std::string(staged ? kScopeStaged : kScopeAll);
    in.status = std::move(*status);
    in.summary = std::move(*summary);
    in.diff = std::move(*diff);
    return in;
}

AgentTextResult<std::string> run_commit_message_agent(std::string_view project_path, std::string_view agent_id,
                                                      std::string_view profile_instructions,
                                                      const ResolvedNetworkProxy& proxy, const AgentTextRunHooks& hooks) {
    auto inputs = gather_commit_prompt_inputs(project_path, profile_instructions);
    // Gathering errors pass through unchanged, and no agent is started.
    if (!inputs) return std::unexpected(inputs.error());
    return run_agent_text(agent_id, build_commit_message_prompt(*inputs), project_path, proxy, hooks);
}

}  // namespace mivora
