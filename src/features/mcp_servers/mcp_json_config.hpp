#pragma once
// Reading the JSON configuration files of the agents that keep MCP servers in JSON (every one but
// the Claude state file). People write these by hand: comments and trailing commas are tolerated.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mivora {

// `text` with comments outside strings removed ("//" to the end of the line, "/*" to "*/", line
// breaks kept) and every comma outside strings that only white space separates from a "}" or "]"
// replaced by a space. Strings are tracked with their backslash escapes.
std::string clean_jsonc_text(std::string_view text);

// The document of `text`: leading byte-order marks dropped, blank text an empty object, parsed as
// JSON and, when that fails, once more after clean_jsonc_text. Fails with
// "Failed to parse MCP config: {e}" (the second parse's description).
Result<json> parse_mcp_json_text(std::string_view text);

// The file's document; a missing file is an empty object. "Failed to read MCP config: {e}" when the
// file cannot be read.
Result<json> read_mcp_json_config(const std::filesystem::path& path);

}  // namespace mivora
