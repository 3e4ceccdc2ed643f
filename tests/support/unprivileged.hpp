#pragma once
// Runs a step as a user who may not write other users' read-only files, for tests of read-only
// files. Root ignores file modes, so as root the step runs on a thread of its own whose effective
// user is "nobody" (credentials are per thread for the raw system call; the thread ends before
// anything else runs as that user). The files' folders must be searchable by others.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace mivora::testing {

template <class F>
auto as_unprivileged(F f) -> decltype(f()) {
    if (::geteuid() != 0) return f();
    decltype(f()) result{};
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) {
            ADD_FAILURE() << "cannot drop privileges";
            return;
        }
        result = f();
        if (::syscall(SYS_setresuid, -1, 0, -1) != 0) ADD_FAILURE() << "cannot restore privileges";
    }).join();
    return result;
}

}  // namespace mivora::testing
