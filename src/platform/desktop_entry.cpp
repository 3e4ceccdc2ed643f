#include "platform/desktop_entry.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "core/paths.hpp"
#include "platform/process.hpp"

namespace mivora::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> xdg_folder(const char* variable, const char* under_home) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return fs::path(value);
    auto home = home_dir();
    if (!home) return fail(home.error());
    return *home / under_home;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

Result<std::string> quote_argument(std::string_view argument, bool field_codes) {
    std::string out = "\"";
    for (char c : argument) {
        const auto u = static_cast<unsigned char>(c);
        if (is_control(u)) return fail("the path contains a control character");
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            if (!field_codes) return fail("the path contains '%'");
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

Result<fs::path> xdg_data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> xdg_config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

Result<std::string> running_executable_path() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n < 0) return fail(os_error_text(errno));
    std::string path(buffer, static_cast<std::size_t>(n));
    // A binary replaced while running reads "… (deleted)": that path names nothing any more.
    if (path.ends_with(" (deleted)")) return fail(fmt::format("the executable {} was removed", path));
    return path;
}

Result<std::string> quote_exec_argument(std::string_view argument) { return quote_argument(argument, true); }

Result<std::string> quote_shell_argument(std::string_view argument) { return quote_argument(argument, false); }

std::string escape_key_file_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ':
                if (i == 0)
                    out += "\\s";
                else
                    out += c;
                break;
            default: out += c;
        }
    }
    return out;
}

std::string render_key_file(const std::vector<KeyFileGroup>& groups) {
    std::string out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) out += '\n';
        out += '[';
        out += groups[g].name;
        out += "]\n";
        for (const auto& [key, value] : groups[g].entries) {
            out += key;
            out += '=';
            out += escape_key_file_value(value);
            out += '\n';
        }
    }
    return out;
}

Result<KeyFileContents> KeyFileContents::parse(std::string_view text) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
        std::string cause = error ? error->message : "unreadable key file";
        g_clear_error(&error);
        g_key_file_free(file);
        return fail(cause);
    }
    KeyFileContents contents;
    gsize group_count = 0;
    gchar** groups = g_key_file_get_groups(file, &group_count);
    for (gsize g = 0; g < group_count; ++g) {
        KeyFileGroup group{groups[g], {}};
        gsize key_count = 0;
        gchar** keys = g_key_file_get_keys(file, groups[g], &key_count, nullptr);
        for (gsize k = 0; keys && k < key_count; ++k) {
            gchar* value = g_key_file_get_string(file, groups[g], keys[k], nullptr);
            if (value) group.entries.emplace_back(keys[k], value);
            g_free(value);
        }
        g_strfreev(keys);
        contents.groups_.push_back(std::move(group));
    }
    g_strfreev(groups);
    g_key_file_free(file);
    return contents;
}

std::optional<std::string> KeyFileContents::value(std::string_view group, std::string_view key) const {
    for (const auto& g : groups_) {
        if (g.name != group) continue;
        for (const auto& [k, v] : g.entries)
            if (k == key) return v;
    }
    return std::nullopt;
}

bool KeyFileContents::has_group(std::string_view group) const {
    for (const auto& g : groups_)
        if (g.name == group) return true;
    return false;
}

Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(os_error_text(errno));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(bytes));
}

Unit register_desktop_identity(const fs::path& data_home, std::string_view identifier, std::string_view product_name,
                               std::string_view executable) {
    auto exec = quote_exec_argument(executable);
    if (!exec) return fail(exec.error());
    const fs::path file = data_home / "applications" / fmt::format("{}.desktop", identifier);
    const std::string text = render_key_file({{"Desktop Entry",
                                               {{"Type", "Application"},
                                                {"Name", std::string(product_name)},
                                                {"Exec", *exec},
                                                {"Icon", std::string(identifier)},
                                                {"Terminal", "false"},
                                                {"NoDisplay", "true"},
                                                {std::string(kOwnerMarkerKey), std::string(identifier)}}}});
    auto existing = read_optional_file(file);
    if (!existing) return fail(existing.error());
    if (*existing) {
        if (**existing == text) return {};
        auto parsed = KeyFileContents::parse(**existing);
        if (!parsed || parsed->value("Desktop Entry", kOwnerMarkerKey) != std::string(identifier)) return {};
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
    return write_file_atomic(file, text, 0644);
}

}  // namespace mivora::platform
