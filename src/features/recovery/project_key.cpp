/*
 * Turns a project path into the exact text used as its recovery key. The text must be non-empty,
 * within the byte limit, free of zero bytes and start with "/". It is then replaced by its
 * canonical form when realpath resolves it, and kept as given otherwise.
 */
#include "features/recovery/project_key.hpp"

#include <limits.h>
#include <stdlib.h>

#include <memory>

namespace mivora {

namespace {

bool is_acceptable_path_text(std::string_view path) {
    return !path.empty() && path.size() <= kMaxRecoveryProjectPathBytes && path.find('\0') == std::string_view::npos &&
           path.front() == '/';
}

}  // namespace

Result<std::string> validate_recovery_project_path(std::string_view path) {
    if (!is_acceptable_path_text(path)) return fail("WORKSPACE_RECOVERY_INVALID:invalid project path");
    const std::string given(path);
    std::string key = given;
    // realpath with a null buffer returns a malloc'd string, hence free as the deleter; a null
    // result (path missing or unreadable) leaves key as the given text.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(given.c_str(), nullptr), &::free);
    if (resolved) key = resolved.get();
    if (key.empty() || key.front() != '/') return fail("WORKSPACE_RECOVERY_INVALID:project path must be absolute");
    return key;
}

}  // namespace mivora
