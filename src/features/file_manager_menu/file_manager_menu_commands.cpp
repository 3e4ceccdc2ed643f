/*
 * Command bodies for the file-manager entry setting and for handing paths to the desktop. The
 * setting lives in two places: a boolean in the database, and the install preference plus entries
 * handled by apply_explorer_context_menu_in. Setting it changes the files first and then the
 * database, reverting the files when the database write fails; the whole change runs under the
 * settings revision lock and ends with an update event. The preserve functions reapply a stored
 * opt-out at set-up, and the open commands resolve the given text to an existing absolute path
 * before calling the platform opener.
 */
#include "features/file_manager_menu/file_manager_menu_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "core/utf8_text.hpp"
#include "database/settings_access.hpp"
#include "features/settings/settings_queue.hpp"

namespace mivora {

namespace fs = std::filesystem;

Result<bool> read_explorer_context_menu_preference(Database& db) {
    auto conn = db.lock();
    auto stored = read_bool_setting(conn.get(), kExplorerContextMenuSettingKey);
    if (!stored) return fail(stored.error());
    // A setting that was never stored reads as enabled.
    return stored->value_or(true);
}

Unit set_explorer_context_menu_enabled_with(PersistentSettingsRevision& revision, const ExplorerMenuEnvironment& env,
                                            host::App& app, Database& db, bool enabled) {
    // Held for the whole change: it never interleaves with another change of the entry or with a
    // save of the persistent settings.
    auto held = revision.lock();
    // The rollback target comes from the database, not the preference file, so a failed save
    // restores what the database still says.
    auto earlier = read_explorer_context_menu_preference(db);
    if (!earlier) return fail(earlier.error());
    // A failure here has already been rolled back inside apply_explorer_context_menu_in, and the
    // database is untouched.
    if (auto applied = apply_explorer_context_menu_in(env, enabled); !applied) return applied;

    Unit stored;
    {
        auto conn = db.lock();
        stored = write_bool_setting(conn.get(), kExplorerContextMenuSettingKey, enabled);
    }
    if (!stored) {
        // The entries go back to what the stored setting still says.
        if (auto back = apply_explorer_context_menu_in(env, *earlier); !back)
            return fail(fmt::format("保存资源管理器右键菜单设置失败: {}; 回滚注册表也失败: {}", stored.error(), back.error()));
        return fail(fmt::format("保存资源管理器右键菜单设置失败: {}", stored.error()));
    }

    // The revision advances only after both the files and the database have changed; a failed emit
    // does not fail the command.
    const std::uint64_t next = held.increment();
    (void)app.emit(std::string(kExplorerContextMenuUpdatedEvent),
                   JsonCodec<PersistentExplorerContextMenuUpdate>::write({next, enabled}));
    return {};
}

Unit set_explorer_context_menu_enabled(bool enabled, Database& db, host::App& app) {
    auto env = default_explorer_menu_environment();
    if (!env) return fail(env.error());
    return set_explorer_context_menu_enabled_with(PersistentSettingsRevision::shared(), *env, app, db, enabled);
}

Unit preserve_explorer_context_menu_opt_out_in(const ExplorerMenuEnvironment& env, Database& db) {
    auto wanted = read_explorer_context_menu_preference(db);
    if (!wanted) return fail(wanted.error());
    // Nothing to do when the entry is wanted, including when the setting was never stored.
    if (*wanted) return {};
    // A failure to remove the entries is only logged, so set-up carries on and success is
    // returned.
    if (auto applied = apply_explorer_context_menu_in(env, false); !applied) {
        std::fprintf(stderr, "Failed to preserve Explorer context-menu opt-out: %s\n", applied.error().c_str());
        std::fflush(stderr);
    }
    return {};
}

Unit preserve_explorer_context_menu_opt_out(Database& db) {
    auto wanted = read_explorer_context_menu_preference(db);
    if (!wanted) return fail(wanted.error());
    if (*wanted) return {};
    auto env = default_explorer_menu_environment();
    // A missing environment is also only logged; a database read failure, by contrast, is
    // returned.
    if (!env) {
        std::fprintf(stderr, "Failed to preserve Explorer context-menu opt-out: %s\n", env.error().c_str());
        std::fflush(stderr);
        return {};
    }
    return preserve_explorer_context_menu_opt_out_in(*env, db);
}

std::string canonical_or_trimmed(std::string_view path) {
    const std::string trimmed(trim_unicode_space(path));
    // Text that is all whitespace comes back empty, which existing_target rejects.
    if (trimmed.empty()) return trimmed;
    std::error_code ec;
    auto canonical = fs::canonical(trimmed, ec);
    // fs::canonical fails, for example, on a path that does not exist; the trimmed text is
    // returned so the caller's stat decides.
    if (ec) return trimmed;
    return canonical.string();
}

namespace {

struct Target {
    fs::path path;
    bool is_folder = false;
};

Result<Target> existing_target(std::string_view given) {
    const std::string path = canonical_or_trimmed(given);
    struct stat st {};
    // stat follows links, so a link to a folder is treated as a folder.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return fail("目标路径不存在");
    std::error_code ec;
    // Handed on as an absolute path, so no program reads it as one of its options.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return fail("目标路径不存在");
    return Target{absolute, S_ISDIR(st.st_mode)};
}

}  // namespace

Unit open_in_explorer_with(const platform::OpenerContext& context, std::string_view path) {
    auto target = existing_target(path);
    if (!target) return fail(target.error());
    if (auto shown = platform::reveal_in_file_manager(context, target->path, target->is_folder); !shown)
        return fail(fmt::format("打开文件管理器失败: {}", shown.error()));
    return {};
}

Unit open_in_associated_application_with(const platform::OpenerContext& context, std::string_view path) {
    auto target = existing_target(path);
    if (!target) return fail(target.error());
    if (auto opened = platform::open_with_associated_application(context, target->path); !opened)
        return fail(fmt::format("使用关联应用打开失败: {}", opened.error()));
    return {};
}

Unit open_in_explorer(std::string path) { return open_in_explorer_with(platform::default_opener_context(), path); }

Unit open_in_associated_application(std::string path) {
    return open_in_associated_application_with(platform::default_opener_context(), path);
}

// The two open commands run asynchronously because each reaches the desktop through D-Bus or a
// child process.
void register_explorer_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // A D-Bus call to the file manager, or a child process.
    t.async("open_in_explorer", open_in_explorer, arg<std::string>("path"));
    t.async("open_in_associated_application", open_in_associated_application, arg<std::string>("path"));
    // Files and the stored setting: the body runs on the stored settings' queue, in order with the
    // settings saves it shares the revision with.
    t.sync("set_explorer_context_menu_enabled", queued(stored_settings_queue(), set_explorer_context_menu_enabled),
           answer_later<void>(), arg<bool>("enabled"), state<Database>("database"), app_handle());
}

}  // namespace mivora
