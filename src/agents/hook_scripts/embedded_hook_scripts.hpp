#pragma once
// The files of this folder as the build embedded them (tools/embed_texts.cmake): every script,
// plug-in and fragment by its file name. hook_scripts.hpp gives them their meaning.
#include <span>
#include <string_view>

namespace mivora {

struct EmbeddedText {
    std::string_view name;
    std::string_view text;
};

// Sorted by name.
std::span<const EmbeddedText> embedded_hook_scripts();

}  // namespace mivora
