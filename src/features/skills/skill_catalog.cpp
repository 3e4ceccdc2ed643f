/*
 * Finds installed skills on disk for every agent and scope, reads each skill's document and
 * frontmatter, fingerprints its folder's contents and marks skills that share a name.
 * `list_skills` gets each agent and scope's enabled and disabled folders from `skill_root_dirs`.
 * `scan_skill_folder` turns every subfolder holding the skill document into a `SkillInfo` through
 * `read_skill_info`, and `mark_skill_conflicts` then groups and orders the whole list. The
 * fingerprint is a SHA-256 over the sorted relative paths, file bytes and link targets, so it
 * changes with any content edit, rename or link retarget. Files are opened non-blocking and
 * checked to be regular before reading, so a FIFO or device inside a skill folder does not stall a
 * scan.
 */
#include "features/skills/skill_catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/random.hpp"
#include "core/utf8_text.hpp"
#include "features/skills/skill_frontmatter.hpp"
#include "platform/process.hpp"

namespace mivora {
namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;

namespace {

// Read chunk size, 256 KiB, for skill documents and fingerprinting.
constexpr std::size_t kReadPiece = 256 * 1024;

// Folders with these exact names are not entered, at any depth, when files are collected.
bool is_skipped_folder(std::string_view name) {
    return name == ".git" || name == "node_modules" || name == "target" || name == "__pycache__";
}

// Opens a regular file for reading (links followed) without ever blocking on a pipe or device.
Result<UniqueFd> open_regular_file(const fs::path& path, bool follow_links, bool* not_regular = nullptr) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling terminal. With O_NOFOLLOW, a final link makes the open fail.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!follow_links) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return fail(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    // A directory is reported as an OS "is a directory" error and does not set `not_regular`.
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) {
        if (not_regular) *not_regular = true;
        return fail("not a regular file");
    }
    // A regular file reads normally from here on.
    const int current = ::fcntl(fd.get(), F_GETFL);
    // Clears only O_NONBLOCK and keeps the other open flags.
    if (current >= 0) (void)::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK);
    return fd;
}

// Owns one SHA-256 context for its lifetime; copying is deleted so the context is freed exactly
// once.
struct DigestContext {
    DigestContext() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
    // Finalizes the digest, so it is the last call on the context; the result is lowercase or
    // uppercase hex as `to_hex` produces.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx, digest, &size);
        return to_hex(digest, size);
    }
    EVP_MD_CTX* ctx;
};

// Recursively lists a folder in directory order. Links are recorded as entries themselves and
// never followed or entered. Real directories are entered unless skipped, and regular files other
// than ".DS_Store" are kept; sockets, FIFOs and devices are left out. Any listing or lstat error
// ends the whole collection.
Unit collect_into(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error_text(ec.value()));
        const fs::path& entry = it->path();
        struct stat st{};
        // lstat, so a link is classified as a link rather than as its target.
        if (::lstat(entry.c_str(), &st) != 0) return fail(os_error_text(errno));
        const std::string name = entry.filename().string();
        if (S_ISLNK(st.st_mode)) {
            out.push_back(entry);
        } else if (S_ISDIR(st.st_mode)) {
            if (is_skipped_folder(name)) continue;
            if (auto inner = collect_into(entry, out); !inner) return inner;
        } else if (S_ISREG(st.st_mode)) {
            if (name == ".DS_Store") continue;
            out.push_back(entry);
        }
    }
    // An error from the last increment turns the iterator into the end iterator, which ends the
    // loop before the check inside it, so it is caught here.
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

// Streams a file's bytes into the digest through the caller's reused buffer, retrying reads
// interrupted by signals.
Unit feed_file(DigestContext& digest, const fs::path& path, std::string& buffer) {
    // Never follows a link here: an entry that became a link since it was listed is refused.
    auto fd = open_regular_file(path, false);
    if (!fd) return fail(fd.error());
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return {};
}

// The link's own target text, unresolved, decoded as lossy UTF-8.
Result<std::string> read_link_text(const fs::path& path) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return decode_utf8_lossy(target.native());
}

// The last component of a folder path, trailing separators ignored.
std::optional<fs::path> last_component(const fs::path& folder) {
    std::string text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    fs::path trimmed(text);
    fs::path name = trimmed.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Full Unicode lowering with the root locale, so "Lint" and "LINT" map to the same key.
std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

// Follows links to the document. A non-regular file gets the catalog's own message with the shown
// path, and other open failures get the OS text. The UTF-8 check runs once after the whole file is
// read.
Result<std::string> read_skill_text(const fs::path& path) {
    bool not_regular = false;
    auto fd = open_regular_file(path, true, &not_regular);
    if (!fd) {
        if (not_regular) return fail(fmt::format(fmt::runtime(kSkillFileNotRegularError), display_path(path)));
        return fail(fd.error());
    }
    std::string text;
    std::string buffer(kReadPiece, '\0');
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (find_utf8_error(text)) return fail(std::string(kNotUtf8Error));
    return text;
}

// Entries come back unsorted, in directory order.
Result<std::vector<fs::path>> collect_skill_files(const fs::path& folder) {
    std::vector<fs::path> out;
    if (auto done = collect_into(folder, out); !done) return fail(done.error());
    return out;
}

// For each entry, sorted by relative path, hashes the path with '/' separators and a NUL, then
// either "symlink\0" plus the link target or the file's bytes, then another NUL. A folder holding
// only SKILL.md with content "hi" hashes "SKILL.md\0hi\0". Sorting makes the result independent of
// directory order.
Result<std::string> skill_content_fingerprint(const fs::path& folder) {
    auto entries = collect_skill_files(folder);
    if (!entries) return fail(entries.error());
    std::vector<std::pair<fs::path, fs::path>> relative;
    relative.reserve(entries->size());
    for (auto& entry : *entries) relative.emplace_back(entry.lexically_relative(folder), std::move(entry));
    // `path::compare` compares element by element, so ordering follows path components.
    std::sort(relative.begin(), relative.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    DigestContext digest;
    std::string buffer(kReadPiece, '\0');
    static constexpr char kZero = '\0';
    for (const auto& [rel, path] : relative) {
        std::string text = decode_utf8_lossy(rel.native());
        // Backslashes become '/', so the hashed path text always uses forward slashes.
        std::replace(text.begin(), text.end(), '\\', '/');
        digest.update(text);
        digest.update(std::string_view(&kZero, 1));
        struct stat st{};
        // Checked again at hash time: an entry removed since it was listed fails the fingerprint.
        if (::lstat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
        if (S_ISLNK(st.st_mode)) {
            auto target = read_link_text(path);
            if (!target) return fail(target.error());
            digest.update(std::string_view("symlink\0", 8));
            digest.update(*target);
        } else if (auto fed = feed_file(digest, path, buffer); !fed) {
            return fail(fed.error());
        }
        digest.update(std::string_view(&kZero, 1));
    }
    return digest.hex();
}

// The frontmatter name falls back to the folder name. The folder's last component must exist and
// be valid UTF-8, or the skill is rejected with `kInvalidSkillDirectoryName`.
Result<SkillInfo> read_skill_info(AgentKind agent, SkillScope scope, bool enabled, const fs::path& folder,
                                  std::string_view skill_md_text) {
    SkillFrontmatter front = parse_skill_md_frontmatter(skill_md_text);
    auto component = last_component(folder);
    if (!component || find_utf8_error(component->native())) return fail(std::string(kInvalidSkillDirectoryName));
    SkillInfo info;
    info.folder_name = component->native();
    info.name = front.name.empty() ? info.folder_name : std::move(front.name);
    info.description = std::move(front.description);
    info.enabled = enabled;
    info.scope = scope;
    info.agent = agent;
    info.effective_agents = skill_effective_agents(agent, scope);

    std::string folder_text = folder.native();
    while (folder_text.size() > 1 && folder_text.back() == '/') folder_text.pop_back();
    const fs::path trimmed(folder_text);
    // The folder containing the skill folder. It is empty when there is none, as for a bare
    // "skill" or for "/".
    info.source_dir = trimmed.has_parent_path() && trimmed.parent_path() != trimmed ? display_path(trimmed.parent_path()) : "";

    const fs::path document = folder / kSkillDocumentName;
    struct stat st{};
    // Modification time in milliseconds since the epoch. It stays unset when the document cannot
    // be stat'ed or its time is before 1970.
    if (::stat(document.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
        info.updated_at = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;

    // "agent:scope:folder", so the same folder name under different agents or scopes gets
    // different ids.
    info.id = fmt::format("{}:{}:{}", agent_kind_name(agent), skill_scope_name(scope), info.folder_name);

    auto fingerprint = skill_content_fingerprint(folder);
    if (!fingerprint) return fail(fingerprint.error());
    info.content_fingerprint = std::move(*fingerprint);

    info.file_path = display_path(document);
    std::error_code ec;
    // Resolves every link to the document. A missing document or a broken link fails the whole
    // skill. Conflict marking uses this path to spot one file reached through several paths.
    const fs::path canonical = fs::canonical(document, ec);
    if (ec) return fail(os_error_text(ec.value()));
    info.resolved_file_path = display_path(canonical);

    struct stat own{};
    // lstat on the skill folder itself records whether the folder entry is a link.
    if (::lstat(trimmed.c_str(), &own) != 0) return fail(os_error_text(errno));
    info.entry_is_link = S_ISLNK(own.st_mode);
    return info;
}

// An unset root or a root that cannot be stat'ed gives an empty list, not an error.
Result<std::vector<SkillInfo>> scan_skill_folder(AgentKind agent, SkillScope scope,
                                                 const std::optional<fs::path>& folder, bool enabled) {
    std::vector<SkillInfo> out;
    if (!folder) return out;
    struct stat st{};
    if (::stat(folder->c_str(), &st) != 0) return out;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error_text(ec.value()));
        const fs::path entry = it->path();
        struct stat entry_st{};
        // stat follows links, so linked skill folders count. Plain files and broken links are
        // skipped.
        if (::stat(entry.c_str(), &entry_st) != 0 || !S_ISDIR(entry_st.st_mode)) continue;
        const fs::path document = entry / kSkillDocumentName;
        struct stat doc_st{};
        // A subfolder without the skill document is not a skill and is skipped.
        if (::stat(document.c_str(), &doc_st) != 0) continue;
        auto text = read_skill_text(document);
        // One unreadable or invalid skill fails the whole scan.
        if (!text) return fail(text.error());
        auto info = read_skill_info(agent, scope, enabled, entry, *text);
        if (!info) return fail(info.error());
        out.push_back(std::move(*info));
    }
    if (ec) return fail(os_error_text(ec.value()));
    return out;
}

// Groups skills by scope and Unicode-lowered name. A group whose members all resolve to one file
// is left unmarked. Otherwise the group is "identical-copy" when all fingerprints match. If they
// differ, it is "runtime-conflict" when some pair of enabled, differing members shares an
// effective agent, those agents being listed, and "diverged-copy" if not. Two enabled user skills
// "Lint" and "lint" with different content, both effective for agent X, become runtime-conflict
// with agents [X].
void mark_skill_conflicts(std::vector<SkillInfo>& skills) {
    std::vector<std::vector<std::size_t>> groups;
    std::map<std::pair<SkillScope, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < skills.size(); ++i) {
        auto key = std::make_pair(skills[i].scope, lower_case(skills[i].name));
        // The first skill with a key opens a new group, so groups follow first-appearance order.
        auto [it, inserted] = index.try_emplace(std::move(key), groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    for (const auto& group : groups) {
        if (group.size() < 2) continue;
        const SkillInfo& first = skills[group.front()];
        const bool one_file = std::all_of(group.begin(), group.end(), [&](std::size_t i) {
            return skills[i].resolved_file_path == first.resolved_file_path;
        });
        if (one_file) continue;
        std::vector<std::string> paths;
        // Paths in catalog order, taken before the final sort below.
        for (std::size_t i : group) paths.push_back(skills[i].file_path);
        const bool identical = std::all_of(group.begin(), group.end(), [&](std::size_t i) {
            return skills[i].content_fingerprint == first.content_fingerprint;
        });
        std::string status = "identical-copy";
        std::vector<AgentKind> agents;
        if (!identical) {
            for (std::size_t a = 0; a < group.size(); ++a) {
                for (std::size_t b = a + 1; b < group.size(); ++b) {
                    const SkillInfo& earlier = skills[group[a]];
                    const SkillInfo& later = skills[group[b]];
                    // A pair counts only when both members are enabled and their contents differ.
                    if (!earlier.enabled || !later.enabled || earlier.content_fingerprint == later.content_fingerprint)
                        continue;
                    for (AgentKind agent : earlier.effective_agents) {
                        const bool shared = std::find(later.effective_agents.begin(), later.effective_agents.end(),
                                                      agent) != later.effective_agents.end();
                        if (shared && std::find(agents.begin(), agents.end(), agent) == agents.end())
                            agents.push_back(agent);
                    }
                }
            }
            std::sort(agents.begin(), agents.end());
            status = agents.empty() ? "diverged-copy" : "runtime-conflict";
        }
        // Every member of the group gets the same status, agent list and path list.
        for (std::size_t i : group) {
            skills[i].conflict_status = status;
            skills[i].conflict_agents = agents;
            skills[i].conflicting_paths = paths;
        }
    }
    // Scope first, then agent, enabled before disabled, then name in byte order. Sorting after
    // marking keeps the indices used above valid.
    std::stable_sort(skills.begin(), skills.end(), [](const SkillInfo& a, const SkillInfo& b) {
        if (a.scope != b.scope) return a.scope < b.scope;
        if (a.agent != b.agent) return a.agent < b.agent;
        if (a.enabled != b.enabled) return a.enabled;
        return a.name < b.name;
    });
}

// Visits every agent for the workspace and user scopes. Pi is never scanned, and Antigravity only
// in the user scope, yet a root entry is still recorded for every pair. Any root or scan error
// fails the whole catalog.
Result<SkillCatalog> list_skills(const std::optional<std::string>& project_path) {
    SkillCatalog catalog;
    for (AgentKind agent : kAllAgentKinds) {
        for (SkillScope scope : {SkillScope::Workspace, SkillScope::User}) {
            auto root = skill_root_dirs(agent, scope, project_path);
            if (!root) return fail(root.error());
            const bool scanned = agent != AgentKind::Pi && !(agent == AgentKind::Antigravity && scope == SkillScope::Workspace);
            if (scanned && *root) {
                // The enabled folder is scanned before the disabled one.
                for (bool enabled : {true, false}) {
                    auto found = scan_skill_folder(agent, scope, enabled ? (*root)->enabled : (*root)->disabled, enabled);
                    if (!found) return fail(found.error());
                    std::move(found->begin(), found->end(), std::back_inserter(catalog.skills));
                }
            }
            SkillRootInfo info{.agent = agent, .scope = scope};
            if (*root) {
                info.enabled_dir = display_path((*root)->enabled);
                info.disabled_dir = display_path((*root)->disabled);
            }
            catalog.roots.push_back(std::move(info));
        }
    }
    mark_skill_conflicts(catalog.skills);
    return catalog;
}

// Rejects empty names, "." and "..", any '/' or '\', a NUL byte, and a drive prefix such as "C:".
// So "c:x" is refused and "my-skill" is accepted.
Unit validate_skill_folder_name(std::string_view name) {
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || drive || name.find('\0') != std::string_view::npos)
        return fail(std::string(kInvalidSkillDirectoryName));
    return {};
}

Result<fs::path> skill_folder_path(AgentKind agent, SkillScope scope, const std::optional<std::string>& project_path,
                                   std::string_view folder_name, bool enabled) {
    // Validating first keeps the joined path a single child of the chosen root folder.
    if (auto valid = validate_skill_folder_name(folder_name); !valid) return fail(valid.error());
    auto root = skill_root_dirs(agent, scope, project_path);
    if (!root) return fail(root.error());
    // An agent and scope with no skill root gets `kNoSkillRootError`.
    if (!*root) return fail(std::string(kNoSkillRootError));
    return (enabled ? (*root)->enabled : (*root)->disabled) / fs::path(std::string(folder_name));
}

}  // namespace mivora
