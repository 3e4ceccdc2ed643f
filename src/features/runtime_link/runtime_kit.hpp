#pragma once
// The command-line kit in the runtime data folder, and the runtime descriptor beside it.
//
//     <data>/runtime-v1.json              how local clients reach the running copy (0600)
//     <data>/cli/mivora                   the launcher: a sh script running this binary with "cli"
//     <data>/cli/README.md                the guide
//     <data>/cli/runtime-context.cjs      the prompt hooks' helper (runtime context for a prompt)
//     <data>/cli/skills, skills-disabled  the kit's own copy of the managed runtime skill
//
// The data folder and "cli" are private to the user (0700): the descriptor holds the hook token.
// The kit is refreshed at every start and by `mivora cli install`; the descriptor is rewritten at
// every start and never deleted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "core/result.hpp"

namespace mivora {

// The launcher's ownership marker, on its second line.
inline constexpr std::string_view kCliShimMarker = "Mivora CLI shim v1";
inline constexpr std::string_view kShimPathOccupied = "shim_path_occupied";

// Each fails with "data_dir_unavailable" when the user's data folder cannot be resolved.
Result<std::filesystem::path> runtime_cli_dir();  // <data>/cli
Result<std::filesystem::path> cli_shim_path();    // <data>/cli/mivora

// The launcher's text for `executable`:
//     #!/bin/sh
//     # Mivora CLI shim v1
//     exec '<executable>' cli "$@"
// The path is single-quoted for sh (a quote inside it becomes '\'').
std::string cli_shim_text(std::string_view executable);

// Installs the kit's copy of the managed skill into its skills folder with its disabled-skills
// folder; it holds the process-wide skill install lock itself.
using RuntimeSkillCopyInstaller =
    std::function<Unit(const std::filesystem::path& skills_dir, const std::filesystem::path& disabled_dir)>;

struct RuntimeCliInstallOptions {
    // The binary the launcher runs; none: the running executable.
    std::optional<std::string> executable;
    // The skill copy step; empty: skipped.
    RuntimeSkillCopyInstaller install_skill;
};

// Writes the kit: the launcher (only when its text changed; a file there that is not Mivora's
// launcher is left alone and the install fails with "shim_path_occupied"), the guide, the skill copy
// and the helper, in this order; the first failure ends it with its text. Gives the launcher's path.
Result<std::filesystem::path> install_runtime_cli(const RuntimeCliInstallOptions& options = {});

// runtime-v1.json: {"protocolVersion":1,"port":…,"token":…,"pid":…}, replacing what an earlier
// start left there.
Unit write_runtime_descriptor(const HookIngestConfig& config, std::uint32_t pid);

}  // namespace mivora
