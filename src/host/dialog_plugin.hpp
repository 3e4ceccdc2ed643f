#pragma once
// The host's dialogs for pages, each modal to the calling window and answering an absolute path, or
// null when the user cancelled:
// - "plugin:dialog|open" with {"directory": true, "title"?: text}: a folder; without a desktop it
//   fails with kFolderPickerUnavailable;
// - "plugin:dialog|open" with {"directory"?: false, "title"?, "filters"?: [{name, extensions}]}: one
//   existing file;
// - "plugin:dialog|save" with {"title"?, "filters"?, "defaultPath"?: text}: a file name to write.
// "multiple": true is refused: these dialogs choose one thing.
#include <memory>

#include "host/app.hpp"

namespace mivora::host {

inline constexpr std::string_view kOneOnly = "plugin:dialog|open chooses one file or one folder";

std::unique_ptr<Plugin> make_dialog_plugin();

}  // namespace mivora::host
