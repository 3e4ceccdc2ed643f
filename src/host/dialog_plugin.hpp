#pragma once
// The host's dialogs for pages: "plugin:dialog|open" with {"directory": true, "title"?: text} lets
// the user choose a folder in a dialog modal to the calling window, and answers its absolute path,
// or null when the user cancelled. Without a desktop it fails with kFolderPickerUnavailable.
#include <memory>

#include "host/app.hpp"

namespace mivora::host {

inline constexpr std::string_view kFoldersOnly = "plugin:dialog|open chooses folders only: pass \"directory\": true";

std::unique_ptr<Plugin> make_dialog_plugin();

}  // namespace mivora::host
