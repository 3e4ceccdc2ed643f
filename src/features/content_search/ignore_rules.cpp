/*
 * Builds the ignore rules for a content search from .rgignore, .ignore and .gitignore files, the
 * repository's info/exclude and the user's global excludes file. parse_ignore_text turns each line
 * into an IgnoreRule whose glob is compiled with separators kept literal. ignore_verdict gives the
 * last matching rule of one file, and IgnoreChain::ignored asks the chain's files from the deepest
 * folder up. ignore_chain_for builds a chain from the file-system root down to a scope, and
 * descend_ignore_chain extends it as the walker enters subfolders. A finished chain is only read.
 */
#include "features/content_search/ignore_rules.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mivora {
namespace fs = std::filesystem;
namespace {

// An unreadable or missing file gives empty text, which then yields no rules.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Strips spaces, tabs, CR and LF at both ends, so CRLF config lines compare the same as LF lines.
std::string trim(std::string s) {
    auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && sp(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && sp(s[i])) ++i;
    return s.substr(i);
}

// "~/x" becomes "$HOME/x" by keeping the slash after the tilde. Without HOME, or with "~user/..."
// or "~" alone, the path is left unchanged.
std::string expand_home(std::string p) {
    if (p.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home) p = std::string(home) + p.substr(1);
    }
    return p;
}

// core.excludesFile from a git configuration file (the simple "[core]" / "excludesfile = x" form).
std::optional<std::string> excludes_file_from_config(const fs::path& config) {
    // Section and key names are compared in lower case. A later excludesfile line overwrites an
    // earlier one, so the last one in the [core] section wins.
    std::istringstream in(read_text(config));
    std::string line;
    bool in_core = false;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // "[core]" gives "core". A header such as [core "x"] does not equal "core", so the
            // lines after it are not read as core keys.
            std::string section = line.substr(1, line.find(']') - 1);
            for (auto& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_core = trim(section) == "core";
            continue;
        }
        if (!in_core) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "excludesfile") continue;
        std::string value = trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // A value quoted on both ends is unquoted first, so "~/ign" expands the same as ~/ign.
        found = expand_home(value);
    }
    return found;
}

}  // namespace

fs::path global_excludes_path() {
    fs::path config;
    if (const char* g = std::getenv("GIT_CONFIG_GLOBAL")) {
        config = g;
    } else if (const char* home = std::getenv("HOME")) {
        config = fs::path(home) / ".gitconfig";
    }
    if (!config.empty())
        if (auto f = excludes_file_from_config(config)) return *f;
    // An empty XDG_CONFIG_HOME counts as unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "git" / "ignore";
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "git" / "ignore";
    return {};
}

// Any ".git" entry counts, directory or file. An error from exists() reads as absent.
std::optional<fs::path> git_work_tree_of(const fs::path& folder) {
    for (fs::path p = folder;; p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p / ".git", ec)) return p;
        // Stops at the root, where parent_path() returns the same path, and for relative paths
        // when the path runs out to empty.
        if (p == p.parent_path() || p.empty()) return std::nullopt;
    }
}

namespace {

// A purely lexical prefix test with no normalisation. Empty components of base, as from a trailing
// slash, are skipped. Example: base /r and path /r/a/b give "a/b". A path equal to base gives "",
// and a path outside base gives none.
std::optional<std::string> relative_text(const fs::path& base, const fs::path& path) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        if (b->empty()) continue;
        // Paths that differ only in spelling, such as "/r/./a" against base "/r", fail this test.
        if (p == path.end() || *b != *p) return std::nullopt;
    }
    std::string out;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out += '/';
        out += p->string();
    }
    return out;
}

// .rgignore is pushed before .ignore. Since ignored() returns the first file with a verdict,
// .rgignore overrides .ignore in the same folder.
void read_local(IgnoreChain& chain, const fs::path& folder) {
    for (const char* name : {".rgignore", ".ignore"})
        if (auto f = read_ignore_file(folder, folder / name)) chain.local.push_back(std::move(*f));
    if (chain.in_git)
        if (auto f = read_ignore_file(folder, folder / ".gitignore")) chain.git_local.push_back(std::move(*f));
}

}  // namespace

// Lines are split on '\n' and a trailing '\r' is dropped. A leading "!" negates the rule, and "\!"
// or "\#" keeps the character literal. A trailing "/" limits the rule to folders. Example:
// "/build/" becomes folder-only and anchored with glob "build", while "docs/" stays unanchored and
// matches a folder named docs at any depth.
IgnoreFile parse_ignore_text(const fs::path& base, std::string_view text) {
    IgnoreFile file{base, {}};
    size_t start = 0;
    // Setting start to size+1 ends the loop after a final line without a newline. Text "a\nb"
    // yields "a" and "b", and "a\n" yields "a" and an empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Trailing unescaped spaces are not part of the pattern.
        while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        IgnoreRule rule{};
        if (line[0] == '!') {
            rule.negated = true;
            line.erase(0, 1);
        } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
            line.erase(0, 1);
        }
        if (!line.empty() && line.back() == '/') {
            rule.folder_only = true;
            line.pop_back();
        }
        if (line.empty()) continue;
        // A slash anywhere except at the end anchors the rule to the path relative to the base,
        // and a leading slash is then only a marker.
        if (line.find('/') != std::string::npos) {
            rule.anchored = true;
            if (line[0] == '/') line.erase(0, 1);
        }
        if (rule.anchored && line.ends_with("/**")) line += "/*";  // "a/**" is everything inside a
        // Because separators are literal, "*" never crosses "/". A line whose glob fails to
        // compile is dropped, and the rest of the file still counts.
        auto glob = Glob::compile(line, GlobOptions{.literal_separator = true, .case_insensitive = false});
        if (!glob) continue;
        rule.glob = std::move(*glob);
        file.rules.push_back(std::move(rule));
    }
    return file;
}

std::optional<IgnoreFile> read_ignore_file(const fs::path& base, const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto f = parse_ignore_text(base, read_text(file));
    if (f.rules.empty()) return std::nullopt;
    return f;
}

// Unanchored rules see only the last path component, so "*.log" matches "a/b/x.log" through
// "x.log". Walking the rules in reverse makes the last matching line decide.
std::optional<bool> ignore_verdict(const IgnoreFile& file, const fs::path& path, bool is_folder) {
    auto rel = relative_text(file.base, path);
    if (!rel || rel->empty()) return std::nullopt;
    auto slash = rel->rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(*rel) : std::string_view(*rel).substr(slash + 1);
    for (auto it = file.rules.rbegin(); it != file.rules.rend(); ++it) {
        if (it->folder_only && !is_folder) continue;
        bool hit = it->anchored ? it->glob.matches(*rel) : it->glob.matches(name);
        if (hit) return !it->negated;
    }
    return std::nullopt;
}

// Every .rgignore and .ignore file in the chain is asked before any .gitignore. A verdict from an
// ancestor's .ignore therefore outranks a deeper .gitignore.
bool IgnoreChain::ignored(const fs::path& path, bool is_folder) const {
    for (const IgnoreChain* c = this; c; c = c->parent.get())
        for (const auto& f : c->local)
            if (auto v = ignore_verdict(f, path, is_folder)) return *v;
    // Outside a work tree only .rgignore and .ignore files apply.
    if (!in_git) return false;
    for (const IgnoreChain* c = this; c; c = c->parent.get())
        for (const auto& f : c->git_local)
            if (auto v = ignore_verdict(f, path, is_folder)) return *v;
    // git_global holds info/exclude before the global excludes file, so the repository's exclude
    // wins over the user's.
    if (git_global)
        for (const auto& f : *git_global)
            if (auto v = ignore_verdict(f, path, is_folder)) return *v;
    return false;
}

namespace {

// Both files are read relative to the work-tree top. Files that are missing or have no rules are
// not added.
std::shared_ptr<const std::vector<IgnoreFile>> repository_excludes(const fs::path& work_tree) {
    auto globals = std::make_shared<std::vector<IgnoreFile>>();
    if (auto f = read_ignore_file(work_tree, work_tree / ".git" / "info" / "exclude")) globals->push_back(std::move(*f));
    auto global = global_excludes_path();
    if (!global.empty())
        if (auto f = read_ignore_file(work_tree, global)) globals->push_back(std::move(*f));
    return globals;
}

}  // namespace

// Folders are collected from the scope up to the root and then linked from the root down, so each
// node's parent is the folder above it. Example: scope /r/a in work tree /r gives nodes /, /r and
// /r/a.
std::shared_ptr<const IgnoreChain> ignore_chain_for(const fs::path& folder) {
    auto work_tree = git_work_tree_of(folder);
    std::shared_ptr<const std::vector<IgnoreFile>> globals;
    if (work_tree) globals = repository_excludes(*work_tree);
    std::vector<fs::path> folders;
    for (fs::path p = folder;; p = p.parent_path()) {
        folders.push_back(p);
        if (p == p.parent_path() || p.empty()) break;
    }
    std::shared_ptr<const IgnoreChain> chain;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        auto c = std::make_shared<IgnoreChain>();
        c->parent = chain;
        c->folder = *it;
        // .gitignore files count from the work tree's top down only.
        c->in_git = work_tree && relative_text(*work_tree, *it).has_value();
        c->git_global = globals;
        // read_local still sees the per-folder in_git, so in the example only /r and /r/a have
        // their .gitignore read, not /.
        read_local(*c, *it);
        // After reading, every node of a chain in a work tree is marked in_git, so ignored()
        // consults git_local and git_global from any node.
        c->in_git = work_tree.has_value();
        chain = std::move(c);
    }
    return chain;
}

// A folder holding ".git" starts a nested repository. Its excludes replace the inherited ones for
// that subtree.
std::shared_ptr<const IgnoreChain> descend_ignore_chain(const std::shared_ptr<const IgnoreChain>& parent, const fs::path& folder) {
    auto c = std::make_shared<IgnoreChain>();
    c->parent = parent;
    c->folder = folder;
    c->in_git = parent->in_git;
    c->git_global = parent->git_global;
    std::error_code ec;
    bool repository_top = fs::exists(folder / ".git", ec);
    if (repository_top) {
        // A repository inside the walk: its own excludes apply from here down.
        c->in_git = true;
        c->git_global = repository_excludes(folder);
    }
    read_local(*c, folder);
    // When the folder adds nothing, the parent chain itself is returned, so ordinary folders cost
    // no new node.
    if (!repository_top && c->local.empty() && c->git_local.empty()) return parent;
    return c;
}

}  // namespace mivora
