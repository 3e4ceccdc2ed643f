#pragma once
// What the page tells the user about the application database at start: a damaged file that was
// kept aside and replaced by a fresh one (the settings are back at their defaults).
#include <optional>
#include <string>

#include "core/json_codec.hpp"
#include "database/database.hpp"
#include "ipc/command_table.hpp"

namespace mivora {

struct DatabaseNotice {
    std::string file;     // the damaged file's former path
    std::string kept_as;  // where it was kept
};

template <>
struct JsonRecord<DatabaseNotice> {
    static constexpr std::string_view name = "DatabaseNotice";
    static constexpr auto fields =
        std::make_tuple(field("file", &DatabaseNotice::file), field("keptAs", &DatabaseNotice::kept_as));
};

// The notice of this process's database, or none when it opened as it was.
std::optional<DatabaseNotice> database_notice(const Database& database);

// "get_database_notice": the notice as a JSON object, or null.
void register_database_notice_commands(ipc::CommandTable& t);

}  // namespace mivora
