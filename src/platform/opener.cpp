/*
 * Opens paths on the desktop: revealing a file or folder in the file manager, or opening a file
 * with its associated application. reveal_in_file_manager posts a FileManager1 call to the bus
 * thread when bus_offers finds that service, and show_finished falls back to xdg-open if the call
 * fails. Otherwise, and always for opening, spawn_detached starts xdg-open directly.
 * default_opener_context connects to the session bus once per process and gives every context the
 * same worker.
 */
#include "platform/opener.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"

namespace mivora::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kQuickCallTimeoutMs = 2000;
constexpr int kShowCallTimeoutMs = 10000;

// Whether a running or activatable service owns `name`, asked without starting it.
bool bus_offers(GDBusConnection* connection, const char* name) {
    // NameHasOwner asks whether the service runs now, ListActivatableNames whether the bus could
    // start it; a call that fails or times out is skipped, and false means neither answered yes.
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        const bool listing = std::string_view(method) == "ListActivatableNames";
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            listing ? nullptr : g_variant_new("(s)", name), listing ? G_VARIANT_TYPE("(as)") : G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, kQuickCallTimeoutMs, nullptr, nullptr);
        if (!reply) continue;
        bool found = false;
        if (listing) {
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(as)", &iter);
            const gchar* n = nullptr;
            while (g_variant_iter_loop(iter, "&s", &n))
                if (g_strcmp0(n, name) == 0) found = true;
            g_variant_iter_free(iter);
        } else {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            found = owned;
        }
        g_variant_unref(reply);
        if (found) return true;
    }
    return false;
}

struct ShowRequest {
    std::shared_ptr<DBusWorker> bus;  // keeps the connection while the call runs
    std::string fallback_target;
    std::string path_value;
};

void show_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership of the request made in reveal_in_file_manager, so it is freed on both paths;
    // its worker reference keeps the connection alive until here.
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    // The file manager refused or was not there after all: the folder opens the plain way.
    g_clear_error(&error);
    if (auto started = spawn_detached("xdg-open", {request->fallback_target}, request->path_value); !started)
        std::fprintf(stderr, "Failed to open the file manager: %s\n", started.error().c_str());
}

}  // namespace

OpenerContext default_opener_context() {
    OpenerContext context;
    if (const char* path = std::getenv("PATH")) context.path_value = path;
    // The connection is tried once per process: `tried` is set before connecting, so a failed
    // connect is not retried and every later context gets a null bus.
    static std::mutex mutex;
    static std::shared_ptr<DBusWorker> shared;
    static bool tried = false;
    std::lock_guard lock(mutex);
    if (!tried) {
        tried = true;
        if (auto bus = DBusWorker::connect()) shared = *bus;
    }
    context.bus = shared;
    return context;
}

Unit spawn_detached(std::string_view program, const std::vector<std::string>& args, std::string_view path_value) {
    auto resolved = resolve_program(program, path_value);
    if (!resolved) return fail(resolved.error());
    ExecRequest request;
    request.program = *resolved;
    // argv[0] is the name as given while the executable is the path resolved through `path_value`;
    // the child is not killed along with this process.
    request.argv.push_back(std::string(program));
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = current_environment();
    request.kill_on_parent_death = false;
    auto child = exec_child(request);
    if (!child) return fail(child.error());
    // Reaped in the background; the program outlives the call.
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    return {};
}

std::string file_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return "file://" + path.string();
    std::string out = uri;
    g_free(uri);
    return out;
}

Unit reveal_in_file_manager(const OpenerContext& context, const fs::path& path, bool is_folder) {
    if (!path.is_absolute()) return fail(fmt::format("not an absolute path: {}", path.string()));
    // The plain way opens the folder itself, or a file's parent: "/home/u/a.txt" falls back to
    // "/home/u".
    const std::string fallback = is_folder ? path.string() : path.parent_path().string();
    if (context.bus && context.bus->connection() && bus_offers(context.bus->connection(), kFileManagerBusName)) {
        const std::string uri = file_uri(path);
        const gchar* uris[] = {uri.c_str(), nullptr};
        auto* request = new ShowRequest{context.bus, fallback, context.path_value};
        GDBusConnection* connection = context.bus->connection();
        // One URI in the string array and an empty second argument; ref_sink makes the variant
        // owned so it survives until the posted call uses it, and the lambda drops that reference
        // afterwards.
        GVariant* parameters = g_variant_new("(^ass)", uris, "");
        const char* method = is_folder ? "ShowFolders" : "ShowItems";
        context.bus->post([connection, parameters = g_variant_ref_sink(parameters), method, request] {
            g_dbus_connection_call(connection, kFileManagerBusName, "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                   kShowCallTimeoutMs, nullptr, show_finished, request);
            g_variant_unref(parameters);
        });
        // Success means only that the call was posted; the file manager's answer or failure is
        // handled in show_finished.
        return {};
    }
    return spawn_detached("xdg-open", {fallback}, context.path_value);
}

Unit open_with_associated_application(const OpenerContext& context, const fs::path& path) {
    // Opening never uses the bus: it always goes through xdg-open with the context's PATH.
    if (!path.is_absolute()) return fail(fmt::format("not an absolute path: {}", path.string()));
    return spawn_detached("xdg-open", {path.string()}, context.path_value);
}

}  // namespace mivora::platform
