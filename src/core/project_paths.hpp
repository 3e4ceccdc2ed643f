#pragma once
// Project paths in their one canonical form.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

// Trimmed; the canonical absolute form (links resolved) when the path exists, else the trimmed text.
Result<std::string> normalize_project_path(std::string_view path);

// The normalized path of an existing folder, or "项目目录不存在: " / "项目路径不是目录: " + path.
Result<std::string> validate_project_directory(std::string_view path);

// The last non-empty piece between slashes (and backslashes); the whole text when there is none.
std::string project_name_from_path(std::string_view path);

bool is_workspace_window_label(std::string_view label);

// The canonical absolute form of `path` (links, "." and ".." resolved) when it resolves; else the
// path exactly as given. Never fails. Unlike normalize_project_path nothing is trimmed.
std::filesystem::path canonicalize_simplified(const std::filesystem::path& path);

}  // namespace mivora
