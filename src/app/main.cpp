/*
 * Entry point: the runtime command-line path gets the arguments first, and the desktop application
 * starts only when that path declines them.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "features/runtime_link/runtime_cli.hpp"
#include "features/runtime_link/runtime_kit.hpp"
#include "features/runtime_link/runtime_skill.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const mivora::RuntimeCliServices cli{
        .cli_shim_path = mivora::cli_shim_path,
        .install_cli_kit = [] { return mivora::install_runtime_cli({.install_skill = mivora::install_runtime_skill_copy}); },
    };
    // An exit code means the command-line path handled the call. _Exit skips destructors and stdio
    // flushing, so stdout is flushed by hand first.
    if (auto code = mivora::run_runtime_cli(args, cli)) {
        std::fflush(stdout);
        std::_Exit(*code);
    }
    int code = mivora::run(args);
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads still blocked in children or sockets are not joined: the process ends here.
    std::_Exit(code);
}
