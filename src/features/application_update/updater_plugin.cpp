/*
 * Two host plug-ins answer page calls that carry an update handle. "updater" sends download,
 * install and download_and_install to install_application_update, and "resources" sends close to a
 * release from the shared UpdateResourceTable. Both go through answer_for_handle, which checks the
 * calling window and the "rid" argument before running the operation. It resolves with JSON null
 * on success and rejects with the error text otherwise.
 */
#include "features/application_update/updater_plugin.hpp"

#include <fmt/format.h>

#include "features/application_update/application_update.hpp"

namespace mivora {
namespace {

// The handle under "rid" of an operation's arguments.
Result<std::uint32_t> handle_argument(std::string_view command, const json& payload) {
    // A negative, fractional, string or missing rid, or one above UINT32_MAX, gets the same error
    // naming "plugin:<command>".
    const std::string name = fmt::format("plugin:{}", command);
    if (!payload.is_object()) return fail(fmt::format("invalid args for command `{}`: expected an object", name));
    auto it = payload.find("rid");
    if (it == payload.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return fail(fmt::format("invalid args `rid` for command `{}`: expected a handle", name));
    return it->get<std::uint32_t>();
}

// Answers `inv` with what `operation` gives for the handle of its arguments.
template <class Operation>
void answer_for_handle(std::string_view command, host::Invocation& inv, Operation operation) {
    // With no responder the call cannot be answered, so the operation is not run at all.
    if (!inv.responder) return;
    if (!inv.window) {
        inv.responder->reject(json("the calling web view does not belong to a web-view window"));
        return;
    }
    auto rid = handle_argument(command, inv.payload);
    if (!rid) {
        inv.responder->reject(json(rid.error()));
        return;
    }
    // The operation returns a Unit result, and only its error text reaches the page.
    if (auto done = operation(*inv.window, *rid); !done)
        inv.responder->reject(json(done.error()));
    else
        inv.responder->resolve_json("null");
}

class UpdaterPlugin final : public host::Plugin {
public:
    std::string name() const override { return "updater"; }

    bool invoke(std::string_view command, host::Invocation& inv) override {
        // Commands this plug-in does not name return false, without answering the invocation.
        if (command != "download" && command != "install" && command != "download_and_install") return false;
        // The prefixed name makes argument errors read, for example, "plugin:updater|install".
        answer_for_handle(fmt::format("updater|{}", command), inv, install_application_update);
        return true;
    }
};

class UpdateResourcesPlugin final : public host::Plugin {
public:
    std::string name() const override { return "resources"; }

    bool invoke(std::string_view command, host::Invocation& inv) override {
        if (command != "close") return false;
        answer_for_handle("resources|close", inv, [](const host::Window& window, std::uint32_t rid) -> Unit {
            // The handle is released under the calling window; when release returns false, the
            // rejection names the rid.
            if (!UpdateResourceTable::shared().release(window, rid)) return fail(fmt::format("resource id {} is invalid", rid));
            return {};
        });
        return true;
    }
};

}  // namespace

std::unique_ptr<host::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }
std::unique_ptr<host::Plugin> make_update_resources_plugin() { return std::make_unique<UpdateResourcesPlugin>(); }

}  // namespace mivora
