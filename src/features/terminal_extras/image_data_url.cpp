/*
 * Builds data URLs for images: a path's extension, lower-cased, picks a MIME type from a fixed
 * table, and the bytes are base64-encoded after it. read_image_data_url works on bytes the caller
 * already holds. read_image_preview_data_url first strips quotes, then checks that the file
 * exists, that its type may be previewed and how large it is, and only then reads it. Both refuse
 * empty content and content over kImageDataUrlLimit.
 */
#include "features/terminal_extras/image_data_url.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/base64.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// One accepted extension, in lower case and without its dot, with its MIME type; `previewed`
// decides whether read_image_preview_data_url accepts it.
struct ImageType {
    std::string_view extension;
    std::string_view mime;
    bool previewed;
};

// Searched in order for an exact extension match; "jpg" and "jpeg" share one MIME type, and "ico"
// is the only entry not previewed.
constexpr ImageType kImageTypes[] = {
    {"png", "image/png", true},   {"jpg", "image/jpeg", true},     {"jpeg", "image/jpeg", true},
    {"gif", "image/gif", true},   {"webp", "image/webp", true},    {"bmp", "image/bmp", true},
    {"svg", "image/svg+xml", true}, {"avif", "image/avif", true}, {"ico", "image/x-icon", false},
};

// extension() keeps the dot, so a size under 2 means no extension or a bare dot. Only ASCII
// letters are lowered, so "Shot.PNG" matches "png".
const ImageType* image_type_of(const fs::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2) return nullptr;
    ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& type : kImageTypes)
        if (type.extension == ext) return &type;
    return nullptr;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
    return fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
}

}  // namespace

std::optional<std::string> read_image_data_url(const fs::path& path, std::string_view bytes) {
    const auto* type = image_type_of(path);
    if (!type || bytes.empty() || bytes.size() > kImageDataUrlLimit) return std::nullopt;
    return data_url(type->mime, bytes);
}

// Quote marks of either kind are stripped at both ends, any number and any mix, so "'a.png'"
// becomes a.png.
Result<std::string> read_image_preview_data_url(std::string_view path) {
    while (!path.empty() && (path.front() == '"' || path.front() == '\'')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == '"' || path.back() == '\'')) path.remove_suffix(1);
    const fs::path file{std::string(path)};
    std::error_code ec;
    const auto status = fs::status(file, ec);
    // An empty path fails here whatever fs::status reported for it.
    if (path.empty() || ec || !fs::exists(status) || fs::is_directory(status)) return fail("图片文件不存在");
    const auto* type = image_type_of(file);
    if (!type || !type->previewed) return fail("目标文件不是受支持的图片");
    const auto size = fs::file_size(file, ec);
    if (ec) return fail_with("读取图片元数据失败: ", ec.message());
    if (size == 0) return fail("图片数据为空");
    if (size > kImageDataUrlLimit) return fail("图片超过 10MB，请压缩后再试");
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail_with("读取图片失败: ", std::strerror(errno));
    // A file that grew after the size check is read only up to the limit, plus one byte to see it.
    std::string bytes(kImageDataUrlLimit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return fail_with("读取图片失败: ", std::strerror(errno));
    // gcount() is what was actually read, so a file that shrank since the size check gives fewer
    // bytes.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.empty()) return fail("图片数据为空");
    if (bytes.size() > kImageDataUrlLimit) return fail("图片超过 10MB，请压缩后再试");
    return data_url(type->mime, bytes);
}

}  // namespace mivora
