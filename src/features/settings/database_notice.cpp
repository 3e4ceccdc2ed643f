/*
 * Turns the database's set-aside record, when present, into a notice holding two path strings. It
 * registers a synchronous command that returns this notice through the Result-returning wrapper
 * that the command table expects.
 */
#include "features/settings/database_notice.hpp"

namespace mivora {

std::optional<DatabaseNotice> database_notice(const Database& database) {
    const auto& set_aside = database.set_aside();
    if (!set_aside) return std::nullopt;
    return DatabaseNotice{set_aside->file.string(), set_aside->kept_as.string()};
}

namespace {

Result<std::optional<DatabaseNotice>> get_database_notice(Database& database) { return database_notice(database); }

}  // namespace

void register_database_notice_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.sync("get_database_notice", get_database_notice, state<Database>("database"));
}

}  // namespace mivora
