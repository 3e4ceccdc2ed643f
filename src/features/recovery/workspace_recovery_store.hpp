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

// The budget of the whole table, kept after every save the way the terminal snapshots keep theirs:
// while the table holds more than kMaxWorkspaceRecoveryRows records or more than
// kMaxWorkspaceRecoveryTotalBytes of JSON, the record with the oldest updated_at_ms (the
// interface's updatedAt; equal times by project key) is deleted, never the one just saved. At most
// eight records of the largest size fit; a project's record is typically a few kilobytes, so the
// row count is what usually binds, and only projects not opened for a long time lose theirs.
inline constexpr std::size_t kMaxWorkspaceRecoveryRows = 64;
inline constexpr std::size_t kMaxWorkspaceRecoveryTotalBytes = 8 * kMaxWorkspaceRecoveryBytes;

// version is the integer 1; projectPath is a string whose project key equals `project_key`;
// sessions is an array; workspace is an object; updatedAt is a number.
bool is_supported_workspace_payload(const json& record, std::string_view project_key);

// The record's updatedAt when it is an integer in the signed 64-bit range, else 0.
std::int64_t workspace_payload_updated_at_ms(const json& record);

// The stored record, or none when the path is invalid, there is no row (or only an oversized one),
// the text does not parse or the record no longer fits the project.
Result<std::optional<json>> load_workspace_recovery_payload(Database& database, std::string_view project_path);

// Replaces the project's record and keeps the table within its budget, in one transaction: a failed
// save changes nothing.
Unit store_workspace_recovery_payload(Database& database, std::string_view project_path, const json& record);

}  // namespace mivora
