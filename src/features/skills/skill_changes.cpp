/*
 * Changes skills on disk: it moves a skill folder between its root's enabled and disabled folders,
 * creates a new skill from a template, makes sure a root folder exists, and installs one skill
 * into several agents' roots, either by copying a source folder or by writing a template. Files
 * are opened with O_NOFOLLOW and checked with fstat, and moves use a no-replace rename. Installing
 * checks every target and walks the whole source before anything is created, then removes in
 * reverse order the folders this call made if any step fails. Each change ends by parsing the
 * resulting SKILL.md text with read_skill_info, so the returned SkillInfo reflects what was
 * written.
 */
#include "features/skills/skill_changes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/json.hpp"
#include "core/project_paths.hpp"
#include "core/utf8_text.hpp"
#include "platform/process.hpp"

namespace mivora {
namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;

namespace {

// Recursion limit for the copy walks. The source itself is depth 0, so depth 32 is still copied
// and any folder at depth 33 fails the copy.
constexpr int kMaxCopyDepth = 32;

// Uses lstat, so a dangling link still counts as an existing entry; targets use this so that even
// a broken link blocks a rename or copy.
bool entry_exists_unfollowed(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Uses stat, so links are followed and a dangling link reports false.
bool exists_followed(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// create_directories succeeds when the folder already exists; only a real failure becomes the
// operating system's message.
Unit create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

// Loops because write may take only part of the buffer; an interrupted call (EINTR) is retried
// instead of failing.
Unit write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates or replaces a regular file (never through a link) with `text`.
Unit write_new_file(const fs::path& path, std::string_view text, bool must_be_new, mode_t mode = 0644) {
    // O_NOFOLLOW fails the open when the last component is a link. O_NONBLOCK keeps a pipe from
    // blocking the open, and the fstat check then refuses it. With must_be_new, O_EXCL fails on
    // any existing entry; otherwise O_TRUNC empties an existing file.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (must_be_new ? O_EXCL : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd) return fail(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    return write_all(fd.get(), text);
}

// Moves `from` to `to`, never replacing anything that appeared at `to` meanwhile.
Unit rename_no_replace(const fs::path& from, const fs::path& to) {
    // RENAME_NOREPLACE fails with EEXIST when `to` exists. EINVAL or ENOSYS means the flag is not
    // supported here, so the fallback checks `to` with lstat and then calls plain rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
    if (entry_exists_unfollowed(to)) return fail(os_error_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

// read_skill_text refuses a SKILL.md that is not a regular file, so a pipe cannot stall the
// re-read that follows a change.
Result<SkillInfo> read_installed(AgentKind agent, SkillScope scope, bool enabled, const fs::path& folder) {
    auto text = read_skill_text(folder / kSkillDocumentName);
    if (!text) return fail(text.error());
    return read_skill_info(agent, scope, enabled, folder, *text);
}

// The same four folder names that the fingerprint leaves out; both copy walks skip them at every
// depth.
bool is_skipped_entry(std::string_view name) {
    return name == ".git" || name == "node_modules" || name == "target" || name == "__pycache__";
}

// Walks the source as the copy will, before anything is created: a link or an entry that is not a
// folder or a regular file (a pipe would block the copy for good) refuses the import.
Unit check_copy_source(const fs::path& source, int depth) {
    // Past the limit this returns success, because copy_skill_directory fails at the same depth
    // and the install then rolls back.
    if (depth > kMaxCopyDepth) return {};  // the copy itself reports the depth and rolls back
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // increment(ec) reports errors through ec instead of throwing; an error on the last step
    // leaves the iterator at end, which is why ec is checked again after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error_text(ec.value()));
        const fs::path& entry = it->path();
        if (is_skipped_entry(entry.filename().native())) continue;
        struct stat st{};
        if (::lstat(entry.c_str(), &st) != 0) return fail(os_error_text(errno));
        // Links are refused rather than followed, so an import only takes files that really lie
        // under the source folder.
        if (S_ISLNK(st.st_mode))
            return fail(fmt::format("Import does not follow resource symlinks: {}", display_path(entry)));
        if (S_ISDIR(st.st_mode)) {
            if (auto inner = check_copy_source(entry, depth + 1); !inner) return inner;
        } else if (!S_ISREG(st.st_mode)) {
            return fail(fmt::format("Import does not copy special files: {}", display_path(entry)));
        }
    }
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

// Opens with O_NONBLOCK and O_NOCTTY so a pipe or terminal cannot block or take control. fstat
// then confirms a regular file, and blocking mode is restored for the reads. The output uses
// O_EXCL and keeps the source's permission bits, and data moves in 256 KiB pieces.
Unit copy_regular_file(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in) return fail(os_error_text(errno));
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return fail(fmt::format("Import does not copy special files: {}", display_path(from)));
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out) return fail(os_error_text(errno));
    std::string buffer(256 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        if (auto written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
            return written;
    }
    return {};
}

// Whether `inner` is `outer` or lies inside it, component by component.
bool path_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

// Lower-cases ASCII letters and keeps digits. Every other run of bytes becomes a single "-", never
// at the start. For example, "Hello, World!" becomes "hello-world": the comma gives "-", the space
// is dropped after it, and the trailing "-" is trimmed. An empty result becomes "new-skill". The
// result is cut to 64 bytes, then trailing dashes are trimmed again.
std::string slugify_skill_name(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        std::size_t length = 1;
        // A lead byte at 0x80 or above takes its continuation bytes with it, so one multi-byte
        // character yields one dash: "Café Bar" gives "caf-bar".
        if (c >= 0x80) {
            while (i + length < name.size() && is_utf8_continuation(static_cast<unsigned char>(name[i + length]))) ++length;
        }
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
        else if (!out.empty() && out.back() != '-') out.push_back('-');
        i += length;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    std::size_t start = out.find_first_not_of('-');
    out = start == std::string::npos ? std::string() : out.substr(start);
    if (out.empty()) return "new-skill";
    if (out.size() > 64) out.resize(64);
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// An absent or blank description falls back to kDefaultSkillDescription. Two spaces follow every
// newline so each line stays inside the "description: |" block scalar: "a\nb" becomes "a\n  b".
std::string skill_template_text(std::string_view folder_name, std::string_view trimmed_name,
                                const std::optional<std::string>& description) {
    std::string text(kDefaultSkillDescription);
    if (description) {
        std::string_view trimmed = trim_unicode_space(*description);
        if (!trimmed.empty()) text = std::string(trimmed);
    }
    std::string indented;
    for (char c : text) {
        indented.push_back(c);
        if (c == '\n') indented.append("  ");
    }
    return fmt::format(
        "---\nname: {}\ndescription: |\n  {}\n---\n\n# {}\n\n## Purpose\n\n- Describe what this skill does.\n\n"
        "## When to use\n\n- Describe the situations that should trigger this skill.\n\n## Instructions\n\n"
        "- Add the workflow and constraints here.\n",
        folder_name, indented, trimmed_name);
}

// The description is written as a one-line JSON string, which is also a valid YAML double-quoted
// scalar. error_handler_t::replace substitutes invalid UTF-8 instead of throwing.
std::string installed_skill_template_text(std::string_view folder_name, std::string_view trimmed_name,
                                          std::string_view description) {
    std::string_view trimmed = trim_unicode_space(description);
    const std::string quoted = json(std::string(trimmed.empty() ? kDefaultSkillDescription : trimmed)).dump(-1, ' ', false, json::error_handler_t::replace);
    return fmt::format("---\nname: {}\ndescription: {}\n---\n\n# {}\n\n## Instructions\n\n- Add the workflow and constraints here.\n",
                       folder_name, quoted, trimmed_name);
}

// `enabled` is the skill's current state and locates the source folder; `next_enabled` is the
// wanted state. When they are equal, nothing moves and the skill is only re-read.
Result<SkillInfo> set_skill_enabled(AgentKind agent, SkillScope scope, const std::string& folder_name, bool enabled,
                                    bool next_enabled, const std::optional<std::string>& project_path) {
    auto source = skill_folder_path(agent, scope, project_path, folder_name, enabled);
    if (!source) return fail(source.error());
    if (enabled == next_enabled) return read_installed(agent, scope, enabled, *source);
    if (!exists_followed(*source)) return fail(fmt::format("Skill '{}' does not exist", folder_name));
    const fs::path document = *source / kSkillDocumentName;
    std::error_code ec;
    const fs::path canonical = fs::canonical(document, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const std::string joined_text = display_path(document);
    const std::string canonical_text = display_path(canonical);
    struct stat own{};
    // lstat examines the folder entry itself. Renaming a linked folder moves only the link, so
    // only a real folder needs the check below.
    if (::lstat(source->c_str(), &own) != 0) return fail(os_error_text(errno));
    // Refuses the move when another catalog entry, under a different joined path, resolves to this
    // SKILL.md, because that link would break once this folder moved.
    if (!S_ISLNK(own.st_mode)) {
        auto catalog = list_skills(project_path);
        if (!catalog) return fail(catalog.error());
        for (const SkillInfo& skill : catalog->skills)
            if (skill.file_path != joined_text && skill.resolved_file_path == canonical_text)
                return fail(std::string(kSkillLinkedElsewhere));
    }
    auto root = skill_root_dirs(agent, scope, project_path);
    if (!root) return fail(root.error());
    if (!*root) return fail(std::string(kNoSkillRootError));
    const fs::path target_folder = next_enabled ? (*root)->enabled : (*root)->disabled;
    if (auto made = create_folders(target_folder); !made) return fail(made.error());
    const fs::path target = target_folder / folder_name;
    // Checked before the rename so the message names the target; rename_no_replace still refuses
    // if something appears after this check.
    if (entry_exists_unfollowed(target))
        return fail(fmt::format("Target directory '{}' already exists", display_path(target)));
    if (auto moved = rename_no_replace(*source, target); !moved) return fail(moved.error());
    return read_installed(agent, scope, next_enabled, target);
}

// The folder name is the slug of the trimmed name, and the skill is always created enabled. The
// returned info is parsed from the template text in memory rather than re-read from disk.
Result<SkillInfo> create_skill(AgentKind agent, SkillScope scope, const std::string& name,
                               const std::optional<std::string>& description,
                               const std::optional<std::string>& project_path) {
    const std::string_view trimmed = trim_unicode_space(name);
    if (trimmed.empty()) return fail(std::string(kSkillNameEmpty));
    const std::string folder_name = slugify_skill_name(trimmed);
    auto root = skill_root_dirs(agent, scope, project_path);
    if (!root) return fail(root.error());
    if (!*root) return fail(std::string(kNoSkillRootError));
    if (auto made = create_folders((*root)->enabled); !made) return fail(made.error());
    const fs::path folder = (*root)->enabled / folder_name;
    if (exists_followed(folder)) return fail(fmt::format("Skill '{}' already exists", folder_name));
    // mkdir also fails with EEXIST on an entry that exists_followed missed, such as a dangling
    // link.
    if (::mkdir(folder.c_str(), 0755) != 0) return fail(os_error_text(errno));
    const std::string text = skill_template_text(folder_name, trimmed, description);
    if (auto written = write_new_file(folder / kSkillDocumentName, text, false); !written) return fail(written.error());
    return read_skill_info(agent, scope, true, folder, text);
}

// Returns the display path of the enabled or disabled folder after creating it and any missing
// parents.
Result<std::string> ensure_skill_directory(AgentKind agent, SkillScope scope, bool enabled,
                                           const std::optional<std::string>& project_path) {
    auto root = skill_root_dirs(agent, scope, project_path);
    if (!root) return fail(root.error());
    if (!*root) return fail(std::string(kNoSkillRootError));
    const fs::path folder = enabled ? (*root)->enabled : (*root)->disabled;
    if (auto made = create_folders(folder); !made) return fail(made.error());
    return display_path(folder);
}

// `destination` must already exist. Each subfolder is made with mode 0755 before recursing into
// it. Any entry that is not a folder goes to copy_regular_file, which refuses special files
// through its fstat check.
Unit copy_skill_directory(const fs::path& source, const fs::path& destination, int depth) {
    if (depth > kMaxCopyDepth) return fail("Skill directory is nested too deeply");
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error_text(ec.value()));
        const fs::path& entry = it->path();
        const fs::path name = entry.filename();
        if (is_skipped_entry(name.native())) continue;
        struct stat st{};
        if (::lstat(entry.c_str(), &st) != 0) return fail(os_error_text(errno));
        if (S_ISLNK(st.st_mode))
            return fail(fmt::format("Import does not follow resource symlinks: {}", display_path(entry)));
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir((destination / name).c_str(), 0755) != 0) return fail(os_error_text(errno));
            if (auto inner = copy_skill_directory(entry, destination / name, depth + 1); !inner) return inner;
        } else if (auto copied = copy_regular_file(entry, destination / name); !copied) {
            return copied;
        }
    }
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

// Steps: derive a folder name, collect the distinct target roots, check every target, walk the
// source, then create everything inside `install`, rolling back on failure.
Result<std::vector<SkillInfo>> install_skill(const SkillInstallRequest& request) {
    if (request.agents.empty()) return fail("Select at least one agent");
    std::optional<fs::path> source;
    std::string folder_name;
    std::string trimmed_name;
    if (request.source_directory) {
        // The source is canonicalized first, so its basename and the containment test below see
        // the real folder; its SKILL.md must be a regular file after links.
        source = canonicalize_simplified(fs::path(*request.source_directory));
        struct stat st{};
        if (::stat((*source / kSkillDocumentName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail("Select a skill directory containing SKILL.md");
        const fs::path name = source->filename();
        if (name.empty() || name == "." || name == ".." || find_utf8_error(name.native()))
            return fail("Invalid source directory");
        folder_name = name.native();
    } else {
        trimmed_name = std::string(trim_unicode_space(request.name));
        if (trimmed_name.empty()) return fail(std::string(kSkillNameEmpty));
        folder_name = slugify_skill_name(trimmed_name);
    }
    if (auto valid = validate_skill_folder_name(folder_name); !valid) return fail(valid.error());

    struct Target {
        AgentKind agent;
        fs::path enabled;
    };
    std::vector<Target> targets;
    for (AgentKind agent : request.agents) {
        auto root = skill_root_dirs(agent, request.scope, request.project_path);
        if (!root) return fail(root.error());
        if (!*root) return fail(std::string(kNoSkillRootError));
        // Agents that share one enabled folder get one copy; the first agent listed is the one
        // used to read it back.
        const bool seen = std::any_of(targets.begin(), targets.end(),
                                      [&](const Target& t) { return t.enabled == (*root)->enabled; });
        if (!seen) targets.push_back({agent, (*root)->enabled});
    }
    for (const Target& target : targets) {
        if (source) {
            // Walks up to the nearest existing ancestor of the target root and canonicalizes it.
            // For example, with source /p/skill and a missing root /p/skill/.x/skills, the
            // ancestor is /p/skill, so the import is refused instead of copying into itself.
            fs::path existing = target.enabled;
            while (!exists_followed(existing)) {
                if (!existing.has_parent_path() || existing.parent_path() == existing)
                    return fail("Invalid target directory");
                existing = existing.parent_path();
            }
            const fs::path resolved = canonicalize_simplified(fs::path(display_path(existing)));
            if (path_within(resolved, *source)) return fail("Import destination cannot be inside the source directory");
        }
        // Every destination is checked before any is created, so one taken target fails the
        // install without side effects.
        const fs::path destination = target.enabled / folder_name;
        if (entry_exists_unfollowed(destination))
            return fail(fmt::format("Target already exists: {}", display_path(destination)));
    }
    // The whole source is walked before creating anything, so a link or special file deep inside
    // refuses the import without leaving partial folders.
    if (source) {
        if (auto checked = check_copy_source(*source, 0); !checked) return fail(checked.error());
    }
    const std::string text =
        source ? std::string() : installed_skill_template_text(folder_name, trimmed_name, request.description);

    // A folder is recorded only after its mkdir succeeds, so rollback never removes a folder this
    // call did not create.
    std::vector<fs::path> created;
    auto install = [&]() -> Result<std::vector<SkillInfo>> {
        for (const Target& target : targets) {
            if (auto made = create_folders(target.enabled); !made) return fail(made.error());
            const fs::path folder = target.enabled / folder_name;
            if (::mkdir(folder.c_str(), 0755) != 0) return fail(os_error_text(errno));
            created.push_back(folder);
            if (source) {
                if (auto copied = copy_skill_directory(*source, folder, 0); !copied) return fail(copied.error());
            } else if (auto written = write_new_file(folder / kSkillDocumentName, text, true); !written) {
                return fail(written.error());
            }
            // Parsing each copy right after writing it makes a SKILL.md that does not parse fail
            // the install and roll back the earlier targets too.
            if (auto read = read_installed(target.agent, request.scope, true, folder); !read) return fail(read.error());
        }
        std::vector<SkillInfo> out;
        for (const Target& target : targets) {
            auto read = read_installed(target.agent, request.scope, true, target.enabled / folder_name);
            if (!read) return fail(read.error());
            out.push_back(std::move(*read));
        }
        return out;
    };
    auto installed = install();
    if (installed) return installed;
    // Removes created folders newest first. The first removal that fails stops the rollback and
    // reports both errors; any older folders are left in place.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        std::error_code ec;
        fs::remove_all(*it, ec);
        if (ec)
            return fail(fmt::format("{}; rollback failed for {}: {}", installed.error(), display_path(*it),
                                    os_error_text(ec.value())));
    }
    return fail(installed.error());
}

}  // namespace mivora
