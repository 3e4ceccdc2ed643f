#pragma once
// Schema steps of the application database. SQLite's user_version records how far a file has come;
// each step is safe to repeat, so a start interrupted half-way just runs the unfinished step again.
#include <sqlite3.h>

#include "core/result.hpp"

namespace mivora {

// The layout this build writes. Files at a higher version are used as they are.
inline constexpr int kSchemaVersion = 9;

// Reads user_version and runs every step from the first one that matches it. The caller holds the
// Database lock (or owns the connection outright, as the opening does).
Unit apply_schema_steps(sqlite3* conn);

}  // namespace mivora
