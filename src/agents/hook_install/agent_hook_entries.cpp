/*
 * Edits the JSON hooks files of agents that share the "hooks" → event → groups layout, adding and
 * removing the groups whose command runs the shared hook script. Reading and writing go through
 * the config-file helpers. install_agent_hook_entries and remove_managed_hook_events change only
 * the json in memory, so a caller reads, edits and then writes. Ownership of an entry is decided
 * by is_managed_agent_hook, which searches the command for the script name or its former-product
 * spelling. remove_hooks_from_groups is the general filter that both removal paths build on.
 */
#include "agents/hook_install/agent_hook_entries.hpp"

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "agents/hook_scripts/hook_scripts.hpp"
#include "core/shell_words.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Scans left to right and resumes after each replaced match, so matches never overlap and text
// inserted from `to` is never rescanned. Example: "aaa" with "aa"→"b" gives "ba".
std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size())
        out.append(text.substr(at, hit - at)).append(to);
    out.append(text.substr(at));
    return out;
}

Unit require_hooks_object(const json& hooks) {
    if (!hooks.is_object()) return fail("Hook 配置中的 hooks 必须是对象");
    return {};
}

Unit require_event_array(const json& groups, std::string_view event) {
    if (!groups.is_array()) return fail(fmt::format("Hook 事件 {} 必须是数组", event));
    return {};
}

}  // namespace

Result<json> read_agent_hook_file(const fs::path& path) {
    auto value = read_config_json(path);
    // The parsing flag separates a file that was read but is not JSON from one that could not be
    // read. The read-failure message covers everything else.
    if (!value && value.error().parsing) return fail(fmt::format("{} 不是有效 JSON: {}", path.string(), value.error().cause));
    if (!value) return fail(fmt::format("读取 {} 失败: {}", path.string(), value.error().cause));
    if (!value->is_object()) return fail(fmt::format("{} 的根节点必须是对象", path.string()));
    return std::move(*value);
}

Unit write_agent_hook_file(const fs::path& path, const json& value) {
    auto text = pretty_config_json(value);
    if (!text) return fail(std::move(text.error()));
    // The newline is part of the compared bytes, so a file that already holds exactly this text is
    // left unwritten.
    text->push_back('\n');
    return write_text_if_changed(path, *text);
}

std::string agent_hook_command(const fs::path& script, std::string_view agent_id) {
    // The agents run the command through sh -c, so the path is quoted for sh: inside double quotes
    // a '$', '`' or '\' of the path would otherwise be read as shell syntax.
    return fmt::format("node {} {}", posix_double_quoted(script.string()), agent_id);
}

std::string former_product_name(std::string_view name) { return replaced_all(name, "mivora", "bravelin"); }

bool contains_managed_name(std::string_view text, std::string_view name) {
    return text.find(name) != std::string_view::npos || text.find(former_product_name(name)) != std::string_view::npos;
}

bool is_managed_agent_hook(const json& hook) {
    if (!hook.is_object()) return false;
    auto command = hook.find("command");
    if (command == hook.end() || !command->is_string()) return false;
    // Backslashes become slashes so the name is found in the command whichever separator its path
    // uses.
    const std::string text = replaced_all(command->get_ref<const std::string&>(), "\\", "/");
    return contains_managed_name(text, kAgentHookScriptName);
}

bool hook_group_has_hooks(const json& group) {
    // A non-object group, or a group without a "hooks" array, counts as having hooks so that
    // removal keeps it.
    if (!group.is_object()) return true;
    auto hooks = group.find("hooks");
    return hooks == group.end() || !hooks->is_array() || !hooks->empty();
}

void remove_managed_agent_hooks(json& groups) { remove_hooks_from_groups(groups, is_managed_agent_hook); }

void remove_hooks_from_groups(json& groups, const std::function<bool(const json&)>& drop) {
    if (!groups.is_array()) return;
    for (auto& group : groups) {
        if (!group.is_object()) continue;
        auto hooks = group.find("hooks");
        if (hooks == group.end() || !hooks->is_array() || hooks->empty()) continue;
        // Hooks are moved into a fresh array, keeping their order, and the group's array is
        // replaced right after, so no moved-from element remains.
        json kept = json::array();
        for (auto& hook : *hooks)
            if (!drop(hook)) kept.push_back(std::move(hook));
        *hooks = std::move(kept);
    }
    // The second pass also drops groups that were empty before this call, not only those emptied
    // just now.
    json kept = json::array();
    for (auto& group : groups)
        if (hook_group_has_hooks(group)) kept.push_back(std::move(group));
    groups = std::move(kept);
}

Unit remove_managed_hook_events(json& root, std::span<const std::string_view> events) {
    if (!root.is_object()) return {};
    auto hooks = root.find("hooks");
    if (hooks == root.end()) return {};
    // An absent "hooks" means nothing to remove, but a "hooks" of the wrong type is reported
    // rather than skipped or overwritten.
    if (auto checked = require_hooks_object(*hooks); !checked) return checked;
    for (const auto event : events) {
        auto groups = hooks->find(std::string(event));
        if (groups == hooks->end()) continue;
        if (auto checked = require_event_array(*groups, event); !checked) return checked;
        remove_managed_agent_hooks(*groups);
    }
    return {};
}

Unit install_agent_hook_entries(json& root, std::span<const std::string_view> events, std::string_view command,
                                std::string_view matcher) {
    if (!root.is_object()) return fail("Hook 配置根节点必须是对象");
    auto member = root.find("hooks");
    // A missing "hooks" is created as an empty object, while an existing non-object one is
    // reported, never replaced.
    if (member == root.end()) member = root.emplace("hooks", json::object()).first;
    json& hooks = *member;
    if (auto checked = require_hooks_object(hooks); !checked) return checked;
    for (const auto event : events) {
        auto groups = hooks.find(std::string(event));
        // A missing event gets an empty array. Our old group is removed before the new one is
        // appended, so repeated installs leave exactly one group of ours, at the end.
        if (groups == hooks.end()) groups = hooks.emplace(std::string(event), json::array()).first;
        if (auto checked = require_event_array(*groups, event); !checked) return checked;
        remove_managed_agent_hooks(*groups);
        groups->push_back(json{{"matcher", matcher},
                               {"hooks", json::array({json{{"type", "command"},
                                                           {"command", command},
                                                           {"timeout", kAgentHookTimeoutSeconds}}})}});
    }
    return {};
}

}  // namespace mivora
