#pragma once
// The files of runtime_kit_files/ as the build embedded them (tools/embed_texts.cmake): the kit's
// guide "README.md" and its helper "runtime-context.cjs", by file name.
#include <span>

#include "agents/hook_scripts/embedded_hook_scripts.hpp"

namespace mivora {

// Sorted by name.
std::span<const EmbeddedText> embedded_runtime_kit_files();

}  // namespace mivora
