#pragma once
// The hook records that every hook view shares, and the walk that turns a hooks file in the layout
// of Claude Code, Codex and Qoder ({"hooks": {event: [ {matcher, hooks: [hook…]} ]}}) into them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

// One hook command of an agent's configuration.
struct HookInfo {
    std::string agent;
    std::string id;
    std::string name;
    bool enabled = true;
    std::string scope;  // "user" or "workspace"
    std::string event;
    std::string matcher;
    std::string command;
    std::string command_preview;
    std::optional<std::int64_t> timeout;
    std::string config_path;
    std::optional<std::int64_t> updated_at;
    // What the detail view shows; not part of the record sent with a list.
    json raw_config;
};

struct HookCatalog {
    std::vector<HookInfo> hooks;
    std::optional<std::string> workspace_config_path;
    std::string user_config_path;
};

struct HookDetail {
    HookInfo hook;
    std::string raw_config;
};

template <>
struct JsonRecord<HookInfo> {
    static constexpr std::string_view name = "HookInfo";
    static constexpr auto fields = std::make_tuple(
        field("agent", &HookInfo::agent), field("id", &HookInfo::id), field("name", &HookInfo::name),
        field("enabled", &HookInfo::enabled), field("scope", &HookInfo::scope), field("event", &HookInfo::event),
        field("matcher", &HookInfo::matcher), field("command", &HookInfo::command),
        field("commandPreview", &HookInfo::command_preview), field("timeout", &HookInfo::timeout),
        field("configPath", &HookInfo::config_path), field("updatedAt", &HookInfo::updated_at));
};

template <>
struct JsonRecord<HookCatalog> {
    static constexpr std::string_view name = "HookCatalog";
    static constexpr auto fields = std::make_tuple(field("hooks", &HookCatalog::hooks),
                                                   field("workspaceConfigPath", &HookCatalog::workspace_config_path),
                                                   field("userConfigPath", &HookCatalog::user_config_path));
};

template <>
struct JsonRecord<HookDetail> {
    static constexpr std::string_view name = "HookDetail";
    static constexpr auto fields =
        std::make_tuple(field("hook", &HookDetail::hook), field("rawConfig", &HookDetail::raw_config));
};

// The text with its ASCII letters lower-cased: how ids and the default-set test compare event
// names, and how hook lists are sorted by name.
std::string lower_case_ascii(std::string_view text);

// scope:event-lower-cased:matcher-trimmed:command-trimmed.
std::string format_hook_id(std::string_view scope, std::string_view event, std::string_view matcher,
                           std::string_view command);
// "Stop Hook", "PreToolUse Hook · Bash", "PreToolUse Hook #2", ….
std::string hook_display_name(std::string_view event, std::string_view matcher, std::size_t ordinal);
// The command with its white space runs reduced to one blank, cut to 92 characters plus "...".
std::string hook_command_preview(std::string_view command);
// The file's modification time in whole milliseconds since 1970; none when unreadable or earlier.
std::optional<std::int64_t> file_modified_ms(const std::filesystem::path& path);
// A hook's "timeout" when it is a non-negative integer.
std::optional<std::int64_t> hook_timeout(const json& hook);

// Stable sort by the lower-cased name's bytes.
void sort_hook_infos(std::vector<HookInfo>& hooks);

// Every hook with a non-empty command in `root` (events in ascending name order), in walk order.
// Never fails: parts of the file that are not in the layout are passed over.
std::vector<HookInfo> collect_hook_details(std::string_view agent, std::string_view scope,
                                           const std::filesystem::path& file, const json& root);

// The detail of the first hook in `hooks` whose id is `id`: its raw configuration as text (a text
// value as it is, anything else pretty-printed). Failures: "序列化 Hook 详情失败: {}", "未找到 Hook 详情".
Result<HookDetail> find_hook_detail(const std::vector<HookInfo>& hooks, std::string_view id);

}  // namespace mivora
