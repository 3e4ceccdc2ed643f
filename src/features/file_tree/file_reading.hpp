#pragma once
// Reading project files: the kind of a file, the whole-file read with the 16 MiB preview limit,
// encoding detection, and the read-only commands built on them (the editor's read, inspection,
// image, PDF and Office previews).
//
// On Linux "read-only" means the running user may not write the file (faccessat W_OK with the
// effective ids); root may write everything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_codec.hpp"
#include "core/base64.hpp"
#include "core/result.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

enum class ProjectFileKind { Text, Image, Pdf, Binary };

struct DecodedText {
    std::string text;
    std::string encoding;  // "utf-8", "utf-8-bom", "utf-16le", "utf-16be" or "gbk"
};

struct ProjectFileContent {
    std::string path;
    std::string name;
    std::string content;
    ProjectFileKind kind = ProjectFileKind::Text;
    std::string encoding;
    bool read_only = false;
    std::uint64_t size_bytes = 0;
    bool large_file = false;
    std::optional<std::uint64_t> modified_at_ms;
};

struct ProjectFileStatus {
    std::string path;
    std::string name;
    ProjectFileKind kind = ProjectFileKind::Binary;
    bool read_only = false;
    std::uint64_t size_bytes = 0;
    bool large_file = false;
    std::optional<std::uint64_t> modified_at_ms;
};

struct ProjectImagePayload {
    std::string path;
    std::string name;
    std::string mime_type;
    std::string data_url;
    std::uint64_t size_bytes = 0;
};

inline constexpr std::size_t kSampleSize = 8192;
inline constexpr std::uint64_t kEditableLimit = 1048576;
inline constexpr std::uint64_t kPreviewLimit = 16777216;
inline constexpr std::uint64_t kDocumentLimit = 67108864;

// The part of the file name after the last dot; none for a name without a dot or whose only dot
// is its first character; "" for a name ending in a dot.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// By extension, else by the first 8,192 bytes. A full sample that ends inside a UTF-8 character
// (up to 3 bytes cut off by the sample's end) is still text.
Result<ProjectFileKind> classify_project_file(const std::filesystem::path& path);

// The whole file, refused above 16 MiB with "FILE_PREVIEW_TOO_LARGE:{label}:16".
Result<std::string> read_preview_bytes(const std::filesystem::path& path, std::string_view label);

// Takes the bytes so that valid UTF-8 is returned without a copy.
DecodedText detect_text_encoding(std::string bytes);

// Milliseconds since the Unix epoch, none before it.
std::optional<std::uint64_t> modified_at_ms(const struct timespec& mtime);

Result<ProjectFileContent> read_project_file(std::string_view project_path, std::string_view path);
Result<ProjectFileStatus> inspect_project_file(std::string_view project_path, std::string_view path);
Result<ProjectImagePayload> read_project_image(std::string_view project_path, std::string_view path);
Result<ipc::Bytes> read_project_pdf(std::string_view project_path, std::string_view path);
Result<ipc::Bytes> read_project_office_preview(std::string_view project_path, std::string_view path);

}  // namespace mivora

template <>
struct mivora::JsonCodec<mivora::ProjectFileKind> {
    static Result<ProjectFileKind> read(const json& v) {
        if (v == "text") return ProjectFileKind::Text;
        if (v == "image") return ProjectFileKind::Image;
        if (v == "pdf") return ProjectFileKind::Pdf;
        if (v == "binary") return ProjectFileKind::Binary;
        return fail("unknown variant, expected one of `text`, `image`, `pdf`, `binary`");
    }
    static json write(ProjectFileKind k) {
        switch (k) {
            case ProjectFileKind::Text: return "text";
            case ProjectFileKind::Image: return "image";
            case ProjectFileKind::Pdf: return "pdf";
            case ProjectFileKind::Binary: break;
        }
        return "binary";
    }
};

template <>
struct mivora::JsonRecord<mivora::ProjectFileContent> {
    static constexpr std::string_view name = "ProjectFileContent";
    static constexpr auto fields = std::make_tuple(
        field("path", &ProjectFileContent::path), field("name", &ProjectFileContent::name),
        field("content", &ProjectFileContent::content), field("kind", &ProjectFileContent::kind),
        field("encoding", &ProjectFileContent::encoding), field("readOnly", &ProjectFileContent::read_only),
        field("sizeBytes", &ProjectFileContent::size_bytes), field("largeFile", &ProjectFileContent::large_file),
        field("modifiedAtMs", &ProjectFileContent::modified_at_ms));
};

template <>
struct mivora::JsonRecord<mivora::ProjectFileStatus> {
    static constexpr std::string_view name = "ProjectFileStatus";
    static constexpr auto fields = std::make_tuple(
        field("path", &ProjectFileStatus::path), field("name", &ProjectFileStatus::name),
        field("kind", &ProjectFileStatus::kind), field("readOnly", &ProjectFileStatus::read_only),
        field("sizeBytes", &ProjectFileStatus::size_bytes), field("largeFile", &ProjectFileStatus::large_file),
        field("modifiedAtMs", &ProjectFileStatus::modified_at_ms));
};

template <>
struct mivora::JsonRecord<mivora::ProjectImagePayload> {
    static constexpr std::string_view name = "ProjectImagePayload";
    static constexpr auto fields = std::make_tuple(
        field("path", &ProjectImagePayload::path), field("name", &ProjectImagePayload::name),
        field("mimeType", &ProjectImagePayload::mime_type), field("dataUrl", &ProjectImagePayload::data_url),
        field("sizeBytes", &ProjectImagePayload::size_bytes));
};
