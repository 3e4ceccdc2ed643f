/*
 * Turns the text of a hand-written JSON agent config into a document. read_mcp_json_config treats
 * a missing file as an empty object and hands everything else to parse_mcp_json_text. That
 * function tries a strict parse first. Only when the strict parse fails does it parse again after
 * clean_jsonc_text has removed comments and trailing commas, so text that already is JSON is never
 * rewritten.
 */
#include "features/mcp_servers/mcp_json_config.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "agents/agent_config/agent_config_files.hpp"
#include "platform/process.hpp"

namespace mivora {

namespace {

// The characters skipped when deciding whether the text is blank and whether a comma is trailing;
// "\f" and "\v" count here too.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string clean_jsonc_text(std::string_view text) {
    // Pass one: comments.
    std::string uncommented;
    uncommented.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            uncommented.push_back(c);
            // An escaped character is copied without being examined, so "\"" does not end the
            // string and a "//" inside a string is kept.
            if (c == '\\' && i + 1 < text.size()) {
                uncommented.push_back(text[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            uncommented.push_back(c);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
            // The scan stops on the newline and the loop's own step then skips it, so pushing one
            // here keeps the line break exactly once; a comment that runs to the end of the text
            // adds none.
            if (i < text.size()) uncommented.push_back('\n');
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i += 2;
            while (i < text.size() && !(text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/')) {
                // Line breaks inside a block comment are kept so everything after the comment
                // stays on the same line as in the input.
                if (text[i] == '\n') uncommented.push_back('\n');
                ++i;
            }
            ++i;  // onto the closing "/" (or past the end of an unclosed comment)
        } else {
            uncommented.push_back(c);
        }
    }
    // Pass two: trailing commas.
    in_string = false;
    for (std::size_t i = 0; i < uncommented.size(); ++i) {
        const char c = uncommented[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ',') {
            std::size_t next = i + 1;
            while (next < uncommented.size() && is_json_space(uncommented[next])) ++next;
            // Example: in "[1, 2 ,\n]" the comma after 2 becomes a space, while "[1,2]" and a ","
            // inside a string stay; replacing rather than erasing keeps every later character at
            // its position.
            if (next < uncommented.size() && (uncommented[next] == '}' || uncommented[next] == ']'))
                uncommented[i] = ' ';
        }
    }
    return uncommented;
}

Result<json> parse_mcp_json_text(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t first = 0;
    while (first < text.size() && is_json_space(text[first])) ++first;
    // An empty or all-white-space file reads as an empty object rather than as a parse error.
    if (first == text.size()) return json::object();
    try {
        return json::parse(text);
    } catch (const json::exception&) {
    }
    try {
        return json::parse(clean_jsonc_text(text));
    } catch (const json::exception& ex) {
        // Only the description of this second parse reaches the message; the strict parse's error
        // is discarded.
        return fail_with("Failed to parse MCP config: ", ex.what());
    }
}

Result<json> read_mcp_json_config(const std::filesystem::path& path) {
    struct stat st{};
    // Only a missing file counts as empty; any other stat failure falls through to the read, which
    // reports its own error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return json::object();
    auto bytes = read_config_file_bytes(path);
    if (!bytes) return fail_with("Failed to read MCP config: ", bytes.error());
    return parse_mcp_json_text(*bytes);
}

}  // namespace mivora
