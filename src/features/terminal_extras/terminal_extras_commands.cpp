/*
 * IPC handlers for terminal links, image previews and the clipboard-image cache, registered into a
 * command table. Each registration names the JSON arguments the handler takes and, for cache
 * commands, the shared Database as state. Most handlers do their work inside
 * TaskRuntime::shared().run_blocking and turn results into json with to_json; resolve_project_link
 * and read_image_preview call straight through. The cache handlers look up the cache folder first
 * and fail before any task starts if it cannot be had.
 */
#include "features/terminal_extras/terminal_extras_commands.hpp"

#include "core/task_runtime.hpp"
#include "core/time.hpp"
#include "database/database.hpp"
#include "features/terminal_extras/clipboard_image_cache.hpp"
#include "features/terminal_extras/image_data_url.hpp"
#include "features/terminal_extras/terminal_links.hpp"

namespace mivora {

namespace {

// A failure carries the resolver's error text; success becomes {path, kind}.
Result<json> resolve_project_link(std::string project_path, std::string path) {
    auto target = resolve_project_link_target(project_path, path);
    if (!target) return fail(target.error());
    return to_json(*target);
}

// The strings are moved into the lambda, so the task owns its own copies.
Result<json> resolve_terminal_link(std::string project_path, std::string working_directory, std::string path) {
    return TaskRuntime::shared().run_blocking<json>(
        "resolve_terminal_link", [project_path = std::move(project_path), wd = std::move(working_directory),
                                  path = std::move(path)]() -> Result<json> {
            auto resolved = resolve_terminal_link_targets(project_path, wd, path, default_link_search_environment());
            if (!resolved) return fail(resolved.error());
            return to_json(*resolved);
        });
}

// Success is an object with the single key "dataUrl".
Result<json> read_image_preview(std::string path) {
    auto url = read_image_preview_data_url(path);
    if (!url) return fail(url.error());
    json out = json::object();
    out["dataUrl"] = std::move(*url);
    return out;
}

Result<json> save_terminal_clipboard_image(Database& database, std::string session_id, std::string data_base64,
                                           std::string mime_type) {
    // Session ids that are empty or longer than 256 bytes are refused before the cache folder is
    // looked up or any task runs.
    if (session_id.empty() || session_id.size() > 256) return fail("无效的会话标识");
    auto dir = terminal_image_cache_dir();
    if (!dir) return fail(dir.error());
    return TaskRuntime::shared().run_blocking<json>(
        "保存剪贴板图片失败: ", [&database, dir = std::move(*dir), session_id = std::move(session_id),
                          data = std::move(data_base64), mime = std::move(mime_type)]() -> Result<json> {
            // now_unix_ms() is read inside the task, so the paste time is when the store runs;
            // store_clipboard_image takes the cache lock itself, so none is held here.
            auto saved = store_clipboard_image(database, dir, session_id, data, mime, now_unix_ms());
            if (!saved) return fail(saved.error());
            return to_json(*saved);
        });
}

// The ids are copied into the lambda; retain_clipboard_image_reference takes the cache lock
// itself.
Unit retain_clipboard_image(Database& database, std::string session_id, std::string reference_id) {
    return TaskRuntime::shared().run_blocking<void>("retain_clipboard_image", [&database, session_id, reference_id] {
        return retain_clipboard_image_reference(database, session_id, reference_id);
    });
}

// Both lists are copied into the task; the sync function takes the cache lock itself and gets the
// current time as `now_ms`.
Unit sync_clipboard_sessions(Database& database, std::vector<std::string> present, std::vector<std::string> removed) {
    return TaskRuntime::shared().run_blocking<void>("sync_clipboard_sessions", [&database, present, removed] {
        return sync_clipboard_session_lists(database, present, removed, now_unix_ms());
    });
}

// Reports the cache folder path with the ledger's byte and count figures.
Result<json> get_clipboard_cache_status(Database& database) {
    auto dir = terminal_image_cache_dir();
    if (!dir) return fail(dir.error());
    return TaskRuntime::shared().run_blocking<json>("get_clipboard_cache_status", [&database, dir = *dir]() -> Result<json> {
        auto status = terminal_image_cache_status(dir, database);
        if (!status) return fail(status.error());
        return to_json(*status);
    });
}

// The cache lock is held across the forced purge and the status read, so the figures returned
// describe the cache just after collection. A failed purge returns its error and no status.
Result<json> cleanup_clipboard_cache(Database& database) {
    auto dir = terminal_image_cache_dir();
    if (!dir) return fail(dir.error());
    return TaskRuntime::shared().run_blocking<json>("cleanup_clipboard_cache", [&database, dir = *dir]() -> Result<json> {
        std::lock_guard lock(terminal_image_cache_lock());
        if (auto purged = purge_terminal_image_cache(dir, database, now_unix_ms(), true); !purged)
            return fail(purged.error());
        auto status = terminal_image_cache_status(dir, database);
        if (!status) return fail(status.error());
        return to_json(*status);
    });
}

}  // namespace

// The string in each arg<> is the JSON key the interface sends; state<Database>("database")
// supplies the shared ledger.
void register_terminal_extras_commands(ipc::CommandTable& t) {
    using namespace ipc;
    // Both read the file system, so they run off the main thread (sync rows never touch the disk).
    t.async("resolve_project_link", resolve_project_link, arg<std::string>("projectPath"), arg<std::string>("path"));

    t.async("resolve_terminal_link", resolve_terminal_link, arg<std::string>("projectPath"),
            arg<std::string>("workingDirectory"), arg<std::string>("path"));
    t.async("read_image_preview", read_image_preview, arg<std::string>("path"));
    t.async("save_terminal_clipboard_image", save_terminal_clipboard_image, state<Database>("database"),
            arg<std::string>("sessionId"), arg<std::string>("dataBase64"), arg<std::string>("mimeType"));
    t.async("retain_clipboard_image", retain_clipboard_image, state<Database>("database"), arg<std::string>("sessionId"),
            arg<std::string>("referenceId"));
    t.async("sync_clipboard_sessions", sync_clipboard_sessions, state<Database>("database"),
            arg<std::vector<std::string>>("present"), arg<std::vector<std::string>>("removed"));
    t.async("get_clipboard_cache_status", get_clipboard_cache_status, state<Database>("database"));
    t.async("cleanup_clipboard_cache", cleanup_clipboard_cache, state<Database>("database"));
}

}  // namespace mivora
