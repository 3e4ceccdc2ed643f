#include "host/dialog_plugin.hpp"

#include <fmt/format.h>

namespace mivora::host {

namespace {

struct OpenOptions {
    bool directory = false;
    std::optional<std::string> title;
};

Result<OpenOptions> read_open_options(const json& payload) {
    OpenOptions options;
    if (payload.is_null()) return options;
    if (!payload.is_object()) return fail("invalid args for command `plugin:dialog|open`: expected an object");
    if (auto it = payload.find("directory"); it != payload.end() && !it->is_null()) {
        if (!it->is_boolean())
            return fail("invalid args `directory` for command `plugin:dialog|open`: expected a boolean");
        options.directory = it->get<bool>();
    }
    if (auto it = payload.find("title"); it != payload.end() && !it->is_null()) {
        if (!it->is_string()) return fail("invalid args `title` for command `plugin:dialog|open`: expected a string");
        options.title = it->get<std::string>();
    }
    return options;
}

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }

    bool invoke(std::string_view command, Invocation& inv) override {
        if (command != "open") return false;
        if (!inv.responder) return true;
        auto responder = inv.responder;
        if (!inv.window || !inv.app) {
            responder->reject(json("the calling web view does not belong to a web-view window"));
            return true;
        }
        auto options = read_open_options(inv.payload);
        if (!options) {
            responder->reject(json(options.error()));
            return true;
        }
        if (!options->directory) {
            responder->reject(json(std::string(kFoldersOnly)));
            return true;
        }
        inv.app->front_end().choose_folder(*inv.app, inv.window, options->title,
                                           [responder](Result<std::optional<std::string>> chosen) {
                                               if (!chosen)
                                                   responder->reject(json(chosen.error()));
                                               else if (*chosen)
                                                   responder->resolve_json(to_json_text(json(**chosen)));
                                               else
                                                   responder->resolve_json("null");
                                           });
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace mivora::host
