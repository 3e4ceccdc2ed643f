/*
 * Implements the GTK-free parts of the desktop front end. It derives a URL's origin with GLib's
 * URI parser, and decide_permission uses that origin to allow microphone and clipboard-read
 * requests only from the app's own origin. It reads the activation token from the environment and
 * passes a received token to the front end on the main thread. It also finds and loads the shared
 * module whose entry point builds the front end. load_desktop_module caches each path's entry
 * point under a mutex, so repeated loads never reopen the library.
 */
#include "host/desktop_front_end.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

namespace mivora::host {

// ---- web-view permissions ------------------------------------------------------------------------

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives -1 for any scheme without a known default, so url_origin keeps an explicit port for such a
// scheme; GLib itself reports -1 when the URL gives no port.
int default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
    const std::string text(url);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    std::optional<std::string> origin;
    if (scheme && host && *host) {
        const std::string s = lower(scheme);
        std::string h = lower(host);
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        const int port = g_uri_get_port(uri);
        if (port < 0 || port == default_port(s))
            origin = fmt::format("{}://{}", s, h);
        else
            origin = fmt::format("{}://{}:{}", s, h, port);
    }
    g_uri_unref(uri);
    return origin;
}

PermissionDecision decide_permission(std::string_view app_origin, std::string_view request_url, PermissionKind kind) {
    if (kind != PermissionKind::Microphone && kind != PermissionKind::ClipboardRead) return PermissionDecision::Deny;
    const auto own = url_origin(app_origin);
    const auto requesting = url_origin(request_url);
    // Both origins must parse, so if the app origin itself is not an absolute URL with a host,
    // every request is denied.
    if (!own || !requesting || *own != *requesting) return PermissionDecision::Deny;
    return PermissionDecision::Allow;
}

// ---- foreground hand-over ------------------------------------------------------------------------

std::optional<std::string> activation_token_from_environment() {
    // XDG_ACTIVATION_TOKEN is tried first, so it wins when both are set; an empty value counts as
    // unset.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
    return std::nullopt;
}

namespace {

class ForegroundActivationPlugin final : public Plugin {
public:
    std::string name() const override { return "foreground-activation"; }
};

}  // namespace

std::unique_ptr<Plugin> make_foreground_activation_plugin() { return std::make_unique<ForegroundActivationPlugin>(); }

void accept_foreground_activation(App& app, std::string token) {
    if (token.empty()) return;
    // The token is moved into the task because the caller's string may be gone when the main
    // thread runs it; `app` is captured by reference and must outlive the queued call.
    app.run_on_main([&app, token = std::move(token)]() mutable { app.front_end().set_activation_token(std::move(token)); });
}

bool desktop_display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

// ---- the module ----------------------------------------------------------------------------------

std::filesystem::path desktop_module_path() {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the returned length builds the string; on failure the
    // current folder stands in.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::filesystem::path folder = length > 0 ? std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length))).parent_path()
                                              : std::filesystem::path(".");
    return folder / kDesktopModuleFile;
}

Result<DesktopFrontEndEntry> load_desktop_module(const std::filesystem::path& module) {
    // GTK cannot be unloaded: a module once loaded stays, and a second load finds the same entry.
    static std::mutex mutex;
    static std::map<std::filesystem::path, DesktopFrontEndEntry> loaded;
    std::lock_guard lock(mutex);
    // A repeated load of the same path returns the cached entry without calling dlopen again.
    if (auto it = loaded.find(module); it != loaded.end()) return it->second;
    // Every symbol is bound now, so that a module that does not fit this executable fails here
    // rather than at its first call.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        // dlerror gives the text of the last loader failure; the message falls back when it gives
        // none.
        const char* reason = ::dlerror();
        return fail(fmt::format("cannot load {}: {}", module.string(), reason ? reason : "unknown reason"));
    }
    void* symbol = ::dlsym(handle, kDesktopFrontEndEntry);
    if (!symbol) {
        ::dlclose(handle);
        return fail(fmt::format("cannot load {}: it has no entry point {}", module.string(), kDesktopFrontEndEntry));
    }
    auto entry = reinterpret_cast<DesktopFrontEndEntry>(symbol);
    // Only a successful load is cached, so a path that failed is tried again on the next call.
    loaded.emplace(module, entry);
    return entry;
}

Result<std::unique_ptr<FrontEnd>> make_desktop_front_end(DesktopFrontEndEntry entry, GtkFrontEndOptions options) {
    // The result starts as a failure, so an entry point that writes nothing into `out` still
    // yields an error; `options` lives only for this call.
    Result<std::unique_ptr<FrontEnd>> made = fail("the desktop module gave no front end");
    entry(&options, &made);
    return made;
}

}  // namespace mivora::host
