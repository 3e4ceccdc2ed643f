#pragma once
// Which of the host's own operations a page may use. Each module of the host describes its
// operations in a permission manifest; the application's one capability grants permissions to
// window-label patterns; the resolved allow-list is consulted before every host operation a page
// asks for. The application's own commands are not host operations and are not checked here.
//
// Host operations are named "plugin:<module>|<operation>". A page reaches them by invoking that name,
// and through the bridge's event frames: "listen", "unlisten" and "emit" (without and with a target)
// are the event module's listen, unlisten, emit and emit_to.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mivora::host {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmit = "plugin:event|emit";
inline constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";

// "plugin:<module>|<operation>"
std::string shell_operation_id(std::string_view module, std::string_view operation);

// The module and the operation of "plugin:<module>|<operation>"; nothing for any other name.
struct ShellOperationName {
    std::string_view module;
    std::string_view operation;
};
std::optional<ShellOperationName> parse_shell_operation(std::string_view name);

// Where the calling page comes from: the application's own origin, or anywhere else.
enum class OriginKind { Local, Remote };

// A module's operations and the permissions it offers: "<prefix>:default" grants `default_set`;
// "<prefix>:allow-<operation>" (with "-" for "_") grants that one operation.
struct PermissionManifest {
    std::string prefix;  // "core:window", "dialog"
    std::string module;  // "window", "dialog"
    std::vector<std::string> operations;
    std::vector<std::string> default_set;
};

struct WindowCapability {
    std::string identifier;
    bool local = true;                  // granted to pages of the application's own origin only
    std::vector<std::string> windows;   // label patterns; "*" matches any run of characters
    std::vector<std::string> webviews;  // label patterns
    std::vector<std::string> permissions;
};

struct ShellCommandGrant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    OriginKind origin = OriginKind::Local;
    std::optional<std::string> scope;
};

// Operation identifier -> its grants.
using ShellCommandAllowList = std::map<std::string, std::vector<ShellCommandGrant>, std::less<>>;

// Addresses an operation may act on: allowed when one allow pattern matches and no deny pattern does.
struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool admits(std::string_view url) const;
};

// "*" matches any run of characters (none included); every other character matches itself.
bool label_pattern_matches(std::string_view pattern, std::string_view label);

class ShellAccessControl {
public:
    // Expands the capability's permissions over the manifests; an unknown permission is an error.
    static Result<ShellAccessControl> resolve(const WindowCapability& capability,
                                              std::span<const PermissionManifest> manifests,
                                              std::map<std::string, UrlScope, std::less<>> module_scopes = {});

    // Admits `operation` for a page of `origin` in the window `window_label` (and web view
    // `webview_label`), or gives the refusal text.
    Unit check(std::string_view operation, std::string_view window_label, std::string_view webview_label = {},
               OriginKind origin = OriginKind::Local) const;

    const ShellCommandAllowList& allow_list() const { return allow_list_; }
    // The global scope of a module (only the opener has one).
    const UrlScope* scope(std::string_view module) const;

private:
    ShellCommandAllowList allow_list_;
    std::map<std::string, UrlScope, std::less<>> scopes_;
};

// The refusal of the host for an operation that no grant admits.
std::string shell_operation_refused(std::string_view operation, std::string_view window_label);

// The host's permission manifests: its core modules and the dialog, global-shortcut, notification,
// opener and updater plug-ins.
std::span<const PermissionManifest> shell_permission_manifests();

// The application's capability: every window of the application may use window controls of its own
// title bar, events, dialogs, notifications, opening links and the updater; no global shortcuts.
const WindowCapability& application_capability();

// The addresses the opener may open: mail, telephone, http and https; never a file.
const UrlScope& opener_url_scope();

// The application's capability resolved over the host's manifests (resolved once).
Result<std::shared_ptr<const ShellAccessControl>> resolve_application_access_control();
// The same, or a table that admits nothing should it not resolve.
std::shared_ptr<const ShellAccessControl> application_access_control();

// Whether the page of `window_label` may use `operation`; without an access control nothing is admitted.
Unit admit_shell_operation(const ShellAccessControl* access, std::string_view operation, std::string_view window_label);

}  // namespace mivora::host
