#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "features/runtime_link/runtime_cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (auto code = mivora::run_runtime_cli(args)) {
        std::fflush(stdout);
        std::_Exit(*code);
    }
    int code = mivora::run(args);
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads still blocked in children or sockets are not joined: the process ends here.
    std::_Exit(code);
}
