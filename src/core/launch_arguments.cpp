#include "core/launch_arguments.hpp"

#include "core/project_paths.hpp"

namespace mivora {

LaunchOptions parse_launch_options(const std::vector<std::string>& args) {
    LaunchOptions options;
    for (const auto& a : args) {
        if (a == "--headless")
            options.headless = true;
        else
            options.project_args.push_back(a);
    }
    return options;
}

Result<std::optional<std::string>> parse_project_argument(const std::vector<std::string>& args,
                                                          const std::string& working_folder) {
    if (args.empty()) return std::optional<std::string>{};
    if (args.size() >= 2) return fail("Mivora 只支持一个项目目录参数");
    std::string path = args.front();
    if (!path.starts_with('/') && !working_folder.empty()) {
        path = working_folder + (working_folder.ends_with('/') ? "" : "/") + path;
    }
    auto validated = validate_project_directory(path);
    if (!validated) return fail(validated.error());
    return std::optional<std::string>(std::move(*validated));
}

}  // namespace mivora
