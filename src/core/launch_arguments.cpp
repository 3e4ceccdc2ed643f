/*
 * Parses the program's own command line and turns its project argument into one checked folder. It
 * also builds the help, usage and version texts from the application manifest.
 * parse_launch_options only sorts the arguments. parse_project_argument then takes its
 * project_args together with the working folder.
 */
#include "core/launch_arguments.hpp"

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "core/project_paths.hpp"

namespace mivora {

LaunchOptions parse_launch_options(const std::vector<std::string>& args) {
    LaunchOptions options;
    bool options_ended = false;
    for (const auto& a : args) {
        // After "--", and for any argument not starting with "-", the argument is a project
        // argument. A lone "-" is neither "--" nor a known option, so it becomes the unknown
        // option. For example {"--headless", "--", "-x"} gives headless true and project_args
        // {"-x"}.
        if (options_ended || !a.starts_with('-')) {
            options.project_args.push_back(a);
        } else if (a == "--") {
            options_ended = true;
        } else if (a == "--headless") {
            options.headless = true;
        } else if (a == "-h" || a == "--help") {
            options.help = true;
        } else if (a == "--version") {
            options.version = true;
        } else if (!options.unknown_option) {
            options.unknown_option = a;
        }
    }
    return options;
}

std::string launch_usage_line() {
    // Ends in a line break, so the help text's own leading line break leaves one blank line after
    // it.
    return fmt::format("Usage: {} [--headless] [--] [PROJECT_FOLDER] | --help | --version | cli COMMAND...\n",
                       kApplicationManifest.package.program_name);
}

std::string launch_usage_text() {
    return launch_usage_line() + fmt::format(R"(
Opens {product}, with PROJECT_FOLDER when one is named (relative to the working folder).
If {product} already runs, the folder is opened there and this copy exits.

Options:
  --headless   serve the windows to a browser on this machine instead of opening them;
               the main window's address is printed on standard output
  -h, --help   print this help and exit
  --version    print the version and exit
  --           end of options: the next argument is the project folder even if it
               starts with "-"

  cli COMMAND  run the command-line client of the running application
)",
                                             fmt::arg("product", kApplicationManifest.product_name));
}

std::string launch_version_text() {
    return fmt::format("{} {}\n", kApplicationManifest.product_name, kApplicationManifest.version);
}

Result<std::optional<std::string>> parse_project_argument(const std::vector<std::string>& args,
                                                          const std::string& working_folder) {
    // No argument is a success with no project, not an error.
    if (args.empty()) return std::optional<std::string>{};
    if (args.size() >= 2) return fail("Mivora 只支持一个项目目录参数");
    std::string path = args.front();
    // The slash is added only when missing, so "/home/u" or "/home/u/" with "p" both give
    // "/home/u/p". With an empty working folder a relative path stays relative and is resolved
    // against the process's current folder.
    if (!path.starts_with('/') && !working_folder.empty()) {
        path = working_folder + (working_folder.ends_with('/') ? "" : "/") + path;
    }
    // Trims, canonicalizes and requires an existing folder; its error text is passed on unchanged.
    auto validated = validate_project_directory(path);
    if (!validated) return fail(validated.error());
    return std::optional<std::string>(std::move(*validated));
}

}  // namespace mivora
