#pragma once
// The files of remote_service/ as the build embedded them (tools/embed_texts.cmake): the session
// service "remote_service.py" that connections upload to their hosts, by file name.
#include <span>

#include "agents/hook_scripts/embedded_hook_scripts.hpp"

namespace mivora {

std::span<const EmbeddedText> embedded_remote_service_files();

}  // namespace mivora
