/*
 * Serves the opener plug-in's three commands. invoke matches the command name, each handler
 * validates its payload, and the OpenerDesktop callbacks do the desktop work; every result becomes
 * a null resolve or a rejection carrying the message. Argument and scope checks run before the
 * desktop check, so a bad argument is reported even on a copy without windows.
 * default_opener_desktop binds the callbacks to xdg-open and to the platform's file-manager
 * reveal.
 */
#include "host/opener_plugin.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "host/capabilities.hpp"
#include "platform/opener.hpp"

namespace mivora::host {

namespace fs = std::filesystem;

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `plugin:opener|{}`: expected {}", key, command, expected);
}

// A missing key and an explicit null give the same missing-key error. A payload that is not an
// object is refused before any key is read.
Result<std::string> read_text(const json& payload, std::string_view key, std::string_view command) {
    if (!payload.is_object()) return fail(fmt::format("invalid args for command `plugin:opener|{}`: expected an object", command));
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return fail(fmt::format("command plugin:opener|{} missing required key {}", command, key));
    if (!it->is_string()) return fail(invalid_args(key, command, "a string"));
    return it->get<std::string>();
}

// "paths" is used when present and not null, and otherwise a single "path" is required. An empty
// array is refused rather than revealing nothing, and one non-string item refuses the whole array.
Result<std::vector<std::string>> read_paths(const json& payload) {
    constexpr std::string_view command = "reveal_item_in_dir";
    if (payload.is_object()) {
        if (auto it = payload.find("paths"); it != payload.end() && !it->is_null()) {
            if (!it->is_array()) return fail(invalid_args("paths", command, "an array of strings"));
            std::vector<std::string> paths;
            for (const auto& item : *it) {
                if (!item.is_string()) return fail(invalid_args("paths", command, "an array of strings"));
                paths.push_back(item.get<std::string>());
            }
            if (paths.empty()) return fail(invalid_args("paths", command, "at least one path"));
            return paths;
        }
    }
    auto one = read_text(payload, "path", command);
    if (!one) return fail(one.error());
    return std::vector<std::string>{std::move(*one)};
}

class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(OpenerDesktop desktop) : desktop_(std::move(desktop)) {}

    std::string name() const override { return "opener"; }

    bool invoke(std::string_view command, Invocation& inv) override {
        if (command != "open_url" && command != "reveal_item_in_dir" && command != "open_path") return false;
        // Without a responder the command is still claimed (true), but nothing is opened or shown.
        if (!inv.responder) return true;
        Unit done = command == "open_url" ? open_url(inv) : command == "open_path" ? open_path(inv) : reveal(inv);
        if (done)
            inv.responder->resolve_json("null");
        else
            inv.responder->reject(json(done.error()));
        return true;
    }

private:
    bool desktop_available(Invocation& inv) const {
        if (!inv.app) return false;
        return desktop_.available ? desktop_.available(*inv.app) : false;
    }

    Unit open_url(Invocation& inv) {
        auto url = read_text(inv.payload, "url", "open_url");
        if (!url) return fail(url.error());
        // When no access control is configured, or it has no "opener" scope, scope is null and
        // every address is refused.
        const UrlScope* scope = inv.app && inv.app->config().access_control
                                    ? inv.app->config().access_control->scope("opener")
                                    : nullptr;
        if (!scope || !scope->admits(*url))
            return fail(fmt::format("not allowed to open url {}: only mailto:, tel:, http: and https: addresses open", *url));
        // A line break or other control character would reach the handler as a different address.
        for (unsigned char c : *url)
            if (c < 0x20 || c == 0x7f) return fail(fmt::format("not allowed to open url {}: it holds a control character", *url));
        if (!desktop_available(inv)) return fail(std::string(kNoDesktopToOpenAddresses));
        // The handler's own result becomes the command's answer.
        return desktop_.open_address(*url);
    }

    Unit open_path(Invocation& inv) {
        auto path = read_text(inv.payload, "path", "open_path");
        if (!path) return fail(path.error());
        return fail(std::string(kOpenPathOutsideScope));
    }

    Unit reveal(Invocation& inv) {
        auto paths = read_paths(inv.payload);
        if (!paths) return fail(paths.error());
        struct Item {
            fs::path path;
            bool folder;
        };
        std::vector<Item> items;
        // Every path is checked before any is shown, so one relative or missing path means nothing
        // is revealed. fs::status follows symbolic links, so a dangling link counts as missing.
        for (const auto& text : *paths) {
            const fs::path path(text);
            if (!path.is_absolute()) return fail(fmt::format("not an absolute path: {}", text));
            std::error_code ec;
            const auto status = fs::status(path, ec);
            if (ec || !fs::exists(status)) return fail(fmt::format("the path does not exist: {}", text));
            // lexically_normal rewrites "/a/./b/../c" as "/a/c" without touching the file system.
            items.push_back({path.lexically_normal(), fs::is_directory(status)});
        }
        if (!desktop_available(inv)) return fail(std::string(kNoDesktopToRevealPaths));
        // Reveals stop at the first failure and return it; paths already shown stay shown.
        for (const auto& item : items)
            if (auto shown = desktop_.reveal(item.path, item.folder); !shown) return shown;
        return {};
    }

    OpenerDesktop desktop_;
};

}  // namespace

OpenerDesktop default_opener_desktop() {
    OpenerDesktop desktop;
    // A headless front end means there is no desktop, so open_url and reveal_item_in_dir fail with
    // their no-desktop messages.
    desktop.available = [](App& app) { return !app.front_end().headless(); };
    desktop.open_address = [](const std::string& url) {
        // The address is passed as one argument, with the default opener context's path_value.
        return platform::spawn_detached("xdg-open", {url}, platform::default_opener_context().path_value);
    };
    desktop.reveal = [](const fs::path& path, bool is_folder) {
        return platform::reveal_in_file_manager(platform::default_opener_context(), path, is_folder);
    };
    return desktop;
}

std::unique_ptr<Plugin> make_opener_plugin() { return make_opener_plugin(default_opener_desktop()); }

std::unique_ptr<Plugin> make_opener_plugin(OpenerDesktop desktop) {
    return std::make_unique<OpenerPlugin>(std::move(desktop));
}

}  // namespace mivora::host
