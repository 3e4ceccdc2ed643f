/*
 * Provides the file helpers shared by the per-project configuration files. A process-wide
 * migration hook is installed under a mutex and run by migrate_project_config before a file is
 * located. contained_config_file then requires the .mivora folder and the file to resolve inside
 * the project. read_bounded_file caps how much is read, and write_config_file_replacing writes a
 * temporary file beside the target, flushes it and renames it over the target.
 */
#include "features/quick_commands/project_config_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// Guards installed_migration. An empty function means no migration has been installed.
std::mutex migration_mutex;
ProjectConfigMigration installed_migration;

}  // namespace

void set_project_config_migration(ProjectConfigMigration migration) {
    std::lock_guard guard(migration_mutex);
    installed_migration = std::move(migration);
}

// The hook is copied under the lock and called outside it. A slow migration therefore does not
// block set_project_config_migration, and replacing the hook does not affect a call already
// running. An empty hook succeeds without doing anything.
Unit migrate_project_config(const fs::path& project_dir, std::string_view file_name) {
    ProjectConfigMigration migration;
    {
        std::lock_guard guard(migration_mutex);
        migration = installed_migration;
    }
    return migration ? migration(project_dir, file_name) : Unit{};
}

// Counts the bytes that are not 10xxxxxx continuation bytes. Example: C3 A9 21 ("é!") counts 2.
// Invalid input gets a count, not an error.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return !is_utf8_continuation(static_cast<unsigned char>(c)); }));
}

// Compares whole components, not characters: root /a/b and path /a/bc differ at "b" versus "bc",
// so the result is false. A path equal to root counts as inside.
bool path_inside(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    // A root written with a trailing slash ends in an empty component.
    return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// The folder is checked before the file. A missing item is skipped so it can be created later,
// except that under FollowLinks a missing target behind an existing link fails with dangling_text.
// Each existing item is made canonical and must pass path_inside.
Result<fs::path> contained_config_file(const fs::path& root, std::string_view name, ConfigLinkRule rule,
                                       std::string_view outside_text, std::string_view dangling_text) {
    const fs::path folder = root / ".mivora";
    const fs::path file = folder / fs::path(name);
    for (const auto& item : {folder, file}) {
        std::error_code ec;
        auto status = rule == ConfigLinkRule::FollowLinks ? fs::status(item, ec) : fs::symlink_status(item, ec);
        if (status.type() == fs::file_type::not_found) {
            if (rule == ConfigLinkRule::FollowLinks) {
                std::error_code link_ec;
                if (fs::symlink_status(item, link_ec).type() != fs::file_type::not_found && !link_ec)
                    return fail(std::string(dangling_text));
            }
            continue;
        }
        if (ec) return fail(ec.message());
        auto resolved = fs::canonical(item, ec);
        if (ec) return fail(ec.message());
        if (!path_inside(resolved, root)) return fail(std::string(outside_text));
    }
    return file;
}

// Reads in 64 KiB chunks until end of file or `limit` bytes, and retries reads interrupted by a
// signal. Callers pass their limit plus one, so a longer result shows that the file was oversize.
Result<std::string> read_bounded_file(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::system_category().message(errno));
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        auto want = std::min(sizeof buffer, limit - out.size());
        auto n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto error = std::system_category().message(errno);
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The temporary name holds the pid and a per-thread random number, and O_EXCL refuses an existing
// file, so concurrent writers never share a temporary file. Writes loop until every byte is
// written. The fsync comes before the rename, so the new name only ever shows fully written data.
Unit write_config_file_replacing(const fs::path& path, std::string_view text, const ConfigWriteTexts& texts) {
    if (!path.has_parent_path()) return fail(std::string(texts.no_parent));
    const auto folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(std::string(texts.create_dir_prefix) + ec.message());
    // Seeded once per thread; being thread_local, the generator is never shared between threads.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto temp = folder / fmt::format("{}{}-{}.tmp", texts.temp_prefix, ::getpid(), random());
    auto system_text = [](int error) { return std::system_category().message(error); };
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::string(texts.create_prefix) + system_text(errno));
    auto discard = [&](std::string error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(std::move(error));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = system_text(errno);
            ::close(fd);
            return discard(std::string(texts.write_prefix) + error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto error = system_text(errno);
        ::close(fd);
        return discard(std::string(texts.write_prefix) + error);
    }
    // close can report a deferred write error, so its failure also removes the temporary file.
    if (::close(fd) != 0) return discard(std::string(texts.write_prefix) + system_text(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return discard(std::string(texts.rename_prefix) + system_text(errno));
    return {};
}

}  // namespace mivora
