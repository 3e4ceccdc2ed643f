#include "features/runtime_link/runtime_skill.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "agents/agent_config/agent_config_paths.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "features/skills/skill_roots.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// A marker is a few dozen bytes and the document a few kilobytes: anything far larger is not ours.
constexpr std::size_t kMarkerReadLimit = 64 * 1024;
constexpr std::size_t kDocumentReadLimit = 4 * 1024 * 1024;
constexpr int kStagingAttempts = 16;

std::string os_failure(const fs::path& path, int err) { return fmt::format("{}: {}", path.string(), std::strerror(err)); }

enum class EntryKind { Missing, Directory, RegularFile, Link, Other, Unknown };

// What `path` itself is, without following a link.
EntryKind entry_kind(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::Missing : EntryKind::Unknown;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISREG(st.st_mode)) return EntryKind::RegularFile;
    return EntryKind::Other;
}

bool entry_exists(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The bytes of a regular file that `path` names itself (a link is refused, a pipe never waited on).
Result<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(os_failure(path, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(fmt::format("{}: not a regular file", path.string()));
    }
    std::string bytes;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(os_failure(path, err));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit) {
            ::close(fd);
            return fail(fmt::format("{}: larger than {} bytes", path.string(), limit));
        }
    }
    ::close(fd);
    return bytes;
}

// A new file holding `bytes`; an existing one is never replaced.
Unit write_new_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_failure(path, errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(os_failure(path, err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(os_failure(path, errno));
    return {};
}

// Renames `from` to `to` unless something already has the name `to`.
Unit rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fail(fmt::format("{} -> {}: {}", from.string(), to.string(), std::strerror(errno)));
    return {};
}

// The marker of a copy, if it is one whose owner is `owner`.
std::optional<ManagedSkill> read_marker(const fs::path& file, std::string_view owner) {
    auto text = read_regular_file(file, kMarkerReadLimit);
    if (!text) return std::nullopt;
    auto marker = parse_managed_skill(*text);
    if (!marker || marker->owner != owner) return std::nullopt;
    return marker;
}

// A copy left under the former product's name in the disabled-skills folder takes the new name.
Unit migrate_legacy_disabled_copy(const fs::path& disabled_dir) {
    const fs::path legacy = disabled_dir / kLegacyRuntimeSkillName;
    const fs::path current = disabled_dir / kRuntimeSkillName;
    if (!entry_exists(legacy) || entry_exists(current)) return {};
    return rename_no_replace(legacy, current);
}

// An enabled copy of the former product that it still owned, unchanged, takes the new name and our
// marker. A folder the user made or edited keeps its name (an edit stops the install with a notice).
Unit migrate_legacy_copy(const fs::path& skills_dir) {
    const fs::path legacy = skills_dir / kLegacyRuntimeSkillName;
    const fs::path current = skills_dir / kRuntimeSkillName;
    std::error_code ec;
    // Links are followed here: a dangling "mivora-runtime" counts as absent.
    if (fs::exists(current, ec) || !fs::is_directory(legacy, ec)) return {};
    if (entry_kind(legacy) == EntryKind::Link) return {};
    auto marker = read_marker(legacy / kLegacyRuntimeSkillMarker, kLegacyRuntimeSkillOwner);
    if (!marker) return {};
    auto document = read_regular_file(legacy / kRuntimeSkillDocument, kDocumentReadLimit);
    if (!document || sha256_hex_of({*document}) != marker->content_hash) return fail(std::string(kLegacySkillModifiedError));
    const ManagedSkill renamed{std::string(kRuntimeSkillOwner), marker->content_hash};
    if (auto moved = rename_no_replace(legacy, current); !moved) return moved;
    if (auto written = write_file_atomic(current / kRuntimeSkillMarker, managed_skill_json(renamed)); !written)
        return fail(fmt::format("{}: {}", (current / kRuntimeSkillMarker).string(), written.error()));
    const fs::path old_marker = current / kLegacyRuntimeSkillMarker;
    if (::unlink(old_marker.c_str()) != 0) return fail(os_failure(old_marker, errno));
    return {};
}

// Writes the skill into a staging folder and gives it its name only once it is whole.
Unit fresh_install(const fs::path& skills_dir, const std::string& marker_json) {
    std::error_code ec;
    fs::create_directories(skills_dir, ec);
    if (ec) return fail(fmt::format("{}: {}", skills_dir.string(), ec.message()));
    fs::path staging;
    for (int attempt = 0;; ++attempt) {
        staging = skills_dir / fmt::format(".{}-{}", kRuntimeSkillName, random_alphanumeric(6));
        if (::mkdir(staging.c_str(), 0755) == 0) break;
        if (errno != EEXIST || attempt + 1 >= kStagingAttempts) return fail(os_failure(staging, errno));
    }
    auto written = write_new_file(staging / kRuntimeSkillDocument, runtime_skill_text());
    if (written) written = write_new_file(staging / kRuntimeSkillMarker, marker_json);
    if (written) written = rename_no_replace(staging, skills_dir / kRuntimeSkillName);
    if (!written) fs::remove_all(staging, ec);
    return written;
}

// Replaces both files of an unchanged copy of ours. A file the user made read-only is respected:
// the refresh fails before anything is written rather than renaming over it.
Unit refresh_copy(const fs::path& skill_dir, const std::string& marker_json) {
    const fs::path document = skill_dir / kRuntimeSkillDocument;
    const fs::path marker = skill_dir / kRuntimeSkillMarker;
    for (const fs::path& file : {document, marker})
        if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return fail(os_failure(file, errno));
    if (auto written = write_file_atomic(document, runtime_skill_text()); !written)
        return fail(fmt::format("{}: {}", document.string(), written.error()));
    if (auto written = write_file_atomic(marker, marker_json); !written)
        return fail(fmt::format("{}: {}", marker.string(), written.error()));
    return {};
}

constexpr std::array<std::string_view, 6> kSetupAgentOrder = {"codex", "claude", "qoder", "antigravity", "opencode", "pi"};

}  // namespace

std::string_view runtime_skill_state_name(RuntimeSkillState state) {
    switch (state) {
        case RuntimeSkillState::Installed: return "installed";
        case RuntimeSkillState::NotInstalled: return "not_installed";
        case RuntimeSkillState::Disabled: return "disabled";
        case RuntimeSkillState::Modified: return "modified";
        case RuntimeSkillState::Conflict: return "conflict";
        case RuntimeSkillState::Unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string managed_skill_json(const ManagedSkill& marker) {
    json value = json::object();
    value["owner"] = marker.owner;
    value["contentHash"] = marker.content_hash;
    return to_json_text(value);
}

std::optional<ManagedSkill> parse_managed_skill(std::string_view text) {
    auto value = parse_json_tracking_duplicates(text, 64);
    if (!value || !value->is_object()) return std::nullopt;
    auto owner = value->find("owner");
    auto hash = value->find("contentHash");
    if (owner == value->end() || hash == value->end() || !owner->is_string() || !hash->is_string()) return std::nullopt;
    return ManagedSkill{owner->get<std::string>(), hash->get<std::string>()};
}

Result<std::optional<RuntimeSkillDirs>> runtime_skill_dirs_for_agent(std::string_view agent_id) {
    const auto agent = agent_kind_from_name(agent_id);
    if (!agent) return std::optional<RuntimeSkillDirs>();
    auto root = skill_root_dirs(*agent, SkillScope::User, std::nullopt);
    if (!root) return fail(root.error());
    if (!*root) return std::optional<RuntimeSkillDirs>();
    return std::optional<RuntimeSkillDirs>(RuntimeSkillDirs{(*root)->enabled, (*root)->disabled});
}

RuntimeSkillState runtime_skill_status(const fs::path& skill_dir, const fs::path& disabled_dir) {
    if (entry_exists(disabled_dir / kRuntimeSkillName)) return RuntimeSkillState::Disabled;
    switch (entry_kind(skill_dir)) {
        case EntryKind::Missing: return RuntimeSkillState::NotInstalled;
        case EntryKind::Unknown: return RuntimeSkillState::Unavailable;
        case EntryKind::Directory: break;
        default: return RuntimeSkillState::Conflict;
    }
    // Both files must be plain files of the folder itself: a link or a folder in their place, or a
    // pipe that would never end a read, is not a copy we wrote.
    for (auto name : {kRuntimeSkillDocument, kRuntimeSkillMarker})
        if (entry_kind(skill_dir / name) != EntryKind::RegularFile) return RuntimeSkillState::Conflict;
    auto marker = read_marker(skill_dir / kRuntimeSkillMarker, kRuntimeSkillOwner);
    if (!marker) return RuntimeSkillState::Conflict;
    auto document = read_regular_file(skill_dir / kRuntimeSkillDocument, kDocumentReadLimit);
    if (!document) return RuntimeSkillState::Unavailable;
    return sha256_hex_of({*document}) == marker->content_hash ? RuntimeSkillState::Installed : RuntimeSkillState::Modified;
}

Result<RuntimeSkillState> install_runtime_skill(const fs::path& skills_dir, const fs::path& disabled_dir) {
    if (auto migrated = migrate_legacy_disabled_copy(disabled_dir); !migrated) return fail(migrated.error());
    if (auto migrated = migrate_legacy_copy(skills_dir); !migrated) return fail(migrated.error());

    const fs::path skill_dir = skills_dir / kRuntimeSkillName;
    const RuntimeSkillState state = runtime_skill_status(skill_dir, disabled_dir);
    if (state != RuntimeSkillState::Installed && state != RuntimeSkillState::NotInstalled) return state;

    const std::string& text = runtime_skill_text();
    if (state == RuntimeSkillState::Installed) {
        auto current = read_regular_file(skill_dir / kRuntimeSkillDocument, kDocumentReadLimit);
        if (!current) return fail(current.error());
        if (*current == text) return RuntimeSkillState::Installed;
    }
    const std::string marker = managed_skill_json({std::string(kRuntimeSkillOwner), sha256_hex_of({text})});
    auto done = state == RuntimeSkillState::Installed ? refresh_copy(skill_dir, marker) : fresh_install(skills_dir, marker);
    if (!done) return fail(done.error());
    return RuntimeSkillState::Installed;
}

std::mutex& runtime_skill_install_lock() {
    static std::mutex lock;
    return lock;
}

Unit install_runtime_skill_copy(const fs::path& skills_dir, const fs::path& disabled_dir) {
    std::lock_guard lock(runtime_skill_install_lock());
    auto installed = install_runtime_skill(skills_dir, disabled_dir);
    if (!installed) return fail(installed.error());
    return {};
}

Unit ensure_runtime_skill_for_agent(const std::optional<std::string>& agent_id) {
    auto dirs = runtime_skill_dirs_for_agent(agent_id.value_or("claude"));
    if (!dirs) return fail(dirs.error());
    if (!*dirs) return {};
    return install_runtime_skill_copy((*dirs)->skills, (*dirs)->disabled);
}

void install_runtime_skills() {
    for (std::string_view agent : kSetupAgentOrder) {
        auto dirs = runtime_skill_dirs_for_agent(agent);
        if (!dirs || !*dirs) continue;
        // Only agents the user has set up: their base folder is there.
        struct stat st{};
        if (::stat((*dirs)->skills.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        (void)ensure_runtime_skill_for_agent(std::string(agent));
    }
}

AgentRuntimeSkill agent_runtime_skill(std::string_view agent_id) {
    auto dirs = runtime_skill_dirs_for_agent(agent_id);
    if (!dirs || !*dirs) return {};
    const fs::path skill_dir = (*dirs)->skills / kRuntimeSkillName;
    return {skill_dir / kRuntimeSkillDocument, runtime_skill_status(skill_dir, (*dirs)->disabled)};
}

}  // namespace mivora
