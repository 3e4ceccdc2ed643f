/*
 * Validates, loads and saves a skill's SKILL.md document. validate_skill_content checks only the
 * text. get_skill_detail resolves the skill folder, then reads the document and its info.
 * save_skill_content takes the process-wide lock, validates the text and runs
 * check_skill_save_conflict. It then writes a randomly named temporary file beside the canonical
 * target, copies the target's mode and owner, repeats the conflict check and renames the file over
 * the target. A failed save removes the temporary file only when this call created it.
 */
#include "features/skill_editor/skill_editor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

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

// Accepts 1 to 64 characters of lowercase ASCII letters, digits and hyphens, with no hyphen at
// either end and no two in a row: "pdf-tools" passes, while "-pdf", "pdf--tools" and "PDF" fail.
bool valid_skill_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-' ||
        name.find("--") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Counts code points by counting every byte that is not a UTF-8 continuation byte: "é" is two
// bytes and counts as 1.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if (!is_utf8_continuation(static_cast<unsigned char>(c))) ++count;
    return count;
}

// Loops because write may accept only part of the buffer; EINTR retries the same bytes, and any
// other error stops with the OS text.
Unit write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes the temporary file: created new, `content` exactly, flushed, closed.
Unit write_temporary(const fs::path& temp, std::string_view content, bool& created) {
    // O_EXCL makes an existing name fail instead of being reused, and O_NOFOLLOW refuses a link at
    // that name; mode 0600 holds until copy_attributes sets the real mode.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error_text(errno));
    // Set only after this call made the file, so the caller unlinks a file it owns and nothing
    // else.
    created = true;
    if (auto written = write_all(fd.get(), content); !written) return written;
    // Flushed before the rename so the new content is on disk when it replaces the old file.
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    // release hands the descriptor to an explicit close so that a close error is reported rather
    // than lost in the destructor.
    if (::close(fd.release()) != 0) return fail(os_error_text(errno));
    return {};
}

// The real file's mode, and as root its owner, on the temporary file.
Unit copy_attributes(const fs::path& target, const fs::path& temp) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail(os_error_text(errno));
    // Only root may give a file to another owner; other users remain the owner and copy only the
    // mode.
    if (::geteuid() == 0 && ::lchown(temp.c_str(), st.st_uid, st.st_gid) != 0) return fail(os_error_text(errno));
    // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, and drops the file
    // type bits.
    if (::chmod(temp.c_str(), st.st_mode & 07777) != 0) return fail(os_error_text(errno));
    return {};
}

// Syncs the directory so the rename itself is made durable; an open or fsync failure is ignored
// because the file is already in place.
void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

}  // namespace

// Stops at the first structural problem; otherwise the name and description checks both run, and
// each may add one issue.
SkillValidation validate_skill_content(std::string_view content, std::string_view folder_name) {
    SkillValidation out;
    auto frontmatter = split_frontmatter(content);
    if (!frontmatter) {
        out.issues.emplace_back("missingFrontmatter");
        return out;
    }
    auto node = parse_frontmatter_yaml(*frontmatter);
    if (!node || !node->IsMap()) {
        out.issues.emplace_back("malformedYaml");
        return out;
    }
    out.name = frontmatter_string(*node, "name");
    out.description = frontmatter_string(*node, "description");
    // A name that fails the format rules is not also compared with the folder name.
    if (!valid_skill_name(out.name)) out.issues.emplace_back("invalidName");
    else if (out.name != folder_name) out.issues.emplace_back("nameMismatch");
    // A description that is blank after Unicode trimming, or longer than 1024 code points (not
    // bytes), is rejected.
    if (trim_unicode_space(out.description).empty() || scalar_count(out.description) > 1024)
        out.issues.emplace_back("invalidDescription");
    return out;
}

Result<SkillDetail> get_skill_detail(AgentKind agent, SkillScope scope, const std::string& folder_name, bool enabled,
                                     const std::optional<std::string>& project_path) {
    auto folder = skill_folder_path(agent, scope, project_path, folder_name, enabled);
    if (!folder) return fail(folder.error());
    const fs::path document = *folder / kSkillDocumentName;
    struct stat st{};
    // stat comes first so a missing document gets a message naming the skill instead of a bare
    // read error.
    if (::stat(document.c_str(), &st) != 0) return fail(fmt::format("Skill '{}' does not exist", folder_name));
    auto text = read_skill_text(document);
    if (!text) return fail(text.error());
    auto info = read_skill_info(agent, scope, enabled, *folder, *text);
    if (!info) return fail(info.error());
    return SkillDetail{std::move(*info), std::move(*text)};
}

Result<fs::path> check_skill_save_conflict(const fs::path& document, std::string_view expected_content,
                                           std::string_view expected_resolved_path) {
    std::error_code ec;
    // canonical follows every link; any error, such as the file no longer existing, counts as a
    // path change.
    fs::path canonical = fs::canonical(document, ec);
    if (ec) return fail(std::string(kSkillPathChanged));
    // The resolved path must equal the one the editor loaded, so a link that now leads elsewhere
    // is refused.
    if (display_path(canonical) != expected_resolved_path) return fail(std::string(kSkillPathChanged));
    auto current = read_skill_text(canonical);
    if (!current) return fail(current.error());
    // Byte-exact comparison with the text the editor loaded; any outside edit since then refuses
    // the save.
    if (*current != expected_content) return fail(std::string(kSkillContentChanged));
    return canonical;
}

std::mutex& skill_save_lock() {
    static std::mutex lock;
    return lock;
}

Result<SkillDetail> save_skill_content(const SkillSaveRequest& request) {
    // Held for the whole save so two saves in this process cannot interleave their checks and
    // renames.
    std::lock_guard guard(skill_save_lock());
    if (!validate_skill_content(request.content, request.folder_name).issues.empty())
        return fail(std::string(kSkillValidationFailed));
    auto folder = skill_folder_path(request.agent, request.scope, request.project_path, request.folder_name, request.enabled);
    if (!folder) return fail(folder.error());
    const fs::path document = *folder / kSkillDocumentName;
    // Returns the canonical path, so the write lands behind any links and the links stay links.
    auto canonical = check_skill_save_conflict(document, request.expected_content, request.expected_resolved_path);
    if (!canonical) return fail(canonical.error());

    std::uint64_t number = 0;
    // A random 64-bit number names the temporary file; if that name already exists, the exclusive
    // open fails rather than overwriting it.
    secure_random_bytes(&number, sizeof number);
    // Placed in the target's own directory so the rename stays on one filesystem and replaces the
    // file in one step.
    const fs::path temp = canonical->parent_path() / fmt::format(".mivora-skill-{}.tmp", number);
    bool created = false;
    auto attempt = [&]() -> Unit {
        if (auto written = write_temporary(temp, request.content, created); !written) return written;
        if (auto copied = copy_attributes(*canonical, temp); !copied) return copied;
        // Repeated after the temporary file is written, to catch an edit made while it was being
        // written.
        auto again = check_skill_save_conflict(document, request.expected_content, request.expected_resolved_path);
        if (!again) return fail(again.error());
        // rename replaces the target in one step, so readers see either the old text or the new
        // text.
        if (::rename(temp.c_str(), canonical->c_str()) != 0) return fail(os_error_text(errno));
        sync_folder(canonical->parent_path());
        return {};
    };
    if (auto done = attempt(); !done) {
        // A name that was already taken belongs to someone else's file, which is not ours to delete.
        if (created) (void)::unlink(temp.c_str());
        return fail(done.error());
    }
    // The returned detail is built from the request's content, which is what was just written,
    // without reading the file back.
    auto info = read_skill_info(request.agent, request.scope, request.enabled, *folder, request.content);
    if (!info) return fail(info.error());
    return SkillDetail{std::move(*info), request.content};
}

}  // namespace mivora
