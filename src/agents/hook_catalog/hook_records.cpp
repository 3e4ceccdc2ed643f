/*
 * Turns a settings JSON object into HookInfo records and supplies the text rules they share.
 * collect_hook_details walks events in byte order of their names, then groups, then actions. For
 * each action with a non-blank command, it builds the id, display name, one-line preview, timeout,
 * file path and modification time. The id rule in format_hook_id is also used for lookup and
 * deletion elsewhere, so listings and edits agree on which hook an id means. sort_hook_infos
 * orders records by lower-cased name, and find_hook_detail returns the first record with an id,
 * along with its raw JSON as text.
 */
#include "agents/hook_catalog/hook_records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/utf8_text.hpp"

namespace mivora {

namespace {

// The byte length of the Unicode white-space character that starts `text`, or 0. Trimming is the
// shared rule; a lone character is white space exactly when trimming removes all of it.
std::size_t leading_space_length(std::string_view text) {
    // The length comes from the lead byte alone: below 0x80 is 1, below 0xE0 is 2, below 0xF0 is
    // 3, otherwise 4. A sequence cut short by the end of the text gives 0, so its bytes are copied
    // as non-space.
    if (text.empty()) return 0;
    const auto lead = static_cast<unsigned char>(text.front());
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > text.size()) return 0;
    // Example: " " trims to empty, so it returns 1; "a" returns 0.
    return trim_unicode_space(text.substr(0, length)).empty() ? length : 0;
}

std::size_t utf8_length(std::string_view text) {
    // Counts bytes that are not continuation bytes, so "é" (two bytes) counts as 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !is_utf8_continuation(static_cast<unsigned char>(c)); }));
}

// Where the character after the first `count` characters of `text` begins.
std::size_t utf8_offset(std::string_view text, std::size_t count) {
    // Example: for "aéb" and a count of 2, 'a' is at 0 and 'é' covers 1–2, so the result is 3. A
    // count beyond the last character gives text.size().
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (seen == count) return i;
        ++seen;
    }
    return text.size();
}

// The view points into `object`'s string, so it is only valid while `object` lives; callers copy
// it into a std::string.
std::string_view text_member(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

const json* array_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return nullptr;
    return &*it;
}

// A command longer than this is cut to 92 characters and "..." is added, giving at most 95.
constexpr std::size_t kPreviewCharacters = 92;

}  // namespace

std::string lower_case_ascii(std::string_view text) {
    std::string out(text);
    // Only A–Z change. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they pass
    // through unchanged.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string format_hook_id(std::string_view scope, std::string_view event, std::string_view matcher,
                           std::string_view command) {
    // Example: scope "user", event "PreToolUse", matcher " * " and command "node x" give
    // "user:pretooluse:*:node x". The scope is kept as given, the event is lower-cased, and the
    // matcher and command are trimmed.
    std::string id(scope);
    id += ':';
    id += lower_case_ascii(event);
    id += ':';
    id += trim_unicode_space(matcher);
    id += ':';
    id += trim_unicode_space(command);
    return id;
}

std::string hook_display_name(std::string_view event, std::string_view matcher, std::size_t ordinal) {
    const std::string lower = lower_case_ascii(event);
    std::string name;
    // Any casing of these three events gets one fixed spelling. Other events keep the spelling
    // they have in the file.
    if (lower == "stop") name = "Stop Hook";
    else if (lower == "permissionrequest") name = "PermissionRequest Hook";
    else if (lower == "pretooluse") name = "PreToolUse Hook";
    else name = std::string(event) + " Hook";
    // A non-blank matcher is appended untrimmed. Without one, an ordinal of 2 or more adds a
    // number, as in "Stop Hook #2". Ordinal 1 adds nothing.
    if (!trim_unicode_space(matcher).empty()) {
        name += " \xC2\xB7 ";  // a middle dot between blanks
        name += matcher;
    } else if (ordinal >= 2) {
        name += " #";
        name += std::to_string(ordinal);
    }
    return name;
}

std::string hook_command_preview(std::string_view command) {
    std::string joined;
    joined.reserve(command.size());
    std::size_t i = 0;
    bool pending_blank = false;
    // Each run of white space becomes one blank. pending_blank is set only after some text and is
    // written only before the next character, so leading and trailing runs vanish. Example: "  a
    // b  " becomes "a b".
    while (i < command.size()) {
        if (const auto space = leading_space_length(command.substr(i)); space > 0) {
            pending_blank = !joined.empty();
            i += space;
            continue;
        }
        if (pending_blank) joined += ' ';
        pending_blank = false;
        // Multi-byte characters are copied one byte per pass. The space check above returns 0 on
        // their later bytes, because those bytes are continuation bytes.
        joined += command[i++];
    }
    if (utf8_length(joined) <= kPreviewCharacters) return joined;
    // The cut is at a character boundary, so no UTF-8 sequence is split.
    joined.resize(utf8_offset(joined, kPreviewCharacters));
    joined += "...";
    return joined;
}

std::optional<std::int64_t> file_modified_ms(const std::filesystem::path& path) {
    struct stat st{};
    // stat follows symlinks, so the target's time is used. A file that cannot be stat'ed gives no
    // time.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // Example: 1 second and 999,999,999 nanoseconds give 1999 milliseconds.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::optional<std::int64_t> hook_timeout(const json& hook) {
    if (!hook.is_object()) return std::nullopt;
    auto it = hook.find("timeout");
    if (it == hook.end()) return std::nullopt;
    // Unsigned values are checked first, so a value above INT64_MAX gives nullopt instead of
    // wrapping. Negative integers, floats, strings and null also give nullopt.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return std::nullopt;
}

void sort_hook_infos(std::vector<HookInfo>& hooks) {
    std::vector<std::pair<std::string, HookInfo>> keyed;
    keyed.reserve(hooks.size());
    // The lower-cased key is computed once per hook instead of in every comparison.
    for (auto& hook : hooks) keyed.emplace_back(lower_case_ascii(hook.name), std::move(hook));
    // Stable sort, so hooks with equal lower-cased names keep the walk order they came in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < hooks.size(); ++i) hooks[i] = std::move(keyed[i].second);
}

std::vector<HookInfo> collect_hook_details(std::string_view agent, std::string_view scope,
                                           const std::filesystem::path& file, const json& root) {
    std::vector<HookInfo> found;
    if (!root.is_object()) return found;
    auto hooks_it = root.find("hooks");
    if (hooks_it == root.end() || !hooks_it->is_object()) return found;

    // Read once per file, so every record from this file shares the same path and time.
    const auto updated_at = file_modified_ms(file);
    const std::string config_path = display_path(file);

    // Events in ascending byte order of their names, whatever order the object holds them in.
    std::vector<std::pair<std::string, const json*>> events;
    for (auto it = hooks_it->begin(); it != hooks_it->end(); ++it) events.emplace_back(it.key(), &*it);
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& [event, groups] : events) {
        if (!groups->is_array()) continue;
        for (std::size_t g = 0; g < groups->size(); ++g) {
            const json& group = (*groups)[g];
            // A missing or non-string matcher becomes empty, which makes the id segment empty and
            // drops the suffix from the display name.
            const std::string matcher(text_member(group, "matcher"));
            const json* actions = array_member(group, "hooks");
            if (!actions) continue;
            for (std::size_t p = 0; p < actions->size(); ++p) {
                const json& action = (*actions)[p];
                const std::string command(trim_unicode_space(text_member(action, "command")));
                // Blank commands and non-object actions produce no record and consume no ordinal
                // of their own, since the ordinal comes from the indexes.
                if (command.empty()) continue;
                HookInfo info;
                info.agent = agent;
                info.id = format_hook_id(scope, event, matcher, command);
                // The ordinal is group index plus action index plus one, so the first action of
                // the first group is 1. Both the second action of group 0 and the first action of
                // group 1 get 2.
                info.name = hook_display_name(event, matcher, g + 1 + p);
                // Every record from this walk is marked enabled.
                info.enabled = true;
                info.scope = scope;
                info.event = event;
                info.matcher = matcher;
                info.command_preview = hook_command_preview(command);
                info.command = command;
                info.timeout = hook_timeout(action);
                info.config_path = config_path;
                info.updated_at = updated_at;
                // The stored action is the whole original object, including members such as "type"
                // and "timeout".
                info.raw_config = json{{"event", event}, {"matcher", matcher}, {"action", action}};
                found.push_back(std::move(info));
            }
        }
    }
    return found;
}

Result<HookDetail> find_hook_detail(const std::vector<HookInfo>& hooks, std::string_view id) {
    auto it = std::find_if(hooks.begin(), hooks.end(), [&](const HookInfo& hook) { return hook.id == id; });
    if (it == hooks.end()) return fail("未找到 Hook 详情");
    // A string raw_config is shown as-is; any other value is pretty-printed by pretty_config_json,
    // and a serialization failure is reported with its cause.
    if (it->raw_config.is_string()) return HookDetail{*it, it->raw_config.get<std::string>()};
    auto text = pretty_config_json(it->raw_config);
    if (!text) return fail_with("序列化 Hook 详情失败: ", text.error());
    return HookDetail{*it, std::move(*text)};
}

}  // namespace mivora
