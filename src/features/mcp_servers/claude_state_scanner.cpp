/*
 * Walks the JSON text of the Claude state file to locate objects as byte spans, then reads or
 * rewrites only those spans. Scanner keeps a view of the text and one position. skip_string,
 * skip_value and skip_container move past whole values, and members calls a callback for each
 * member of an object, skipping the value unless the callback already consumed it.
 * scan_claude_state nests members calls to fill a ClaudeStateLayout. read_claude_state_servers
 * parses only the chosen span with the JSON library, and edit_claude_state_text splices a
 * rewritten or new section between the untouched text around it.
 */
#include "features/mcp_servers/claude_state_scanner.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/project_paths.hpp"
#include "features/mcp_servers/mcp_entry_formats.hpp"

namespace mivora {

namespace {

// Only the four JSON whitespace bytes count here; a form feed does not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that matter inside a value that is passed over: quotes and brackets.
constexpr auto kStructural = [] {
    // There is one entry for every unsigned byte value, and only the five bytes listed are set
    // true.
    std::array<bool, 256> table{};
    for (unsigned char c : {'"', '{', '}', '[', ']'}) table[c] = true;
    return table;
}();

class Scanner {
public:
    // The scanner holds only a view, so the text must outlive it, and every position it reports is
    // an offset into that same text.
    explicit Scanner(std::string_view text) : t_(text) {}

    std::size_t pos() const { return i_; }
    void seek(std::size_t at) { i_ = at; }
    bool at_end() const { return i_ >= t_.size(); }
    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

    void skip_space() {
        while (i_ < t_.size() && is_space(t_[i_])) ++i_;
    }

    // The message reports the current position, so callers move i_ to the offending byte before
    // calling this.
    Unit error(std::string_view what) const {
        return fail(fmt::format("{} at byte {}", what, i_));
    }

    // At a '"': moves past the closing quote. The hot loops work on local copies of the position:
    // through a byte pointer the compiler could not keep a member in a register.
    Unit skip_string() {
        const char* data = t_.data();
        const std::size_t size = t_.size();
        // content is the offset just after the opening quote, which stops backslash counting from
        // reaching the opening quote itself.
        const std::size_t content = i_ + 1;
        std::size_t at = content;
        for (;;) {
            const void* quote = std::memchr(data + at, '"', size - at);
            if (!quote) {
                // The position is set to the end of the text, so the error reports the text's
                // length as the byte.
                i_ = size;
                return error("unterminated string");
            }
            // A quote ends the string when an even number of backslashes precedes it.
            const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
            // Example: with two backslashes before the quote, the count is 2, which is even, so
            // this quote closes the string. With one backslash the count is odd, and the search
            // resumes just after the escaped quote.
            std::size_t backslashes = 0;
            while (q - backslashes > content && data[q - backslashes - 1] == '\\') ++backslashes;
            at = q + 1;
            if (backslashes % 2 == 0) {
                i_ = at;
                return {};
            }
        }
    }

    // Any value; brackets must balance, strings must end.
    Unit skip_value() {
        skip_space();
        if (at_end()) return error("unexpected end of text");
        const char c = t_[i_];
        if (c == '"') return skip_string();
        if (c == '{' || c == '[') return skip_container();
        if (c == '}' || c == ']' || c == ',' || c == ':') return error("unexpected character");
        // A scalar (number, true, false, null) is taken as the bytes up to whitespace, a comma or
        // a closing bracket, without checking its spelling.
        const std::size_t start = i_;
        while (i_ < t_.size() && !is_space(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
        if (i_ == start) return error("unexpected character");
        return {};
    }

    Unit skip_container() {
        // The stack holds the closer expected for each open bracket, so "[}" fails as unbalanced
        // instead of merely keeping depth at zero.
        std::string stack;
        // Reading unsigned bytes lets bytes above 0x7F index the table without going negative.
        const auto* bytes = reinterpret_cast<const unsigned char*>(t_.data());
        const std::size_t size = t_.size();
        std::size_t at = i_;
        while (at < size) {
            // Most of the file is text between brackets and quotes: passed over in a tight loop.
            while (at < size && !kStructural[bytes[at]]) ++at;
            if (at >= size) break;
            // Only quotes and brackets reach this point, because the inner loop passes over
            // everything else.
            const char c = static_cast<char>(bytes[at]);
            if (c == '"') {
                i_ = at;
                // Strings are passed to skip_string, so brackets and quotes inside them never
                // affect the stack.
                if (auto s = skip_string(); !s) return s;
                at = i_;
                continue;
            }
            if (c == '{' || c == '[') {
                // On the first pass this pushes the closer for the container's own opening bracket
                // at i_.
                stack.push_back(c == '{' ? '}' : ']');
            } else {
                if (stack.empty() || stack.back() != c) {
                    i_ = at;
                    return error("unbalanced brackets");
                }
                stack.pop_back();
                // The stack empties only at the container's own closer, and the position then
                // lands just past it.
                if (stack.empty()) {
                    i_ = at + 1;
                    return {};
                }
            }
            ++at;
        }
        // The text ran out with brackets still open.
        i_ = at;
        return error("unexpected end of text");
    }

    // The decoded key of the string at the current '"', moving past it.
    Result<std::string> read_key() {
        const std::size_t start = i_;
        if (auto s = skip_string(); !s) return fail(s.error());
        const std::string_view raw = t_.substr(start, i_ - start);
        // Fast path: without a backslash the key is exactly the bytes between the quotes.
        if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
        try {
            return json::parse(raw).get<std::string>();
        } catch (const json::exception&) {
            return fail(fmt::format("invalid key at byte {}", start));
        }
    }

    // The members of the object whose "{" is at the current position. `on_member` gets each key with
    // the position of its value and returns true when it has moved past the value itself. Ends
    // just after the "}".
    Unit members(const std::function<Result<bool>(const std::string&, std::size_t)>& on_member) {
        // Precondition: the current byte is "{". The caller has already checked this.
        ++i_;  // "{"
        skip_space();
        if (peek() == '}') {
            ++i_;
            return {};
        }
        for (;;) {
            skip_space();
            // A trailing comma fails here. In {"a":1,} the loop continues after the comma and
            // finds "}" where a member name must start.
            if (peek() != '"') return error(at_end() ? "unexpected end of text" : "expected a member name");
            auto key = read_key();
            if (!key) return fail(key.error());
            skip_space();
            if (peek() != ':') return error(at_end() ? "unexpected end of text" : "expected ':'");
            ++i_;
            skip_space();
            if (at_end()) return error("unexpected end of text");
            // The second argument is the value's offset; the callbacks in this file read the
            // scanner's position directly instead.
            auto handled = on_member(*key, i_);
            if (!handled) return fail(handled.error());
            // A false result means the callback left the position at the value's start, so the
            // value is skipped here. A true result means the callback already moved past the
            // value.
            if (!*handled)
                if (auto v = skip_value(); !v) return v;
            skip_space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == '}') {
                ++i_;
                return {};
            }
            return error(at_end() ? "unexpected end of text" : "expected ',' or '}'");
        }
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

// Records a member's object span (or that it is not an object) and moves past the value.
Result<bool> take_object(Scanner& scanner, std::optional<TextSpan>& span, bool& not_object) {
    // For a value that is not an object, the span is cleared and the flag set, and false tells
    // members to skip the value. A later member of the same key overwrites both fields, so the
    // last member decides.
    if (scanner.peek() != '{') {
        span.reset();
        not_object = true;
        return false;
    }
    const std::size_t begin = scanner.pos();
    if (auto v = scanner.skip_container(); !v) return fail(v.error());
    span = TextSpan{begin, scanner.pos()};
    not_object = false;
    return true;
}

}  // namespace

Result<ClaudeStateLayout> scan_claude_state(std::string_view text, const std::vector<std::string>& project_keys) {
    ClaudeStateLayout layout;
    Scanner scanner(text);
    // A UTF-8 byte order mark is skipped by seeking, not by cutting the view, so every span stays
    // an offset into the original text.
    if (text.starts_with("\xEF\xBB\xBF")) scanner.seek(3);
    scanner.skip_space();
    // Text with no root object yields a layout whose every span is empty; this is not an error.
    if (scanner.peek() != '{') return layout;
    const std::size_t root_begin = scanner.pos();

    // The project's members found so far, by key: the last one of each key counts.
    std::vector<std::pair<std::string, TextSpan>> project_members;
    std::optional<TextSpan> projects_span;
    auto scanned = scanner.members([&](const std::string& key, std::size_t) -> Result<bool> {
        // The root "mcpServers" is taken wherever it appears; a repeated one replaces the earlier
        // span or flag.
        if (key == "mcpServers") return take_object(scanner, layout.user_servers, layout.user_servers_not_object);
        // Without project keys, "projects" is passed over as an ordinary value, and so is every
        // member other than the two handled here.
        if (key != "projects" || project_keys.empty()) return false;
        // A repeated "projects" member discards what the earlier one found, so only the last one
        // counts.
        projects_span.reset();
        project_members.clear();
        if (scanner.peek() != '{') return false;
        const std::size_t begin = scanner.pos();
        auto inner = scanner.members([&](const std::string& project_key, std::size_t) -> Result<bool> {
            // Only members named by one of the key variants are recorded; every other project is
            // skipped as a value.
            if (std::find(project_keys.begin(), project_keys.end(), project_key) == project_keys.end()) return false;
            if (scanner.peek() != '{') return false;
            const std::size_t entry_begin = scanner.pos();
            if (auto v = scanner.skip_container(); !v) return fail(v.error());
            // Each occurrence is appended, so repeated keys stay in text order; the loop below
            // takes the last one.
            project_members.emplace_back(project_key, TextSpan{entry_begin, scanner.pos()});
            return true;
        });
        if (!inner) return fail(inner.error());
        projects_span = TextSpan{begin, scanner.pos()};
        return true;
    });
    if (!scanned) return fail(scanned.error());
    // members stops just past the root's "}", which gives the root span its end.
    layout.root = TextSpan{root_begin, scanner.pos()};

    // The variants are tried in the order given. The first one present wins, and for it the last
    // recorded span is used.
    for (const auto& wanted : project_keys) {
        std::optional<TextSpan> found;
        // Without a break, a later match overwrites an earlier one, which implements the
        // last-member rule.
        for (const auto& [key, span] : project_members)
            if (key == wanted) found = span;
        if (!found) continue;
        layout.project_entry = found;
        // A fresh scanner over the same text keeps offsets absolute, so local_servers can be cut
        // from the full text.
        Scanner entry(text);
        entry.seek(found->begin);
        auto walked = entry.members([&](const std::string& key, std::size_t) -> Result<bool> {
            if (key != "mcpServers") return false;
            return take_object(entry, layout.local_servers, layout.local_servers_not_object);
        });
        if (!walked) return fail(walked.error());
        // Only one project entry is walked, even when several variants are present.
        break;
    }
    return layout;
}

std::vector<std::string> claude_project_key_variants(std::string_view project_path) {
    // Turns every backslash into a forward slash, giving the second spelling of each path.
    auto slashes = [](std::string text) {
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    };
    const std::string canonical = display_path(canonicalize_simplified(std::filesystem::path(std::string(project_path))));
    std::vector<std::string> keys{canonical, slashes(canonical), std::string(project_path),
                                  slashes(std::string(project_path))};
    // Sorting and then removing adjacent duplicates collapses equal spellings. A path that is
    // already canonical and already uses forward slashes leaves a single key.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

namespace {

std::optional<TextSpan> section_of(const ClaudeStateLayout& layout, ClaudeMcpScope scope) {
    // User scope reads the root's "mcpServers"; Local scope reads the one inside the project's
    // entry.
    return scope == ClaudeMcpScope::User ? layout.user_servers : layout.local_servers;
}

Result<json> parse_section(std::string_view text) {
    try {
        json value = json::parse(text);
        // The scan only guaranteed balanced brackets and ended strings, so this library parse is
        // where the section's content is first fully checked.
        if (!value.is_object()) return fail("Failed to parse Claude Code MCP entry: the section is not an object");
        return value;
    } catch (const json::exception& ex) {
        return fail_with("Failed to parse Claude Code MCP entry: ", ex.what());
    }
}

}  // namespace

Result<std::vector<std::pair<std::string, McpServerConfig>>> read_claude_state_servers(
    std::string_view text, ClaudeMcpScope scope, const std::vector<std::string>& project_keys) {
    auto layout = scan_claude_state(text, project_keys);
    if (!layout) return fail_with("Failed to read Claude Code state: ", layout.error());
    std::vector<std::pair<std::string, McpServerConfig>> servers;
    const auto section = section_of(*layout, scope);
    // An absent section gives an empty list, not an error.
    if (!section) return servers;
    auto object = parse_section(text.substr(section->begin, section->end - section->begin));
    if (!object) return fail(object.error());
    // Entries whose value is not an object are dropped without an error.
    for (auto it = object->begin(); it != object->end(); ++it)
        if (it->is_object()) servers.emplace_back(it.key(), read_mcp_json_entry(*it, McpEntryFormat::ClaudeStyle));
    return servers;
}

Result<ClaudeStateEdit> edit_claude_state_text(std::string_view text, ClaudeMcpScope scope,
                                               const std::vector<std::string>& project_keys,
                                               const std::string& name, const McpServerConfig& config,
                                               bool remove) {
    auto layout = scan_claude_state(text, project_keys);
    // Any failure of the walk is reported as having no writable section, without the walk's own
    // detail.
    if (!layout) return fail(std::string(kNoWritableMcpSection));
    ClaudeStateEdit edit;
    if (const auto section = section_of(*layout, scope)) {
        auto object = parse_section(text.substr(section->begin, section->end - section->begin));
        if (!object) return fail(object.error());
        if (remove) {
            // Erasing a name that is absent changes nothing, but the section is still rewritten in
            // sorted, indented form.
            object->erase(name);
        } else {
            // When an entry of that name exists, the new config is merged into it; otherwise it is
            // merged with nullptr.
            auto existing = object->find(name);
            (*object)[name] = merge_mcp_json_entry(existing == object->end() ? nullptr : &*existing, config,
                                                   McpEntryFormat::ClaudeStyle);
        }
        try {
            // The whole section is replaced by this text, while before and after keep every other
            // byte of the file unchanged.
            edit.replacement = sorted_json(std::move(*object)).dump(2);
        } catch (const json::exception& ex) {
            return fail_with("Failed to serialize Claude Code MCP entry: ", ex.what());
        }
        edit.before = text.substr(0, section->begin);
        edit.after = text.substr(section->end);
        return edit;
    }
    if (remove) {
        // Removing from a missing section has nothing to do: the whole text goes in before, after
        // stays empty and unchanged is set.
        edit.before = text;
        edit.unchanged = true;
        return edit;
    }
    // A member of that name that holds something other than an object would be repeated by an
    // insertion: refused.
    const bool blocked = scope == ClaudeMcpScope::User ? layout->user_servers_not_object : layout->local_servers_not_object;
    const auto target = scope == ClaudeMcpScope::User ? layout->root : layout->project_entry;
    // There is no target when the text has no root object or, for Local, when no project entry was
    // found, for example because no project keys were given.
    if (!target || blocked) return fail(std::string(kNoWritableMcpSection));
    json entry = json::object();
    entry[name] = build_mcp_json_entry(config, McpEntryFormat::ClaudeStyle);
    std::string member;
    try {
        member = entry.dump();
    } catch (const json::exception& ex) {
        return fail_with("Failed to serialize Claude Code MCP entry: ", ex.what());
    }
    // close is the offset of the target's "}", because a span ends one byte past it.
    const std::size_t close = target->end - 1;
    const std::string_view inside = text.substr(target->begin + 1, close - target->begin - 1);
    // Any byte inside the braces other than whitespace or form feed means members already exist,
    // so the new member needs a leading comma.
    const bool has_members = std::any_of(inside.begin(), inside.end(), [](char c) { return !is_space(c) && c != '\f'; });
    edit.replacement = has_members ? "," : "";
    // Example: for a root "{}" spanning 0 to 2, close is 1 and inside is empty. No comma is added,
    // and the text becomes "{", then the new member on its own line, then "}".
    edit.replacement += "\n  \"mcpServers\": " + member + "\n";
    // after starts with the target's own "}", so the inserted member lands just inside it.
    edit.before = text.substr(0, close);
    edit.after = text.substr(close);
    return edit;
}

}  // namespace mivora
