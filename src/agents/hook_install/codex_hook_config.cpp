/*
 * Reads and cleans Codex's config.toml for the installer. It strips marker blocks written earlier,
 * decides from the parsed TOML whether hooks are switched off, and hashes everything Codex asks
 * the user to trust into one configuration id.
 */
#include "agents/hook_install/codex_hook_config.hpp"


#include <toml++/toml.h>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"

namespace mivora {

namespace {

// Removes text only when both markers are found, and it searches for END starting at BEGIN, so an
// END that comes before BEGIN is ignored. Example, with BEGIN and END standing for the markers:
// "a\nBEGIN\nx\nEND\r\nb" becomes "a\nb".
std::string without_first_block(std::string text, std::string_view begin, std::string_view end) {
    const auto from = text.find(begin);
    if (from == std::string::npos) return text;
    const auto to = text.find(end, from);
    if (to == std::string::npos) return text;
    auto last = to + end.size();
    if (last < text.size() && text[last] == '\r') ++last;
    if (last < text.size() && text[last] == '\n') ++last;
    text.erase(from, last - from);
    return text;
}

}  // namespace

std::string remove_former_marker_blocks(std::string text) {
    text = without_first_block(std::move(text), kCodexMarkerBegin, kCodexMarkerEnd);
    return without_first_block(std::move(text), kFormerCodexMarkerBegin, kFormerCodexMarkerEnd);
}

Result<bool> codex_hooks_disabled(std::string_view config_toml) {
    toml::table document;
    try {
        document = toml::parse(config_toml);
    } catch (const toml::parse_error& error) {
        return fail(fmt::format("{} (line {}, column {})", error.description(), error.source().begin.line,
                                error.source().begin.column));
    }
    const toml::table* features = document["features"].as_table();
    if (!features) return false;
    // A present "hooks" key decides alone, even when it is not a boolean, in which case hooks
    // count as not disabled. "codex_hooks" is consulted only when "hooks" is absent.
    if (const toml::node* hooks = features->get("hooks")) {
        const auto* flag = hooks->as_boolean();
        return flag && !flag->get();
    }
    const toml::node* codex_hooks = features->get("codex_hooks");
    const auto* flag = codex_hooks ? codex_hooks->as_boolean() : nullptr;
    return flag && !flag->get();
}

Result<std::string> codex_configuration_id(const std::filesystem::path& codex_home, const json& hooks_root,
                                   std::string_view config_toml, std::string_view script_text) {
    const std::string home = display_path(codex_home);
    // Members are sorted before serialising, so the id does not depend on the order of members in
    // the file.
    const std::string root = to_json_text(sorted_json(hooks_root));
    return sha256_hex_of({home, root, config_toml, script_text});
}

}  // namespace mivora
