#pragma once
// Aborting or continuing the merge, rebase, revert or cherry-pick that stopped with conflicts. The
// git subcommand follows from the repository state libgit2 reports; bisect and mailbox states are
// refused with a message that sends the user to a terminal.
//
// Every git child runs with empty standard input, GIT_EDITOR=true and GIT_SEQUENCE_EDITOR=true (a
// continue never waits for an editor that nobody sees) and within a time limit, after which its
// whole process group is ended and the command fails: the repository's write lock, held for the
// whole body, is never held for good.
//
// Threads: blocking; run on the blocking pool under the repository lock in Write mode.
#include <chrono>
#include <string_view>

#include "core/result.hpp"

namespace mivora::git {

inline constexpr std::chrono::milliseconds kOperationTimeLimit = std::chrono::seconds(120);

Unit abort_merge(std::string_view project_path, std::chrono::milliseconds limit = kOperationTimeLimit);
Unit abort_operation(std::string_view project_path, std::chrono::milliseconds limit = kOperationTimeLimit);
Unit continue_operation(std::string_view project_path, std::chrono::milliseconds limit = kOperationTimeLimit);

}  // namespace mivora::git
