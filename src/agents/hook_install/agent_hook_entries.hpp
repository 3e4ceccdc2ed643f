#pragma once
// Mivora's entries in the hooks files that Claude Code, Codex and Qoder share: an object "hooks"
// whose members are event names, each an array of groups {"matcher", "hooks": [hook, ...]}. Each
// listed event gets exactly one group of ours, after the user's own groups; entries of the user and
// of other tools are never touched. An entry is ours when its command names our script, or the
// script that the former product ("bravelin") installed under its own name.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

// Seconds an agent gives one of our hook commands.
inline constexpr int kAgentHookTimeoutSeconds = 10;

// The hooks file as an object; a missing file reads as an empty object. Failures: "读取 {path}
// 失败: {cause}" (also for text that is not UTF-8), "{path} 不是有效 JSON: {cause}", "{path}
// 的根节点必须是对象". A link follows the rule of agent_config_files.hpp.
Result<json> read_agent_hook_file(const std::filesystem::path& path);

// `value` pretty-printed (two spaces, members sorted) with one final newline, written only when
// the file's bytes would change (write_text_if_changed). A value that cannot be serialised gives
// the serialiser's message and writes nothing.
Unit write_agent_hook_file(const std::filesystem::path& path, const json& value);

// The shell command with which an agent starts the shared hook script: node, the script's path as
// one word that sh reads back unchanged, and the agent's id.
std::string agent_hook_command(const std::filesystem::path& script, std::string_view agent_id);

// `name` as the former product spelt it: every "mivora" replaced by "bravelin".
std::string former_product_name(std::string_view name);

// True when `text` contains `name` or its former product's spelling.
bool contains_managed_name(std::string_view text, std::string_view name);

// True when the hook's "command" (text; anything else is not ours) names the shared hook script.
bool is_managed_agent_hook(const json& hook);

// False only for a group whose "hooks" is an empty array.
bool hook_group_has_hooks(const json& group);

// Removes our hooks from one event's array of groups, then every group left without hooks.
void remove_managed_agent_hooks(json& groups);

// In every group of `groups` whose "hooks" is a non-empty array, deletes the hooks that `drop`
// accepts (the others keep their order); then deletes every group whose "hooks" is an empty array,
// emptied now or before. What is not an array, and groups without a "hooks" array, stay.
void remove_hooks_from_groups(json& groups, const std::function<bool(const json&)>& drop);

// Removes our groups from each listed event that `root` has ("hooks" absent: nothing to do). An
// array left empty stays. Failures: "Hook 配置中的 hooks 必须是对象", "Hook 事件 {event} 必须是数组".
Unit remove_managed_hook_events(json& root, std::span<const std::string_view> events);

// Puts one group of ours ({"matcher", "hooks": [{"type": "command", "command", "timeout": 10}]})
// at the end of each listed event, after removing the ones there were. Failures: "Hook
// 配置根节点必须是对象", "Hook 配置中的 hooks 必须是对象", "Hook 事件 {event} 必须是数组"; only
// `root` in memory is changed, so a failure leaves the file to the caller untouched.
Unit install_agent_hook_entries(json& root, std::span<const std::string_view> events, std::string_view command,
                                std::string_view matcher);

}  // namespace mivora
