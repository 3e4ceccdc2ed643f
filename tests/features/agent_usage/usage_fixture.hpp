#pragma once
// Helpers of the usage tests: instants from RFC 3339 texts, files with parents, a fixed zone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/agent_usage/usage_stats.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

inline UsageInstant at(const std::string& rfc3339) {
    auto parsed = parse_rfc3339(rfc3339);
    EXPECT_TRUE(parsed.has_value()) << rfc3339;
    return parsed.value_or(UsageInstant{});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_text(path, text);
}

}  // namespace mivora::testing
