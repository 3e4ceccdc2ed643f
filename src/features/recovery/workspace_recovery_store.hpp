#pragma once
// Workspace recovery records: one JSON document per project in the table workspace_recovery. The
// back end checks only the members that bind a record to its project and version (version,
// projectPath, sessions, workspace, updatedAt) and keeps every other member as received.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace mivora {

inline constexpr std::size_t kMaxWorkspaceRecoveryBytes = 4'194'304;

// version is the integer 1; projectPath is a string whose project key equals `project_key`;
// sessions is an array; workspace is an object; updatedAt is a number.
bool is_supported_workspace_payload(const json& record, std::string_view project_key);

// The record's updatedAt when it is an integer in the signed 64-bit range, else 0.
std::int64_t workspace_payload_updated_at_ms(const json& record);

// The stored record, or none when the path is invalid, there is no row (or only an oversized one),
// the text does not parse or the record no longer fits the project.
Result<std::optional<json>> load_workspace_recovery_payload(Database& database, std::string_view project_path);

// Replaces the project's record.
Unit store_workspace_recovery_payload(Database& database, std::string_view project_path, const json& record);

}  // namespace mivora
