/*
 * Moves a path to the desktop trash through GIO and turns GIO's failure into an error result that
 * carries GIO's message.
 */
#include "platform/trash.hpp"

#include <gio/gio.h>

namespace mivora::platform {

Unit move_to_trash(const std::filesystem::path& path) {
    // Empty and relative paths are refused before any GIO call is made.
    if (path.empty() || !path.is_absolute()) return fail("not an absolute path: " + path.string());
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (moved) return {};
    // The message is copied out before the GError is freed. A failure that comes without a GError
    // reports "unknown error".
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail(std::move(text));
}

}  // namespace mivora::platform
