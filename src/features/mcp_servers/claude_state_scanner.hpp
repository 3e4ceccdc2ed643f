#pragma once
// Finding the MCP server sections of the Claude state file (".claude.json") as text.
//
// The file belongs to Claude Code and can be very large, so it is never parsed or re-serialised as
// a whole. A scanner walks the root object's members the way a JSON parser would (strings with
// their escapes, nesting depth), passing over every value it does not need, and looks only at:
//
// - the root's "mcpServers" member (the "user" servers), wherever it stands among the root's
//   members, also after "projects";
// - the root's "projects" member, in it the project's member (the first of the project's key
//   variants that is present), and in that its "mcpServers" member (the "local" servers).
//
// A key that only appears inside a string, or inside some other nested object, is never taken for
// one of these. When a key is repeated, the last member counts, as it does for Claude Code's own
// JSON reader. The text is checked only as far as the walk needs: brackets must balance and strings
// must end; what lies inside the values passed over is not validated.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "features/mcp_servers/mcp_records.hpp"

namespace mivora {

// [begin, end) of an object's text, from its "{" to just after its "}".
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct ClaudeStateLayout {
    std::optional<TextSpan> root;          // none when the text holds no object at all
    std::optional<TextSpan> user_servers;  // the root's "mcpServers" object
    bool user_servers_not_object = false;  // a root "mcpServers" member holds something else
    std::optional<TextSpan> project_entry;
    std::optional<TextSpan> local_servers;
    bool local_servers_not_object = false;
};

// The layout of `text` for the given project key variants (empty: no project). Fails with a
// description when the root object is cut short or its brackets do not balance.
Result<ClaudeStateLayout> scan_claude_state(std::string_view text, const std::vector<std::string>& project_keys);

// The four spellings under which Claude Code may have keyed the project: the display form of the
// canonical path, that with "\" replaced by "/", the path as given, and that with "/"; sorted in
// byte order, duplicates removed.
std::vector<std::string> claude_project_key_variants(std::string_view project_path);

enum class ClaudeMcpScope { User, Local };

// The servers of a scope in `text`; none when the section is absent. Fails with
// "Failed to read Claude Code state: {e}" when the walk fails and "Failed to parse Claude Code MCP
// entry: {e}" when the section is not a JSON object.
Result<std::vector<std::pair<std::string, McpServerConfig>>> read_claude_state_servers(
    std::string_view text, ClaudeMcpScope scope, const std::vector<std::string>& project_keys);

// One edit of a scope's section: the pieces of the new text (views into `text` and into
// `replacement`), which keep every byte outside the edited object.
struct ClaudeStateEdit {
    std::string replacement;
    std::string_view before;
    std::string_view after;
    bool unchanged = false;
};

// Adds, replaces (merged with the existing entry) or removes server `name` in the scope's section.
// The section is rewritten in pretty form at indentation level zero with sorted members; a missing
// section is inserted before the closing brace of the root (user) or of the project's member
// (local). Fails with the texts of the state-file editing; `text` is only read.
Result<ClaudeStateEdit> edit_claude_state_text(std::string_view text, ClaudeMcpScope scope,
                                               const std::vector<std::string>& project_keys,
                                               const std::string& name, const McpServerConfig& config,
                                               bool remove);

inline constexpr std::string_view kNoWritableMcpSection =
    "Claude Code's state file has no writable MCP section; use `claude mcp add` to repair it without "
    "overwriting your state";

}  // namespace mivora
