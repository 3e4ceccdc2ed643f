#pragma once
// What Codex's config.toml says about Mivora's hooks: blocks that earlier versions wrote into it
// (now only removed), whether Codex's hooks are switched off, and the fingerprint of everything
// that Codex asks the user to review and trust.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

// The block lines that earlier versions (and, with "BRAVELIN", the former product) wrote.
inline constexpr std::string_view kCodexMarkerBegin = "# BEGIN MIVORA AGENT STATUS HOOKS";
inline constexpr std::string_view kCodexMarkerEnd = "# END MIVORA AGENT STATUS HOOKS";
inline constexpr std::string_view kFormerCodexMarkerBegin = "# BEGIN BRAVELIN AGENT STATUS HOOKS";
inline constexpr std::string_view kFormerCodexMarkerEnd = "# END BRAVELIN AGENT STATUS HOOKS";

// `text` without the first BEGIN … END block of our markers and then of the former product's,
// each with one CR and one LF that follow it. A BEGIN without a later END is left alone.
std::string remove_former_marker_blocks(std::string text);

// Whether config.toml switches Codex's hooks off: [features] hooks = false, or, when "hooks" is
// absent, codex_hooks = false. Text that is not TOML gives the parser's message.
Result<bool> codex_hooks_disabled(std::string_view config_toml);

// SHA-256, in 64 lowercase hexadecimal digits, over Codex's home folder as text, the hooks file's
// root as compact JSON with sorted members, the config.toml text and the shared hook script; fails
// only when OpenSSL cannot compute SHA-256.
Result<std::string> codex_configuration_id(const std::filesystem::path& codex_home, const json& hooks_root,
                                   std::string_view config_toml, std::string_view script_text);

}  // namespace mivora
