#pragma once
// The file list of the system clipboard: what a file manager puts there when files are copied.
// On the desktop the front end reads the clipboard's "x-special/gnome-copied-files" or
// "text/uri-list" target through GTK (on the main thread); where nothing is drawn the process
// keeps a clipboard of its own, which starts with the text/uri-list held by the environment
// variable MIVORA_CLIPBOARD_URI_LIST (so an end-to-end run can seed it) and which tests set
// directly.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora::host {

inline constexpr std::string_view kClipboardPathUnreadable = "读取系统剪贴板中的文件路径失败";

// The local paths of a text/uri-list (comments and blank lines skipped, CR LF or LF) or of
// gnome-copied-files (its first line "copy" or "cut" skipped), in order. URIs of other schemes or
// of other hosts are left out; a file URI that does not decode fails with kClipboardPathUnreadable.
Result<std::vector<std::string>> parse_clipboard_file_uris(std::string_view text, bool gnome_copied_files);

// The in-process clipboard used where nothing is drawn.
void set_headless_clipboard_files(std::vector<std::string> paths);
std::vector<std::string> headless_clipboard_files();

}  // namespace mivora::host
