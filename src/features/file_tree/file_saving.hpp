#pragma once
// Saving a project file in the encoding it was read in, guarded against lost updates.
//
// The save never leaves a half-written file: the new bytes go to a sibling temporary file that is
// flushed and renamed over the file, keeping its mode (and owner, where the user may set it). A
// file with several hard links keeps its identity instead: it is rewritten in place, after its new
// length has been reserved with posix_fallocate, so a full disk fails before any byte changes.
//
// Concurrency: the check against `expected` and the replacement run under a non-blocking
// exclusive open-file-description lock (F_OFD_SETLK) over the whole file, so a second save of the
// same file fails at once. The lock is advisory: programs that do not take it are not held off.
// The file is opened beneath the project folder with openat2(RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS),
// so a link swapped in after the path was checked is refused.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

struct ExpectedFileContent {
    std::string content;
    std::string encoding;
};

inline constexpr std::string_view kFileWriteConflict = "file-write-conflict";

// The bytes of `text` in `encoding` ("utf-8-bom", "utf-16le", "utf-16be", "gbk"; anything else,
// or none, is UTF-8 without a mark).
Result<std::string> encode_text_for_save(std::string_view text, const std::optional<std::string>& encoding);

Unit save_project_file(std::string_view project_path, std::string_view path, std::string_view content,
                       const std::optional<std::string>& encoding, const std::optional<ExpectedFileContent>& expected);

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::ExpectedFileContent> {
    static constexpr std::string_view name = "ExpectedFileContent";
    static constexpr auto fields = std::make_tuple(field("content", &ExpectedFileContent::content),
                                                   field("encoding", &ExpectedFileContent::encoding));
};
