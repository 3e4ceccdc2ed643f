#include "features/runtime_link/runtime_kit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/shell_words.hpp"
#include "core/paths.hpp"
#include "core/runtime_paths.hpp"
#include "core/utf8_text.hpp"
#include "features/runtime_link/runtime_kit_files.hpp"
#include "platform/desktop_entry.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kPrivateFolderMode = 0700;
constexpr unsigned kLauncherMode = 0755;
constexpr unsigned kKitFileMode = 0644;
constexpr off_t kMaxLauncherBytes = 64 * 1024;

std::string_view kit_file(std::string_view name) {
    for (const auto& file : embedded_runtime_kit_files())
        if (file.name == name) return file.text;
    return {};
}

// The data folder and the kit's folder, both private to the user.
Result<fs::path> make_kit_dir() {
    auto data = runtime_data_dir();
    if (!data) return data;
    if (auto made = create_private_dir(*data, kPrivateFolderMode); !made) return fail(made.error());
    const fs::path cli = *data / "cli";
    if (auto made = create_private_dir(cli, kPrivateFolderMode); !made) return fail(made.error());
    return cli;
}

// True when the first or the second line (split at line feeds, a carriage return at a line's end
// dropped) carries the launcher's marker.
bool is_own_launcher(std::string_view text) {
    for (int line = 0; line < 2 && !text.empty(); ++line) {
        const std::size_t end = text.find('\n');
        std::string_view current = text.substr(0, end);
        if (current.ends_with('\r')) current.remove_suffix(1);
        if (current.find(kCliShimMarker) != std::string_view::npos) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

enum class LauncherState { Absent, Same, Ours, Occupied };

// What is at the launcher's path now. Only a regular file can be Mivora's launcher: a folder, a
// link or text that is not UTF-8 counts as someone else's.
Result<LauncherState> launcher_state(const fs::path& path, const std::string& wanted) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return LauncherState::Absent;
        return fail(std::strerror(errno));
    }
    // Mivora's launcher is a few lines; a large file there is someone else's and is not read.
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxLauncherBytes) return LauncherState::Occupied;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return fail("the launcher could not be read");
    if (text == wanted) {
        // Unchanged, but it has to stay runnable.
        if ((st.st_mode & 07777) != kLauncherMode && ::chmod(path.c_str(), kLauncherMode) != 0)
            return fail(std::strerror(errno));
        return LauncherState::Same;
    }
    if (find_utf8_error(text) || !is_own_launcher(text)) return LauncherState::Occupied;
    return LauncherState::Ours;
}

}  // namespace

Result<fs::path> runtime_cli_dir() {
    auto data = runtime_data_dir();
    if (!data) return data;
    return *data / "cli";
}

Result<fs::path> cli_shim_path() {
    auto cli = runtime_cli_dir();
    if (!cli) return cli;
    return *cli / "mivora";
}

std::string cli_shim_text(std::string_view executable) {
    return "#!/bin/sh\n# " + std::string(kCliShimMarker) + "\nexec " + posix_single_quoted(executable) + " cli \"$@\"\n";
}

Result<fs::path> install_runtime_cli(const RuntimeCliInstallOptions& options) {
    auto shim = cli_shim_path();
    if (!shim) return shim;
    std::string executable;
    if (options.executable) {
        executable = *options.executable;
    } else {
        auto running = platform::running_executable_path();
        if (!running) return fail(running.error());
        executable = *running;
    }
    const std::string text = cli_shim_text(executable);

    auto state = launcher_state(*shim, text);
    if (!state) return fail(state.error());
    if (*state == LauncherState::Occupied) return fail(std::string(kShimPathOccupied));
    auto cli = make_kit_dir();
    if (!cli) return cli;
    if (*state != LauncherState::Same) {
        if (auto written = write_file_atomic(*shim, text, kLauncherMode); !written) return fail(written.error());
    }
    if (auto written = write_file_atomic(*cli / "README.md", kit_file("README.md"), kKitFileMode); !written)
        return fail(written.error());
    if (options.install_skill) {
        if (auto installed = options.install_skill(*cli / "skills", *cli / "skills-disabled"); !installed)
            return fail(installed.error());
    }
    if (auto written = write_file_atomic(*cli / "runtime-context.cjs", kit_file("runtime-context.cjs"), kKitFileMode);
        !written)
        return fail(written.error());
    return shim;
}

Unit write_runtime_descriptor(const HookIngestConfig& config, std::uint32_t pid) {
    auto path = runtime_descriptor_path();
    if (!path) return fail(path.error());
    if (auto dir = create_private_dir(path->parent_path(), kPrivateFolderMode); !dir) return dir;
    const RuntimeDescriptor descriptor{1, config.port, config.token, pid};
    // It describes this process only: a crash makes it stale whether or not it reached the disk, so
    // the start does not wait for the disk to take it.
    return replace_file_unflushed(*path, to_json_text(write_json_of(descriptor)), 0600);
}

}  // namespace mivora
