#pragma once
// The commands of terminal links, clipboard images and image previews, in dispatch order:
// "resolve_project_link", "resolve_terminal_link", "read_image_preview",
// "save_terminal_clipboard_image", "retain_clipboard_image", "sync_clipboard_sessions",
// "get_clipboard_cache_status", "cleanup_clipboard_cache".
#include "ipc/command_table.hpp"

namespace mivora {

void register_terminal_extras_commands(ipc::CommandTable& t);

}  // namespace mivora
