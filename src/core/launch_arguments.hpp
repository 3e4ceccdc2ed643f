#pragma once
// The program's own command line: its options and the one project folder it may name. Read by the
// first copy at start-up and by a later copy's arguments handed over to the first.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace mivora {

// Options of our own that the command line may carry before the project argument.
struct LaunchOptions {
    bool headless = false;
    std::vector<std::string> project_args;
};
LaunchOptions parse_launch_options(const std::vector<std::string>& args_without_program);

// No argument: no project; two or more: "Mivora 只支持一个项目目录参数"; one: joined to the working
// folder when relative, then checked by validate_project_directory.
Result<std::optional<std::string>> parse_project_argument(const std::vector<std::string>& args,
                                                          const std::string& working_folder);

}  // namespace mivora
