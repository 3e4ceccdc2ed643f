#pragma once
// Project icons as data URLs: recognising PNG, WebP, JPEG and ICO by their leading bytes, finding a
// project's own icon (fixed candidate files, then the icon links of its web pages) and importing a
// picture the user chose. Every read is capped at 256 KiB plus one byte and stays inside the
// project (a link that leads out is never read).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::size_t kIconSizeLimit = 262144;

std::optional<std::string_view> icon_mime_type(std::string_view bytes);
std::optional<std::string> icon_data_url(std::string_view bytes);

// The bytes of root/relative when it resolves inside the root, is not a folder and holds at most
// 256 KiB; none otherwise.
std::optional<std::string> read_project_icon_file(const std::filesystem::path& root, std::string_view relative);

// The icon hrefs of an HTML page's <link rel="icon"> and <link rel="apple-touch-icon"> tags, in
// document order, as written.
std::vector<std::string> icon_link_hrefs(std::string_view html);

std::optional<std::string> detect_project_icon(std::string_view project_path);
Result<std::string> import_project_icon(std::string_view path);

}  // namespace mivora
