#pragma once
// Our gitignore matcher: the rules of one ignore file, and the chain of ignore files that applies
// to a folder while the walker descends.
//
// Sources, strongest first: ".rgignore", ".ignore" (everywhere), ".gitignore" (only inside a git
// work tree), then the repository's ".git/info/exclude", then the user's global excludes file
// (core.excludesFile of the git configuration named by GIT_CONFIG_GLOBAL or ~/.gitconfig, else
// $XDG_CONFIG_HOME/git/ignore). Within one source, a deeper folder's file wins over its parents';
// within one file the last matching line wins ("!" re-includes). Rules are matched against the
// path relative to the folder that holds the file.
//
// Immutable once built; a chain is shared by the walker threads through shared_ptr.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/content_search/search_globs.hpp"

namespace mivora {

struct IgnoreRule {
    Glob glob;
    bool negated = false;
    bool folder_only = false;
    bool anchored = false;  // matched against the whole relative path, not only against names
};

struct IgnoreFile {
    std::filesystem::path base;  // the folder the rules are relative to
    std::vector<IgnoreRule> rules;
};

// Parses ignore-file text; lines that do not compile are passed over.
IgnoreFile parse_ignore_text(const std::filesystem::path& base, std::string_view text);
std::optional<IgnoreFile> read_ignore_file(const std::filesystem::path& base, const std::filesystem::path& file);

// Last matching rule of one file: true = ignored, false = re-included, none = no rule matched.
std::optional<bool> ignore_verdict(const IgnoreFile& file, const std::filesystem::path& path, bool is_folder);

// The ignore files that apply inside one folder.
struct IgnoreChain {
    std::shared_ptr<const IgnoreChain> parent;
    std::filesystem::path folder;
    std::vector<IgnoreFile> local;      // .rgignore, .ignore of this folder
    std::vector<IgnoreFile> git_local;  // .gitignore of this folder (inside a work tree)
    // Shared by the whole chain (set at the chain's top):
    bool in_git = false;
    std::shared_ptr<const std::vector<IgnoreFile>> git_global;  // info/exclude, then global excludes

    bool ignored(const std::filesystem::path& path, bool is_folder) const;
};

// The user's global excludes file (empty when none is configured).
std::filesystem::path global_excludes_path();
// The top of the git work tree that holds `folder` (".git" in it or above), if any.
std::optional<std::filesystem::path> git_work_tree_of(const std::filesystem::path& folder);

// The chain for `folder`, with the ignore files of every folder from the file-system root down
// (so the scope's parents count) and the repository's excludes when `folder` lies in a work tree.
std::shared_ptr<const IgnoreChain> ignore_chain_for(const std::filesystem::path& folder);

// The chain of a subfolder, reading its own ignore files.
std::shared_ptr<const IgnoreChain> descend_ignore_chain(const std::shared_ptr<const IgnoreChain>& parent,
                                                       const std::filesystem::path& folder);

}  // namespace mivora
