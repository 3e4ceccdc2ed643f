/*
 * Reads and edits the effort level and theme in Claude's settings files. Reads walk the local and
 * workspace files (only with a project) and then the user file, and the first file naming a value
 * wins. For the effort level, the process environment outranks every file. Writes go to the local
 * file with a project, else to the user file, only when the existing root is an object, and then
 * re-read the effective value through the same lookup.
 */
#include <array>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/utf8_text.hpp"
#include "features/claude_config/claude_settings_files.hpp"

namespace mivora {
namespace fs = std::filesystem;

namespace {

// Accepted levels in lower case; set_claude_effort_setting refuses the last two.
constexpr std::array kEffortLevels{"auto", "low", "medium", "high", "xhigh", "max", "ultracode"};
// Used only to check writes; reads accept any string theme.
constexpr std::array kThemes{"dark", "light", "light-daltonized", "dark-daltonized"};

// A missing key, a non-string value or a non-object input all give none, so a wrongly typed entry
// is skipped instead of failing.
std::optional<std::string> string_at(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The settings files searched in order, with their labels: local and workspace with a project,
// then user.
Result<std::vector<std::pair<fs::path, std::string_view>>> settings_in_order(const OptionalProjectPath& project) {
    std::vector<std::pair<fs::path, std::string_view>> files;
    if (project) {
        files.emplace_back(claude_local_settings_path(*project), "local");
        files.emplace_back(claude_workspace_settings_path(*project), "workspace");
    }
    auto user = claude_settings_user_path();
    // Finding the user path is the only step that can fail here, and its failure fails the whole
    // lookup.
    if (!user) return fail(user.error());
    files.emplace_back(*user, "user");
    return files;
}

Result<fs::path> write_target(const OptionalProjectPath& project) {
    if (project) return claude_local_settings_path(*project);
    return claude_settings_user_path();
}

// The target's document for an edit; a root that is not an object is refused rather than replaced,
// so that nothing the file held is lost.
Result<json> read_for_edit(const fs::path& path) {
    auto document = read_json_config_file(path);
    if (!document) return fail(document.error());
    if (!document->is_object())
        return fail_with("Claude 设置文件的根不是 JSON 对象，未写入: ", display_path(path));
    return document;
}

}  // namespace

std::optional<std::string> parse_effort_level(std::string_view text) {
    // Only ASCII A–Z is lowered: "  High " becomes "high" and matches.
    std::string lowered(trim_unicode_space(text));
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* level : kEffortLevels)
        if (lowered == level) return lowered;
    return std::nullopt;
}

// A file with no usable level gives an empty optional, so the caller moves on to the next file;
// only a failed read is an error.
Result<std::optional<ClaudeEffortInfo>> read_effort_setting(const fs::path& path, std::string_view label) {
    auto document = read_json_config_file(path);
    if (!document) return fail(document.error());
    auto make = [&](std::string level, std::string_view kind) {
        return std::optional<ClaudeEffortInfo>(
            ClaudeEffortInfo{level, level, fmt::format("{}-{}", label, kind), display_path(path)});
    };
    if (document->is_object()) {
        auto env = document->find("env");
        // An env value that does not parse falls through to effortLevel in the same file.
        if (env != document->end())
            if (auto text = string_at(*env, "CLAUDE_CODE_EFFORT_LEVEL"))
                if (auto level = parse_effort_level(*text)) return make(*level, "env");
        if (auto text = string_at(*document, "effortLevel"))
            if (auto level = parse_effort_level(*text)) return make(*level, "settings");
    }
    return std::optional<ClaudeEffortInfo>();
}

Result<ClaudeEffortInfo> get_claude_effort_info(const OptionalProjectPath& project,
                                                const std::optional<std::string>& process_level) {
    // A process value that does not parse is ignored, and the files are searched.
    if (process_level)
        if (auto level = parse_effort_level(*process_level))
            return ClaudeEffortInfo{*level, *level, "process-env", std::nullopt};
    auto files = settings_in_order(project);
    if (!files) return fail(files.error());
    for (const auto& [path, label] : *files) {
        auto found = read_effort_setting(path, label);
        if (!found) return fail(found.error());
        if (*found) return **found;
    }
    // When no file sets a level, the effective level is "auto", there is no configured level, and
    // the source is "default".
    return ClaudeEffortInfo{"auto", std::nullopt, "default", std::nullopt};
}

Result<ClaudeEffortInfo> set_claude_effort_setting(std::string_view level_text, const OptionalProjectPath& project,
                                                   const std::optional<std::string>& process_level) {
    auto level = parse_effort_level(level_text);
    if (!level) return fail("无效的 effort 等级");
    // These two levels parse as valid but are never written to a settings file.
    if (*level == "max" || *level == "ultracode")
        return fail(fmt::format("{} 仅适用于当前会话，不能写入默认配置", *level));
    auto target = write_target(project);
    if (!target) return fail(target.error());
    auto document = read_for_edit(*target);
    if (!document) return fail(document.error());
    (*document)["effortLevel"] = *level;
    auto env = document->find("env");
    if (env != document->end() && env->is_object()) {
        env->erase("CLAUDE_CODE_EFFORT_LEVEL");
        if (env->empty()) document->erase("env");
    }
    if (auto written = write_claude_settings_file(*target, *document); !written) return fail(written.error());
    // Re-read through the full lookup, so the process level can still outrank what was just
    // written.
    return get_claude_effort_info(project, process_level);
}

Result<ClaudeThemeInfo> get_claude_theme(const OptionalProjectPath& project) {
    auto files = settings_in_order(project);
    if (!files) return fail(files.error());
    for (const auto& [path, label] : *files) {
        auto document = read_json_config_file(path);
        if (!document) return fail(document.error());
        // Any string theme is returned as it is, even one outside kThemes.
        if (auto theme = string_at(*document, "theme")) return ClaudeThemeInfo{*theme, *theme, display_path(path)};
    }
    // When no file sets a theme, the answer is "dark" with no configured theme, pointing at the
    // last file searched, which is always the user file.
    return ClaudeThemeInfo{"dark", std::nullopt, display_path(files->back().first)};
}

Result<ClaudeThemeInfo> set_claude_theme(std::string_view theme, const OptionalProjectPath& project) {
    if (std::find(kThemes.begin(), kThemes.end(), theme) == kThemes.end()) {
        std::string values = "[";
        // Builds ["dark", "light", "light-daltonized", "dark-daltonized"] for the error message.
        for (std::size_t i = 0; i < kThemes.size(); ++i) values += fmt::format("{}\"{}\"", i ? ", " : "", kThemes[i]);
        values += "]";
        return fail(fmt::format("无效的主题: {}，可选值: {}", theme, values));
    }
    auto target = write_target(project);
    if (!target) return fail(target.error());
    auto document = read_for_edit(*target);
    if (!document) return fail(document.error());
    (*document)["theme"] = std::string(theme);
    if (auto written = write_claude_settings_file(*target, *document); !written) return fail(written.error());
    return get_claude_theme(project);
}

}  // namespace mivora
