#pragma once
// Images as data URLs ("data:<type>;base64,<content>") for the interface: from bytes a caller holds
// (any listed image type, ".ico" included) and from an image file named by a path (previews).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::size_t kImageDataUrlLimit = 10 * 1024 * 1024;

// The data URL of `bytes` typed by `path`'s extension; none for an unknown extension or for
// content that is empty or over 10 MiB.
std::optional<std::string> read_image_data_url(const std::filesystem::path& path, std::string_view bytes);

// The data URL of the image file `path` (quotes left around a copied path are removed), or the
// reason it cannot be shown. Reads at most 10 MiB.
Result<std::string> read_image_preview_data_url(std::string_view path);

}  // namespace mivora
