/*
 * Serves the page commands "open" and "save" of the dialog module. The payload is checked and
 * turned into a FileDialogRequest, and the front end's folder chooser or file chooser is then
 * started. The answer arrives later through the invocation's responder. answer_with adapts the
 * chooser's result to that responder: it resolves with a JSON path string or null, or rejects with
 * the error text.
 */
#include "host/dialog_plugin.hpp"

#include <fmt/format.h>

namespace mivora::host {

namespace {

struct OpenOptions {
    bool directory = false;
    FileDialogRequest request;
};

// The success value is an empty string that callers ignore. A missing or null member leaves `out`
// unset, so the request keeps its default.
Result<std::string> text_member(const json& payload, const char* key, std::string_view command,
                                std::optional<std::string>& out) {
    if (auto it = payload.find(key); it != payload.end() && !it->is_null()) {
        if (!it->is_string())
            return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
        out = it->get<std::string>();
    }
    return std::string();
}

Result<OpenOptions> read_options(const json& payload, std::string_view command) {
    OpenOptions options;
    // A null payload means no options: an open-file dialog with no title or filters.
    if (payload.is_null()) return options;
    if (!payload.is_object()) return fail(fmt::format("invalid args for command `{}`: expected an object", command));
    if (auto it = payload.find("directory"); it != payload.end() && !it->is_null()) {
        if (!it->is_boolean())
            return fail(fmt::format("invalid args `directory` for command `{}`: expected a boolean", command));
        options.directory = it->get<bool>();
    }
    // Only an explicit true is refused; false, absence or a non-boolean value passes.
    if (auto it = payload.find("multiple"); it != payload.end() && it->is_boolean() && it->get<bool>())
        return fail(std::string(kOneOnly));
    if (auto ok = text_member(payload, "title", command, options.request.title); !ok) return fail(ok.error());
    if (auto ok = text_member(payload, "defaultPath", command, options.request.default_path); !ok) return fail(ok.error());
    if (auto it = payload.find("filters"); it != payload.end() && !it->is_null()) {
        const auto bad = fmt::format("invalid args `filters` for command `{}`: expected a list of {{name, extensions}}", command);
        if (!it->is_array()) return fail(bad);
        for (const auto& entry : *it) {
            // One malformed filter fails the whole request. For example,
            // {"name":"Images","extensions":["png","jpg"]} passes, while an extension "*.png" or
            // "" fails.
            if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
                !entry.contains("extensions") || !entry["extensions"].is_array())
                return fail(bad);
            FileFilter filter{entry["name"].get<std::string>(), {}};
            for (const auto& extension : entry["extensions"]) {
                if (!extension.is_string() || extension.get<std::string>().empty()) return fail(bad);
                const auto text = extension.get<std::string>();
                // An extension is a name part only: no separators or patterns of its own.
                if (text.find_first_of("/*?[") != std::string::npos) return fail(bad);
                filter.extensions.push_back(text);
            }
            options.request.filters.push_back(std::move(filter));
        }
    }
    return options;
}

// The responder is shared so that it stays alive until the chooser answers, after invoke has
// returned.
FolderChoice answer_with(std::shared_ptr<Responder> responder) {
    return [responder](Result<std::optional<std::string>> chosen) {
        if (!chosen)
            responder->reject(json(chosen.error()));
        else if (*chosen)
            responder->resolve_json(to_json_text(json(**chosen)));
        else
            responder->resolve_json("null");
    };
}

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }

    bool invoke(std::string_view command, Invocation& inv) override {
        // Returning false reports the command as not this plug-in's; every path below returns
        // true.
        if (command != "open" && command != "save") return false;
        // Without a responder nobody could receive the path, so no dialog is opened.
        if (!inv.responder) return true;
        auto responder = inv.responder;
        if (!inv.window || !inv.app) {
            responder->reject(json("the calling web view does not belong to a web-view window"));
            return true;
        }
        const auto full = fmt::format("plugin:dialog|{}", command);
        auto options = read_options(inv.payload, full);
        if (!options) {
            responder->reject(json(options.error()));
            return true;
        }
        // Only "open" honours `directory`; the folder chooser gets just the title, and filters and
        // defaultPath are dropped.
        if (command == "open" && options->directory) {
            inv.app->front_end().choose_folder(*inv.app, inv.window, options->request.title, answer_with(responder));
            return true;
        }
        // The save flag comes from the command name, never from the payload.
        options->request.save = command == "save";
        inv.app->front_end().choose_file(*inv.app, inv.window, options->request, answer_with(responder));
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace mivora::host
