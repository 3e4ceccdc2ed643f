#pragma once
// Repositories stopped in a real conflict: a merge, rebase, cherry-pick or revert of "f.txt" with
// "ours" on main and "theirs" on topic (or the reverse roles that each operation gives them).
#include <string>

#include "features/git/git_test_repo.hpp"

namespace mivora::git::testing {

// base -> main changes f.txt to `ours`; topic (from base) changes it to `theirs`. HEAD stays on main.
inline void make_diverged(const TestRepo& repo, const std::string& ours = "ours\n", const std::string& theirs = "theirs\n",
                          const std::string& file = "f.txt") {
    repo.write(file, "base\n");
    repo.write("other.txt", "x\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write(file, theirs);
    repo.commit_all("theirs");
    repo.git({"checkout", "-q", "main"});
    repo.write(file, ours);
    repo.commit_all("ours");
}

// Stops `operation` ("merge", "rebase", "cherry-pick" or "revert") with f.txt in conflict.
inline void stop_in_conflict(const TestRepo& repo, const std::string& operation) {
    if (operation == "merge") {
        make_diverged(repo);
        repo.git({"merge", "topic"}, false);
    } else if (operation == "rebase") {
        make_diverged(repo);
        repo.git({"rebase", "topic"}, false);
    } else if (operation == "cherry-pick") {
        make_diverged(repo);
        repo.git({"cherry-pick", "topic"}, false);
    } else {  // revert: main changes f.txt twice; reverting the first conflicts with the second
        repo.write("f.txt", "base\n");
        repo.commit_all("base");
        repo.write("f.txt", "one\n");
        repo.commit_all("one");
        repo.write("f.txt", "two\n");
        repo.commit_all("two");
        repo.git({"revert", "--no-edit", "HEAD~1"}, false);
    }
}

}  // namespace mivora::git::testing
