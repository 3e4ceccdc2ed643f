#pragma once
// The files of remote_bootstrap/ as the build embedded them (tools/embed_texts.cmake): the
// bootstrap "bootstrap.py" that a connection runs on the host, by file name.
#include <span>

#include "agents/hook_scripts/embedded_hook_scripts.hpp"

namespace mivora {

std::span<const EmbeddedText> embedded_remote_bootstrap_files();

}  // namespace mivora
