/*
 * Stores a project's quick commands as Markdown files, each with optional YAML front matter, in
 * the .claude/commands folder under the project's canonical path. Reading lists the folder's files
 * and runs each through parse_command_markdown, which checks UTF-8, splits off the front matter,
 * loads it and reads the typed fields. build_command_info then fills in the defaults. Writing goes
 * through validate_command_draft, then render_command_markdown, which keeps the front-matter keys
 * of an existing file that it does not manage, then an atomic write and a re-read. A command's id
 * is its front-matter id, else its file stem, and files are named by command_file_slug of the
 * name.
 */
#include "features/quick_commands/command_library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/paths.hpp"
#include "core/project_paths.hpp"
#include "core/time.hpp"
#include "core/utf8_text.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoProject = "请先打开项目，再管理项目命令";
constexpr std::string_view kNotFound = "未找到指定命令";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// The length of the white-space character at `i`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // The caller keeps i below s.size().
    auto c = static_cast<unsigned char>(s[i]);
    // Single-byte white space (the controls 0x09 to 0x0D, and space) has length 1.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    auto starts = [&](std::string_view form) { return s.substr(i, form.size()) == form; };
    // The listed multi-byte sequences match by prefix and return their own length; a sequence cut
    // off by the end of the string never matches.
    static constexpr std::string_view forms[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto f : forms)
        if (starts(f)) return f.size();
    // A further three-byte block: lead 0xE2, then 0x80, then a byte from 0x80 to 0x8A. The check i
    // + 2 < size keeps both reads in range.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        auto t = static_cast<unsigned char>(s[i + 2]);
        if (t >= 0x80 && t <= 0x8A) return 3;
    }
    return 0;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which is the code-point count for
// valid UTF-8; for example, "aé" has 3 bytes and gives 2.
std::size_t utf8_char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string io_error(const std::error_code& ec) { return ec.message(); }

std::optional<std::string> string_value(const YAML::Node* node) {
    if (!node || !node->IsScalar()) return std::nullopt;
    // Plain scalars that YAML reads as booleans or numbers are not strings.
    if (node->Tag() != "!" ) {
        bool b;
        // A plain true or 3.5 gives nullopt, not its text, as does a plain null or ~.
        if (YAML::convert<bool>::decode(*node, b)) return std::nullopt;
        double d;
        if (YAML::convert<double>::decode(*node, d)) return std::nullopt;
        if (node->Tag() == "tag:yaml.org,2002:null" || node->Scalar() == "~" || node->Scalar() == "null")
            return std::nullopt;
    }
    auto t = trimmed(node->Scalar());
    // Text that is only white space counts as absent.
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<bool> bool_value(const YAML::Node* node) {
    // A quoted "true" is not a boolean here; only plain scalars that yaml-cpp decodes as bool
    // count.
    if (!node || !node->IsScalar() || node->Tag() == "!") return std::nullopt;
    bool b;
    if (YAML::convert<bool>::decode(*node, b)) return b;
    return std::nullopt;
}

std::vector<std::string> string_list(const YAML::Node* node) {
    std::vector<std::string> out;
    auto add = [&](std::string_view item) {
        auto t = trimmed(item);
        if (!t.empty()) out.push_back(std::move(t));
    };
    if (!node) return out;
    // In a sequence, only the items that string_value accepts are kept; numbers, booleans, nulls
    // and nested nodes are dropped.
    if (node->IsSequence()) {
        for (const auto& item : *node) {
            auto s = string_value(&item);
            if (item.IsScalar() && s) add(*s);
        }
    } else if (auto s = string_value(node)) {
        // A single string is split on commas and newlines. For example, "Read, Bash(ls)\n\nEdit"
        // gives Read, Bash(ls) and Edit, with the empty piece dropped after trimming.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= s->size(); ++i) {
            if (i == s->size() || (*s)[i] == ',' || (*s)[i] == '\n') {
                add(std::string_view(*s).substr(start, i - start));
                start = i + 1;
            }
        }
    }
    return out;
}

std::int64_t file_time_ms(const fs::path& path) {
    struct stat st {};
    // If stat fails or the time is before the epoch, the current time is used, so list_commands
    // sorts such a file as the newest.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return now_unix_ms();
    // Seconds and the nanosecond part become milliseconds; for example, 12 s and 345678901 ns give
    // 12345.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool is_command_file(const fs::directory_entry& entry) {
    std::error_code ec;
    // An entry whose status cannot be read counts as not a command file.
    if (!entry.is_regular_file(ec)) return false;  // follows links
    return entry.path().extension() == ".md";
}

std::string file_stem_text(const fs::path& path) {
    auto stem = path.stem().string();
    // A stem that is not valid UTF-8 becomes "command", so the ids and names built from it stay
    // valid text.
    if (find_utf8_error(stem)) return "command";
    return stem;
}

// Every command file of the folder in the order the file system gives.
Result<std::vector<fs::path>> command_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return fail(io_error(ec));
    // An error part-way through fails the whole listing instead of returning the files seen so
    // far.
    for (; it != end; it.increment(ec)) {
        if (is_command_file(*it)) files.push_back(it->path());
    }
    if (ec) return fail(io_error(ec));
    return files;
}

YAML::Node string_list_node(const std::vector<std::string>& items) {
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& item : items) list.push_back(item);
    return list;
}

void emit_scalar_value(YAML::Emitter& out, const YAML::Node& node) {
    // Multi-line scalars use literal block style, so their newlines are kept as written;
    // everything else takes the emitter's own style.
    if (node.IsScalar() && node.Scalar().find('\n') != std::string::npos) {
        out << YAML::Literal << node.Scalar();
    } else {
        out << node;
    }
}

std::string emit_one(const YAML::Node& node) {
    YAML::Emitter out;
    // Non-ASCII text is written as is rather than escaped, and booleans are written as true or
    // false.
    out.SetOutputCharset(YAML::EmitNonAscii);
    out.SetBoolFormat(YAML::TrueFalseBool);
    emit_scalar_value(out, node);
    // An emitter error becomes a YAML::Exception, which render_command_markdown turns into a
    // failed Result.
    if (!out.good()) throw YAML::Exception(YAML::Mark::null_mark(), out.GetLastError());
    return out.c_str();
}

// Adds pad before every non-empty line and leaves empty lines empty; for example, "a\n\nb" with
// two spaces gives "  a\n\n  b".
std::string indent_lines(std::string_view text, std::string_view pad) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!first) out += '\n';
        first = false;
        if (!line.empty()) out += pad;
        out += line;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Block style with lists at their key's own indentation and every scalar on one line.
std::string emit_front_matter(const FrontMatter& fm) {
    // An empty map is written as {} so the output is still valid YAML.
    if (fm.entries.empty()) return "{}";
    std::string out;
    for (const auto& [key, value] : fm.entries) {
        if (!out.empty()) out += '\n';
        out += emit_one(key) + ":";
        // Each item of a non-empty sequence gets a "- " line at the key's indentation.
        // indent_lines pads the item, and substr(2) removes the pad from its first line so it
        // follows the dash; for example, tags [a, b] gives "tags:\n- a\n- b".
        if (value.IsSequence() && value.size() > 0) {
            for (const auto& item : value) {
                auto text = indent_lines(emit_one(item), "  ");
                out += "\n- " + text.substr(2);
            }
        } else if (value.IsMap() && value.size() > 0) {
            out += "\n" + indent_lines(emit_one(value), "  ");
        } else {
            out += " " + emit_one(value);
        }
    }
    return out;
}

}  // namespace

std::string_view command_shell_name(CommandShell shell) {
    switch (shell) {
        case CommandShell::Default: return "default";
        case CommandShell::Powershell: return "powershell";
        case CommandShell::Cmd: return "cmd";
        case CommandShell::Bash: return "bash";
    }
    return "default";
}

// The reverse of command_shell_name, by exact comparison, so "Bash" gives nullopt.
std::optional<CommandShell> command_shell_from_name(std::string_view name) {
    for (auto s : {CommandShell::Default, CommandShell::Powershell, CommandShell::Cmd, CommandShell::Bash})
        if (command_shell_name(s) == name) return s;
    return std::nullopt;
}

std::string_view cwd_mode_name(CwdMode mode) {
    switch (mode) {
        case CwdMode::Project: return "project";
        case CwdMode::Current: return "current";
        case CwdMode::Custom: return "custom";
    }
    return "project";
}

std::optional<CwdMode> cwd_mode_from_name(std::string_view name) {
    for (auto m : {CwdMode::Project, CwdMode::Current, CwdMode::Custom})
        if (cwd_mode_name(m) == name) return m;
    return std::nullopt;
}

// A linear search for the first key whose scalar text matches, skipping non-scalar keys. The
// pointer goes into entries and is valid only until entries changes.
const YAML::Node* FrontMatter::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k.IsScalar() && k.Scalar() == key) return &v;
    return nullptr;
}

// Replaces the first matching key's value in place, keeping its position; a new key goes at the
// end.
void FrontMatter::set(std::string_view key, YAML::Node value) {
    for (auto& [k, v] : entries)
        if (k.IsScalar() && k.Scalar() == key) {
            v = std::move(value);
            return;
        }
    entries.emplace_back(YAML::Node(std::string(key)), std::move(value));
}

void FrontMatter::remove(std::string_view key) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first.IsScalar() && entries[i].first.Scalar() == key) {
            // The last entry moves into the removed one's place, so the emitted front matter can
            // change order; only the first matching key is removed.
            if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
            entries.pop_back();
            return;
        }
    }
}

// A null or blank project gives nullopt; otherwise the result is the canonicalized project path
// plus .claude/commands, which is not checked for existence.
std::optional<fs::path> claude_commands_dir(const OptionalProjectPath& project) {
    if (!project || is_blank(*project)) return std::nullopt;
    return canonicalize_simplified(fs::path(*project)) / ".claude" / "commands";
}

Result<fs::path> resolve_project_command_dir(const OptionalProjectPath& project) {
    auto dir = claude_commands_dir(project);
    if (!dir) return fail(std::string(kNoProject));
    std::error_code ec;
    // create_directories reports no error when the folder already exists.
    fs::create_directories(*dir, ec);
    if (ec) return fail(io_error(ec));
    return *dir;
}

Result<CommandDocument> parse_command_text(std::string text) {
    CommandDocument doc;
    doc.raw_text = text;
    std::string normalized;
    normalized.reserve(text.size());
    // Only a CR directly followed by LF is dropped; a lone CR stays.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized += text[i];
    }
    std::vector<std::string_view> lines;
    {
        std::string_view rest(normalized);
        // A trailing newline ends the loop without an empty last line; for example, "a\nb\n" gives
        // the lines a and b.
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            lines.push_back(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out += '\n';
            out += lines[i];
        }
        return out;
    };
    // With no opening "---" line (after trimming), the whole normalized text is the body and every
    // front-matter field stays unset.
    if (lines.empty() || trim_unicode_space(lines[0]) != "---") {
        doc.body = normalized;
        return doc;
    }
    // Searches for the closing fence; an opening fence without one is an error, not a body.
    std::size_t close = 1;
    while (close < lines.size() && trim_unicode_space(lines[close]) != "---") ++close;
    if (close >= lines.size()) return fail("命令 Markdown 的 frontmatter 未正确闭合");
    auto yaml_text = join(1, close);
    auto body = join(close + 1, lines.size());
    // Leading newlines of the body are removed, though not other spaces; for example, "---\nid:
    // x\n---\n\n\nrun" gives the body "run".
    body.erase(0, body.find_first_not_of('\n') == std::string::npos ? body.size() : body.find_first_not_of('\n'));
    doc.body = std::move(body);

    YAML::Node root;
    try {
        // An empty front-matter block loads as a null node and so fails the map check below.
        root = YAML::Load(yaml_text);
    } catch (const YAML::Exception& ex) {
        return fail(std::string("解析命令 frontmatter 失败: ") + ex.what());
    }
    if (!root.IsMap()) return fail("命令 frontmatter 必须是对象结构");
    // The entries keep the loaded map's key order, which render_command_markdown writes back out.
    for (auto it = root.begin(); it != root.end(); ++it) doc.front_matter.entries.emplace_back(it->first, it->second);

    const auto& fm = doc.front_matter;
    doc.id = string_value(fm.find("id"));
    doc.name = string_value(fm.find("name"));
    doc.description = string_value(fm.find("description"));
    doc.allowed_tools = string_list(fm.find("allowed-tools"));
    // An unknown shell name leaves shell unset instead of failing.
    if (auto s = string_value(fm.find("shell"))) doc.shell = command_shell_from_name(*s);
    // cwd comes before cwdMode. An invalid value under cwd falls through to cwdMode, and the first
    // valid mode is taken.
    for (auto key : {"cwd", "cwdMode"}) {
        if (auto s = string_value(fm.find(key)); s && cwd_mode_from_name(*s)) {
            doc.cwd_mode = cwd_mode_from_name(*s);
            break;
        }
    }
    // cwdPath wins over cwd_path; render_command_markdown writes only cwdPath.
    for (auto key : {"cwdPath", "cwd_path"})
        if (auto s = string_value(fm.find(key))) {
            doc.cwd_path = s;
            break;
        }
    doc.tags = string_list(fm.find("tags"));
    for (auto key : {"requiresConfirm", "requires_confirm"})
        if (auto b = bool_value(fm.find(key))) {
            doc.requires_confirm = b;
            break;
        }
    for (auto key : {"runInNewSession", "run_in_new_session"})
        if (auto b = bool_value(fm.find(key))) {
            doc.run_in_new_session = b;
            break;
        }
    return doc;
}

Result<CommandDocument> parse_command_markdown(const fs::path& file) {
    // Read in binary mode so every byte, CRs included, reaches parse_command_text unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(io_error(std::error_code(errno, std::generic_category())));
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fail(io_error(std::error_code(errno, std::generic_category())));
    auto text = buffer.str();
    // An invalid file fails on its own: list_commands skips it with a message, while
    // find_project_command stops at it.
    if (find_utf8_error(text)) return fail("stream did not contain valid UTF-8");
    auto doc = parse_command_text(std::move(text));
    if (!doc) return doc;
    doc->path = file;
    // path and updated_at are set only here, after a successful parse.
    doc->updated_at = file_time_ms(file);
    return doc;
}

// Runs of white space collapse to one space, with none before the first word or after the last.
// pending_space is set only after some text and is used only when more text follows.
std::string command_preview(std::string_view body) {
    std::string words;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < body.size()) {
        if (auto w = white_space_at(body, i)) {
            pending_space = !words.empty();
            i += w;
            continue;
        }
        if (pending_space) words += ' ';
        pending_space = false;
        words += body[i++];
    }
    // Past 120 code points, the text is cut after the 120th and "..." is added; cut stops on the
    // 121st character's lead byte, so no character is split.
    if (utf8_char_count(words) <= 120) return words;
    std::size_t count = 0, cut = 0;
    for (; cut < words.size(); ++cut) {
        if ((static_cast<unsigned char>(words[cut]) & 0xC0) != 0x80) {
            if (count == 120) break;
            ++count;
        }
    }
    return words.substr(0, cut) + "...";
}

CommandInfo build_command_info(const CommandDocument& doc) {
    CommandInfo info;
    auto stem = file_stem_text(doc.path);
    info.id = doc.id.value_or(stem);
    info.name = doc.name.value_or(stem);
    info.description = doc.description.value_or("");
    // Any explicit run setting enables test runs, even when it holds the default value, such as
    // requiresConfirm: true.
    info.supports_test_run =
        doc.shell || doc.cwd_mode || doc.cwd_path || doc.requires_confirm || doc.run_in_new_session;
    // The format is "claude_native" only when there are no run settings and no tags.
    info.format = (!info.supports_test_run && doc.tags.empty()) ? "claude_native" : "extended";
    info.allowed_tools = doc.allowed_tools;
    info.template_text = doc.body;
    info.command_preview = command_preview(doc.body);
    info.shell = std::string(command_shell_name(doc.shell.value_or(CommandShell::Default)));
    info.cwd_mode = std::string(cwd_mode_name(doc.cwd_mode.value_or(CwdMode::Project)));
    info.cwd_path = doc.cwd_path;
    info.tags = doc.tags;
    // Confirmation defaults to on, and new sessions default to off.
    info.requires_confirm = doc.requires_confirm.value_or(true);
    info.run_in_new_session = doc.run_in_new_session.value_or(false);
    info.file_path = display_path(doc.path);
    info.source_dir = display_path(doc.path.parent_path());
    info.updated_at = doc.updated_at;
    return info;
}

Result<NormalizedDraft> validate_command_draft(const CommandDraft& draft) {
    NormalizedDraft out;
    // The name and template are trimmed and must not be empty; cwd_path is kept only when it is
    // not blank.
    out.name = trimmed(draft.name);
    if (out.name.empty()) return fail("命令名称不能为空");
    out.template_text = trimmed(draft.template_text);
    if (out.template_text.empty()) return fail("命令模板不能为空");
    if (draft.cwd_path && !is_blank(*draft.cwd_path)) out.cwd_path = trimmed(*draft.cwd_path);
    if (draft.cwd_mode) {
        auto mode = cwd_mode_from_name(*draft.cwd_mode);
        if (!mode) return fail("cwdMode 不是有效的工作目录模式: " + *draft.cwd_mode);
        out.cwd_mode = *mode;
    }
    if (draft.shell) {
        auto shell = command_shell_from_name(*draft.shell);
        if (!shell) return fail("shell 不是有效的命令 shell: " + *draft.shell);
        out.shell = *shell;
    }
    // Custom mode needs a cwdPath that is not blank; a blank one was dropped above, so it fails
    // here.
    if (out.cwd_mode == CwdMode::Custom && !out.cwd_path) return fail("自定义工作目录不能为空");
    // Lowercases ASCII letters only; other bytes stay unchanged.
    auto lower = [](std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    std::vector<std::string> seen;
    for (const auto& tag : draft.tags.value_or(std::vector<std::string>{})) {
        auto t = trimmed(tag);
        if (t.empty()) continue;
        auto key = lower(t);
        // Tags are deduplicated ignoring ASCII case, keeping the first spelling; for example,
        // "Build", "build " and "BUILD" give just "Build".
        if (std::ranges::find(seen, key) != seen.end()) continue;
        seen.push_back(key);
        out.tags.push_back(std::move(t));
    }
    out.description = draft.description ? trimmed(*draft.description) : "";
    out.requires_confirm = draft.requires_confirm.value_or(true);
    out.run_in_new_session = draft.run_in_new_session.value_or(false);
    return out;
}

// ASCII letters and digits are kept in lowercase, and each run of other bytes becomes one hyphen,
// with none at the start or end. For example, "Run Tests!" gives "run-tests", and "!!!" gives
// "command".
std::string command_file_slug(std::string_view name) {
    std::string out;
    bool separator = false;
    for (char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            separator = true;
            continue;
        }
        if (separator && !out.empty()) out += '-';
        separator = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out.empty() ? "command" : out;
}

Result<std::string> render_command_markdown(const FrontMatter* base, const NormalizedDraft& v,
                                            const std::vector<std::string>& allowed_tools) {
    // Starting from the existing front matter keeps the keys this code does not manage through an
    // update.
    FrontMatter fm = base ? *base : FrontMatter{};
    if (!is_blank(v.description)) fm.set("description", YAML::Node(v.description));
    else fm.remove("description");
    if (!allowed_tools.empty()) fm.set("allowed-tools", string_list_node(allowed_tools));
    else fm.remove("allowed-tools");
    // shell, cwd, requiresConfirm and runInNewSession are written when they differ from the
    // default or when the file already had the key, and are left out otherwise. For example,
    // confirmation on gives nothing for a new command but writes true over a file's
    // requiresConfirm: false.
    if (v.shell != CommandShell::Default || fm.has("shell"))
        fm.set("shell", YAML::Node(std::string(command_shell_name(v.shell))));
    else fm.remove("shell");
    if (v.cwd_mode != CwdMode::Project || fm.has("cwd"))
        fm.set("cwd", YAML::Node(std::string(cwd_mode_name(v.cwd_mode))));
    else fm.remove("cwd");
    if (v.cwd_path && !is_blank(*v.cwd_path)) fm.set("cwdPath", YAML::Node(*v.cwd_path));
    else fm.remove("cwdPath");
    // cwd_path is always dropped, so an update rewrites that spelling as cwdPath.
    fm.remove("cwd_path");
    if (!v.tags.empty()) fm.set("tags", string_list_node(v.tags));
    else fm.remove("tags");
    if (!v.requires_confirm || fm.has("requiresConfirm")) fm.set("requiresConfirm", YAML::Node(v.requires_confirm));
    else fm.remove("requiresConfirm");
    if (v.run_in_new_session || fm.has("runInNewSession"))
        fm.set("runInNewSession", YAML::Node(v.run_in_new_session));
    else fm.remove("runInNewSession");

    std::string yaml;
    try {
        yaml = emit_front_matter(fm);
    } catch (const YAML::Exception& ex) {
        return fail(std::string(ex.what()));
    }
    // Document markers are removed from the emitted YAML, so only the fences added below mark its
    // bounds.
    std::string y;
    std::string_view rest(yaml);
    bool first = true;
    while (true) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line != "---" && line != "...") {
            if (!first) y += '\n';
            y += line;
            first = false;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Trailing white space only; the template's leading indentation stays.
    const std::string_view whole(v.template_text);
    const auto kept = trim_unicode_space(whole);
    // Keeps everything up to the last non-space character; a blank template gives an empty string.
    const std::string t(whole.substr(0, kept.empty() ? 0 : static_cast<std::size_t>(kept.data() + kept.size() - whole.data())));
    // Without front matter, the file is just the template and a newline.
    if (is_blank(y)) return t + "\n";
    // For example, description "Run" and template "npm test" give "---\ndescription:
    // Run\n---\n\nnpm test\n".
    return "---\n" + y + "\n---\n\n" + t + "\n";
}

Result<CommandCatalog> list_commands(const OptionalProjectPath& project) {
    CommandCatalog catalog;
    auto dir = claude_commands_dir(project);
    // With no project, the result is an empty catalog without a workspace folder rather than an
    // error; a missing folder likewise gives an empty list.
    if (!dir) return catalog;
    catalog.workspace_dir = display_path_owned(*dir);
    std::error_code ec;
    if (!fs::exists(*dir, ec)) return catalog;
    auto files = command_files(*dir);
    if (!files) return fail(files.error());
    for (const auto& file : *files) {
        auto doc = parse_command_markdown(file);
        if (!doc) {
            std::fprintf(stderr, "skip invalid command markdown '%s': %s\n", display_path_owned(file).c_str(),
                         doc.error().c_str());
            continue;
        }
        catalog.commands.push_back(build_command_info(*doc));
    }
    // Most recently changed first; equal times are ordered by name in byte order.
    std::ranges::stable_sort(catalog.commands, [](const CommandInfo& a, const CommandInfo& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.name < b.name;
    });
    return catalog;
}

Result<CommandDocument> find_project_command(const OptionalProjectPath& project, std::string_view id) {
    auto dir = resolve_project_command_dir(project);
    if (!dir) return fail(dir.error());
    auto files = command_files(*dir);
    if (!files) return fail(files.error());
    for (const auto& file : *files) {
        auto doc = parse_command_markdown(file);
        if (!doc) return fail(doc.error());
        // Returns the first file in directory order whose id matches; a file that fails to parse
        // ends the search with its error.
        if (doc->id.value_or(file_stem_text(file)) == id) return doc;
    }
    return fail(std::string(kNotFound));
}

Result<CommandDetail> get_command_detail(std::string_view id, const OptionalProjectPath& project) {
    auto doc = find_project_command(project, id);
    if (!doc) return fail(doc.error());
    return CommandDetail{build_command_info(*doc), doc->raw_text};
}

namespace {

// Reading back gives the info as a later listing would see it, file time included.
Result<CommandInfo> write_and_read_back(const fs::path& path, const std::string& text) {
    if (auto w = write_file_atomic(path, text); !w) return fail(w.error());
    auto doc = parse_command_markdown(path);
    if (!doc) return fail(doc.error());
    return build_command_info(*doc);
}

}  // namespace

Result<CommandInfo> create_command(const CommandDraft& draft, const OptionalProjectPath& project) {
    auto dir = resolve_project_command_dir(project);
    if (!dir) return fail(dir.error());
    auto values = validate_command_draft(draft);
    if (!values) return fail(values.error());
    auto path = *dir / (command_file_slug(values->name) + ".md");
    std::error_code ec;
    // symlink_status is used so that a dangling link also counts as taken.
    if (fs::exists(fs::symlink_status(path, ec)))
        return fail("命令文件 '" + display_path(path) + "' 已存在");
    auto text = render_command_markdown(nullptr, *values, {});
    if (!text) return fail(text.error());
    return write_and_read_back(path, *text);
}

Result<CommandInfo> update_command(std::string_view id, const CommandDraft& draft,
                                   const OptionalProjectPath& project) {
    auto dir = resolve_project_command_dir(project);
    if (!dir) return fail(dir.error());
    auto existing = find_project_command(project, id);
    if (!existing) return fail(existing.error());
    auto values = validate_command_draft(draft);
    if (!values) return fail(values.error());
    auto path = *dir / (command_file_slug(values->name) + ".md");
    std::error_code ec;
    // moved means the new name slugs to another file. That target must be free, while rewriting
    // the command's own file is allowed.
    bool moved = path != existing->path;
    if (moved && fs::exists(fs::symlink_status(path, ec)))
        return fail("命令文件 '" + display_path(path) + "' 已存在");
    // The allowed-tools list comes from the existing file, not from the draft.
    auto text = render_command_markdown(&existing->front_matter, *values, existing->allowed_tools);
    if (!text) return fail(text.error());
    // The new file is written first and the old one removed after, so a failure in between leaves
    // both files rather than neither.
    if (auto w = write_file_atomic(path, *text); !w) return fail(w.error());
    if (moved && fs::exists(fs::symlink_status(existing->path, ec))) {
        fs::remove(existing->path, ec);
        if (ec) return fail(io_error(ec));
    }
    auto doc = parse_command_markdown(path);
    if (!doc) return fail(doc.error());
    return build_command_info(*doc);
}

Unit delete_command(std::string_view id, const OptionalProjectPath& project) {
    auto doc = find_project_command(project, id);
    if (!doc) return fail(doc.error());
    std::error_code ec;
    fs::remove(doc->path, ec);
    if (ec) return fail(io_error(ec));
    return {};
}

// Creates the folder when it is missing and returns its display path.
Result<std::string> ensure_command_store(const OptionalProjectPath& project) {
    auto dir = resolve_project_command_dir(project);
    if (!dir) return fail(dir.error());
    return display_path_owned(*dir);
}

}  // namespace mivora
