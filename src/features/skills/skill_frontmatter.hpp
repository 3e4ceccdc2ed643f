#pragma once
// The YAML front matter of a "SKILL.md": the block between a first line "---" and the next line
// "---". One reader for the catalog, the editor's validation and the skill marketplace.
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace mivora {

// The front matter of `text`, or none. One leading U+FEFF is dropped; lines are compared without
// their trailing carriage returns and line feeds (nothing else is trimmed); the first line must be
// "---" and a later line "---" must close the block. The text after the closing line is not
// returned; the front matter keeps its own line ends.
std::optional<std::string> split_frontmatter(std::string_view text);

// The front matter parsed as YAML; none when it does not parse. Never throws.
std::optional<YAML::Node> parse_frontmatter_yaml(std::string_view frontmatter);

// The value of `key` when `node` is a mapping and that value is a YAML string (a quoted or block
// scalar, or a plain one that does not read as null, a boolean or a number); else the empty text.
std::string frontmatter_string(const YAML::Node& node, std::string_view key);

struct SkillFrontmatter {
    std::string name;
    std::string description;
};

// `name` and `description` of a "SKILL.md" text, untrimmed; both empty without front matter or
// when it is not valid YAML. Never fails.
SkillFrontmatter parse_skill_md_frontmatter(std::string_view text);

}  // namespace mivora
