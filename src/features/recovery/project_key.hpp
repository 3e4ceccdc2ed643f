#pragma once
// The key under which a project's recovery data is filed.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mivora {

inline constexpr std::size_t kMaxRecoveryProjectPathBytes = 8192;

// 1 to 8,192 bytes, no U+0000, absolute (a leading "/"); otherwise
// "WORKSPACE_RECOVERY_INVALID:invalid project path". The key is the canonical path (links resolved,
// no trailing "/") when the path exists, else the given text unchanged. Keys are compared exactly.
Result<std::string> validate_recovery_project_path(std::string_view path);

}  // namespace mivora
