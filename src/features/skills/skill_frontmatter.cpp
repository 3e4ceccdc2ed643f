/*
 * Reads the YAML front matter of a skill's SKILL.md text. split_frontmatter cuts out the block
 * between the opening and closing "---" lines, parse_frontmatter_yaml turns it into a yaml-cpp
 * node and catches parse exceptions, and frontmatter_string takes one key only when YAML would
 * type its value as a string. parse_skill_md_frontmatter chains the three and turns every failure
 * into an empty name and description.
 */
#include "features/skills/skill_frontmatter.hpp"

#include <regex>

namespace mivora {

namespace {

// Strips every trailing CR and LF, so "---\r\n" and "---\n" both compare equal to "---"; spaces
// and tabs stay, so "--- " never matches.
std::string_view line_without_breaks(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// A plain scalar that the YAML 1.2 core schema reads as null, a boolean or a number.
bool plain_scalar_is_not_a_string(const std::string& value) {
    static const std::regex pattern(
        R"re(^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))$)re");
    // An empty plain value is null in YAML, so "name:" with nothing after it gives empty text.
    return value.empty() || std::regex_match(value, pattern);
}

}  // namespace

std::optional<std::string> split_frontmatter(std::string_view text) {
    // Only one leading byte order mark is dropped.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto next_line = [&](std::size_t start) {
        const std::size_t lf = text.find('\n', start);
        // A last line without a line feed ends at the end of the text.
        return lf == std::string_view::npos ? text.size() : lf + 1;
    };
    std::size_t end = next_line(0);
    if (line_without_breaks(text.substr(0, end)) != "---") return std::nullopt;
    const std::size_t body = end;
    // Scanning starts after the opening line: "---\nname: x\n---\nbody" gives "name: x\n", and
    // text with no closing line gives none.
    for (std::size_t start = body; start < text.size(); start = end) {
        end = next_line(start);
        if (line_without_breaks(text.substr(start, end - start)) == "---")
            return std::string(text.substr(body, start - body));
    }
    return std::nullopt;
}

std::optional<YAML::Node> parse_frontmatter_yaml(std::string_view frontmatter) {
    try {
        return YAML::Load(std::string(frontmatter));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string frontmatter_string(const YAML::Node& node, std::string_view key) {
    try {
        if (!node.IsMap()) return {};
        const YAML::Node value = node[std::string(key)];
        if (!value || !value.IsScalar()) return {};
        const std::string& scalar = value.Scalar();
        const std::string& tag = value.Tag();
        // Tag "?" marks a plain scalar, so `name: true` is dropped while the quoted `name: "true"`
        // (tag "!") is kept.
        if (tag == "?" && plain_scalar_is_not_a_string(scalar)) return {};
        // Any other explicit tag, such as !!int, gives empty text.
        if (tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:str" && tag != "!!str") return {};
        return scalar;
    } catch (const std::exception&) {
        return {};
    }
}

SkillFrontmatter parse_skill_md_frontmatter(std::string_view text) {
    auto frontmatter = split_frontmatter(text);
    if (!frontmatter) return {};
    auto node = parse_frontmatter_yaml(*frontmatter);
    if (!node) return {};
    return {frontmatter_string(*node, "name"), frontmatter_string(*node, "description")};
}

}  // namespace mivora
