/*
 * Resolves text clicked in a terminal to existing files or folders. resolve_terminal_link_targets
 * tries a home-relative path, then an absolute one, then the path below the working directory and
 * the project root. For a bare name it falls back to a bounded depth-first search of the project.
 * Every hit passes through link_target_info, which canonicalizes it and marks whether it lies in
 * the project. resolve_project_link_target instead checks one path lexically against the project
 * root. path_within_root compares path components byte for byte, while names_equal_ignoring_case
 * compares names after Unicode lower-casing.
 */
#include "features/terminal_extras/terminal_links.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "agents/session_titles/unicode_properties.hpp"
#include "core/paths.hpp"
#include "core/project_paths.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// Folder names the project search never descends into, compared ignoring case. An entry with one
// of these names can still be matched as a target, because matching happens before the descent
// check.
constexpr std::array<std::string_view, 12> kNeverEntered = {
    ".git", ".svn", "node_modules", "target", "dist", "build", ".next", ".nuxt", "coverage", "__pycache__", ".cache", "vendor"};

// Only the six ASCII white-space characters are stripped.
std::string trim_white(std::string_view text) {
    auto white = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && white(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && white(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

bool only_white(std::string_view text) { return trim_white(text).empty(); }

// fs::canonical fails on a missing path, so an empty result also stands for "does not exist".
std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// No root when the project path is empty, does not resolve, or is not a folder; without a root the
// search is off and nothing is marked in-project.
std::optional<fs::path> project_root_of(std::string_view project_path) {
    if (project_path.empty()) return std::nullopt;
    auto root = canonical_or_none(fs::path(std::string(project_path)));
    if (!root) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*root, ec)) return std::nullopt;
    return root;
}

// The first loop only advances `p` once per root component, without comparing them, so callers
// check path_within_root first. For example, path /a/b/c/d under root /a/b gives "c/d", and a path
// equal to its root gives "".
std::string relative_below(const fs::path& path, const fs::path& root) {
    std::string out;
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    }
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out += '/';
        out += p->string();
    }
    return out;
}

// The target a candidate names: it must exist (links followed) and not be a link itself.
std::optional<TerminalLinkTarget> link_target_info(const fs::path& candidate, const std::optional<fs::path>& root) {
    auto canonical = canonical_or_none(candidate);
    if (!canonical) return std::nullopt;
    std::error_code ec;
    const auto status = fs::status(*canonical, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    // The canonical form has no links left; a link that still shows here is a dangling loop.
    const auto own = fs::symlink_status(*canonical, ec);
    if (ec || fs::is_symlink(own)) return std::nullopt;
    TerminalLinkTarget target;
    target.path = canonical->string();
    target.kind = fs::is_directory(status) ? "directory" : "file";
    // A root-relative path is set only for targets inside the root.
    if (root && path_within_root(*canonical, *root)) {
        target.in_project = true;
        target.project_relative_path = relative_below(*canonical, *root);
    }
    return target;
}

bool is_never_entered(std::string_view name) {
    return std::any_of(kNeverEntered.begin(), kNeverEntered.end(),
                       [&](std::string_view skip) { return names_equal_ignoring_case(name, skip); });
}

// Depth-first over a stack of (folder, depth) pairs. The search stops at kLinkSearchTime,
// kLinkEntryLimit examined entries or kLinkTargetLimit targets. Hitting any limit, or finding an
// unreadable folder or entry, sets `truncated`.
TerminalLinkResolution search_project(const fs::path& root, const std::string& name, const LinkSearchEnvironment& env) {
    TerminalLinkResolution result;
    const auto start = env.now();
    auto out_of_time = [&] { return env.now() - start >= kLinkSearchTime; };
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    std::size_t examined = 0;
    bool stop = false;
    while (!stack.empty() && !stop) {
        if (out_of_time()) {
            result.truncated = true;
            break;
        }
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        auto canonical = canonical_or_none(folder);
        // A folder whose canonical form leaves the root is not listed and counts as truncation.
        if (!canonical || !path_within_root(*canonical, root)) {
            result.truncated = true;
            continue;
        }
        std::error_code ec;
        fs::directory_iterator it(*canonical, ec);
        if (ec) {
            result.truncated = true;
            continue;
        }
        // increment(ec) reports an iteration error through `ec` instead of throwing; that ends
        // only this folder's listing.
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) {
                result.truncated = true;
                break;
            }
            if (examined >= kLinkEntryLimit || out_of_time()) {
                result.truncated = true;
                stop = true;
                break;
            }
            ++examined;
            std::error_code entry_ec;
            const auto own = it->symlink_status(entry_ec);
            if (entry_ec) {
                result.truncated = true;
                continue;
            }
            // Symbolic links are neither matched nor entered.
            if (fs::is_symlink(own)) continue;
            const std::string entry_name = it->path().filename().string();
            if (names_equal_ignoring_case(entry_name, name)) {
                auto target = link_target_info(it->path(), root);
                // Only targets inside the project are kept, and a target equal to one already
                // found is skipped.
                if (target && target->in_project &&
                    std::find(result.targets.begin(), result.targets.end(), *target) == result.targets.end()) {
                    // The target limit is checked only when a new target would be added.
                    if (result.targets.size() >= kLinkTargetLimit) {
                        result.truncated = true;
                        stop = true;
                        break;
                    }
                    result.targets.push_back(std::move(*target));
                }
            }
            if (fs::is_directory(own) && !is_never_entered(entry_name)) {
                // With the root at depth 0, folders up to depth kLinkDepthLimit are listed. For a
                // limit of 3, children of a depth-3 folder are not pushed and set `truncated`
                // instead.
                if (depth > kLinkDepthLimit - 1)
                    result.truncated = true;
                else
                    stack.emplace_back(it->path(), depth + 1);
            }
        }
    }
    // Sorting by path keeps results independent of directory listing order.
    std::sort(result.targets.begin(), result.targets.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return result;
}

TerminalLinkResolution single(const fs::path& candidate, const std::optional<fs::path>& root) {
    TerminalLinkResolution result;
    if (auto target = link_target_info(candidate, root)) result.targets.push_back(std::move(*target));
    return result;
}

}  // namespace

json to_json(const TerminalLinkTarget& target) {
    json out = json::object();
    out["path"] = target.path;
    out["kind"] = target.kind;
    out["inProject"] = target.in_project;
    if (target.in_project && target.project_relative_path) out["projectRelativePath"] = *target.project_relative_path;
    return out;
}

json to_json(const TerminalLinkResolution& resolution) {
    json targets = json::array();
    for (const auto& target : resolution.targets) targets.push_back(to_json(target));
    json out = json::object();
    out["targets"] = std::move(targets);
    out["truncated"] = resolution.truncated;
    return out;
}

json to_json(const ProjectLinkTarget& target) {
    json out = json::object();
    out["path"] = target.path;
    out["kind"] = target.kind;
    return out;
}

// Exact bytes short-cut the comparison; otherwise both names are Unicode lower-cased.
bool names_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return unicode::to_lower(a) == unicode::to_lower(b);
}

// A purely lexical test. With root /a/b, the path /a/bc fails because "bc" differs from "b", while
// /a/b/ passes.
bool path_within_root(const fs::path& path, const fs::path& root) {
    // POSIX names are case-sensitive: components compare byte for byte; empty ones (a trailing
    // separator) do not count.
    std::vector<std::string> p, r;
    for (const auto& part : path)
        if (!part.empty()) p.push_back(part.string());
    for (const auto& part : root)
        if (!part.empty()) r.push_back(part.string());
    if (p.size() < r.size()) return false;
    return std::equal(r.begin(), r.end(), p.begin());
}

LinkSearchEnvironment default_link_search_environment() {
    return {.home = [] { return home_dir(); }, .now = [] { return std::chrono::steady_clock::now(); }};
}

Result<TerminalLinkResolution> resolve_terminal_link_targets(std::string_view project_path,
                                                             std::string_view working_directory, std::string_view raw,
                                                             const LinkSearchEnvironment& env) {
    // The text is trimmed first. NUL, CR, LF or "://" anywhere refuses it; the three-character
    // string_view is what lets the NUL byte be searched for.
    const std::string path = trim_white(raw);
    if (path.empty() || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
        path.find("://") != std::string::npos)
        return fail(std::string(kInvalidLocalFilePath));

    const auto root = project_root_of(project_path);

    // A blank working directory means the root; an absolute one is used as is; a relative one
    // counts only under a root, and otherwise there is no base.
    std::optional<fs::path> base;
    if (only_white(working_directory)) {
        base = root;
    } else {
        const fs::path wd{std::string(working_directory)};
        if (wd.is_absolute())
            base = wd;
        else if (root)
            base = *root / wd;
    }

    // Only "~" and "~/..." are expanded; a missing or empty home folder fails with kNoHomeFolder.
    if (path == "~" || path.starts_with("~/")) {
        auto home = env.home ? env.home() : Result<fs::path>(fail(std::string(kNoHomeFolder)));
        if (!home || home->empty()) return fail(std::string(kNoHomeFolder));
        return single(path == "~" ? *home : *home / path.substr(2), root);
    }

    const fs::path given{path};
    if (given.is_absolute()) return single(given, root);

    // The base is tried before the root, and the first existing target is returned alone.
    for (const auto& folder : {base, root}) {
        if (!folder) continue;
        if (auto target = link_target_info(*folder / given, root)) {
            TerminalLinkResolution result;
            result.targets.push_back(std::move(*target));
            return result;
        }
    }
    // Only a bare name (no separator, not "." or "..") starts the search; anything else that was
    // not found gives an empty, successful result.
    if (root && path.find_first_of("/\\") == std::string::npos && path != "." && path != "..")
        return search_project(*root, path, env);
    return TerminalLinkResolution{};
}

Result<ProjectLinkTarget> resolve_project_link_target(std::string_view project_path, std::string_view path) {
    const fs::path root = canonicalize_simplified(fs::path(std::string(project_path)));
    std::error_code ec;
    if (project_path.empty() || !fs::is_directory(root, ec)) return fail("项目目录不存在");
    const std::string trimmed = trim_white(path);
    // A blank path names the project root itself.
    fs::path candidate = trimmed.empty() ? root : canonicalize_simplified(fs::path(trimmed));
    // A path that does not resolve cannot leave the project through "..".
    candidate = candidate.lexically_normal();
    // The normalized candidate is compared with the root component by component before anything on
    // disk is read.
    if (!path_within_root(candidate, root)) return fail("不允许访问项目目录之外的路径");
    const auto status = fs::status(candidate, ec);
    if (ec || !fs::exists(status)) return fail("目标路径不存在或无法访问");
    const auto own = fs::symlink_status(candidate, ec);
    // An error from symlink_status is not treated as a failure, since fs::status already
    // succeeded.
    if (!ec && fs::is_symlink(own)) return fail("目标路径不是文件或目录");
    if (fs::is_directory(status)) return ProjectLinkTarget{candidate.string(), "directory"};
    if (fs::is_regular_file(status)) return ProjectLinkTarget{candidate.string(), "file"};
    return fail("目标路径不是文件或目录");
}

}  // namespace mivora
