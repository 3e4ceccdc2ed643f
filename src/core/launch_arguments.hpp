#pragma once
// The program's own command line: its options and the one project folder it may name. Read by the
// first copy at start-up and by a later copy's arguments handed over to the first.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace mivora {

// Options of our own: "--headless", "-h"/"--help" and "--version". Any other argument that starts
// with "-" is an unknown option, unless it follows "--", after which every argument is a project
// argument.
struct LaunchOptions {
    bool headless = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> unknown_option;  // the first one given
    std::vector<std::string> project_args;
};
LaunchOptions parse_launch_options(const std::vector<std::string>& args_without_program);

// What `mivora --help` prints (several lines, each ending in a line break).
std::string launch_usage_text();
// The one usage line that follows the complaint about an unknown option.
std::string launch_usage_line();
// What `mivora --version` prints: the product name and its version, then a line break.
std::string launch_version_text();

// No argument: no project; two or more: "Mivora 只支持一个项目目录参数"; one: joined to the working
// folder when relative, then checked by validate_project_directory.
Result<std::optional<std::string>> parse_project_argument(const std::vector<std::string>& args,
                                                          const std::string& working_folder);

}  // namespace mivora
