/*
 * Serves the window plug-in. invoke maps a command to an operation on inv.window, and answer turns
 * the Unit result into a null resolve or a rejection carrying the message. is_maximized answers a
 * JSON bool, and set_title reads its text through title_argument.
 */
#include "host/window_plugin.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>

namespace mivora::host {

namespace {

void answer(Invocation& inv, const Unit& outcome) {
    if (outcome)
        inv.responder->resolve_json("null");
    else
        inv.responder->reject(json(outcome.error()));
}

// The title of set_title: {"title": text}, also accepted as {"value": text}.
Result<std::string> title_argument(const Invocation& inv) {
    const std::string command = "plugin:window|set_title";
    if (inv.payload.is_object()) {
        // "title" is looked at before "value", so {"title": 1, "value": "x"} fails on title rather
        // than falling back. A non-object payload, or one with neither key, gets the missing-key
        // error.
        for (const char* key : {"title", "value"}) {
            auto it = inv.payload.find(key);
            if (it == inv.payload.end()) continue;
            if (!it->is_string())
                return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
            return it->get<std::string>();
        }
    }
    return fail(fmt::format("invalid args `title` for command `{}`: command {} missing required key title", command, command));
}

class WindowPlugin final : public Plugin {
public:
    std::string name() const override { return "window"; }

    bool invoke(std::string_view command, Invocation& inv) override {
        using Operation = std::function<Unit(Window&)>;
        // The static map is built once, on the first call, and every instance shares it. None of
        // its operations take arguments.
        static const std::map<std::string_view, Operation> operations = {
            {"minimize", [](Window& w) { return w.minimize(); }},
            {"maximize", [](Window& w) { return w.maximize(); }},
            {"unmaximize", [](Window& w) { return w.unmaximize(); }},
            {"toggle_maximize", [](Window& w) { return w.toggle_maximize(); }},
            {"close", [](Window& w) { return w.close(); }},
            {"start_dragging", [](Window& w) { return w.start_dragging(); }},
        };
        const bool known = command == "is_maximized" || command == "set_title" || operations.contains(command);
        // Returning false leaves the command unclaimed by this plug-in. A known command without a
        // responder is claimed, but nothing is done.
        if (!known) return false;
        if (!inv.responder) return true;
        // Keeps the window alive while it is acted on, even when closing destroys it.
        std::shared_ptr<Window> window = inv.window;
        if (!window) {
            inv.responder->reject(json("the calling web view does not belong to a web-view window"));
            return true;
        }
        if (command == "is_maximized") {
            inv.responder->resolve_json(window->is_maximized() ? "true" : "false");
        } else if (command == "set_title") {
            auto title = title_argument(inv);
            answer(inv, title ? window->set_title(std::move(*title)) : Unit(fail(title.error())));
        } else {
            // at() cannot throw here, because known already confirmed the command is in the map.
            answer(inv, operations.at(command)(*window));
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace mivora::host
