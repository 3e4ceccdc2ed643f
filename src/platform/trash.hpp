#pragma once
// The desktop's recycle bin: the freedesktop trash through GIO (g_file_trash).
//
// A file or folder on the home volume goes to $XDG_DATA_HOME/Trash (files/ holds it, info/ its
// ".trashinfo" with the original path and the deletion time); one on another volume goes to that
// volume's own trash (".Trash/<uid>" or ".Trash-<uid>" at its top). A volume without a usable
// trash (a system mount such as /dev/shm, a read-only medium, no permission to create one) gives
// an error and leaves the path where it was: nothing here ever deletes permanently.
//
// GIO reads XDG_DATA_HOME once per process, at its first use of the user's data folder; a process
// that wants another trash must set it before then.
//
// Threads: safe to call from any thread; it blocks on the file system (a folder's move is a
// rename on the same volume), so callers keep it off the event loop.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace mivora::platform {

// Moves `path` (absolute; a symbolic link is moved itself, not what it points to) to the trash.
// Fails with GIO's text ("Trashing on system internal mounts is not supported", "No such file or
// directory", ...) when it cannot.
Unit move_to_trash(const std::filesystem::path& path);

}  // namespace mivora::platform
