#include "ipc/command_table.hpp"

namespace mivora::ipc {

const CommandEntry* CommandTable::find(std::string_view name) const {
    for (const auto& entry : entries_)
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    return nullptr;
}

bool CommandTable::dispatch(Invocation& invocation, TaskRuntime& runtime) const {
    const CommandEntry* entry = find(invocation.command);
    if (!entry) return false;
    if (entry->kind == CommandKind::Sync) {
        entry->run(std::move(invocation));
        return true;
    }
    // Asynchronous: the whole invocation moves into a detached task that reads the arguments there.
    auto moved = std::make_shared<Invocation>(std::move(invocation));
    runtime.spawn([entry, moved] { entry->run(std::move(*moved)); });
    return true;
}

}  // namespace mivora::ipc
