#pragma once
// Which window shows which project.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_codec.hpp"

namespace mivora {

struct WindowProjectContext {
    std::string window_label;
    std::string mode = "launcher";  // "project" or "launcher"
    std::optional<std::string> project_path;
    std::optional<std::string> project_name;

    static WindowProjectContext launcher(std::string label) { return {std::move(label), "launcher", {}, {}}; }
};

template <>
struct JsonRecord<WindowProjectContext> {
    static constexpr std::string_view name = "WindowProjectContext";
    static constexpr auto fields = std::make_tuple(field("windowLabel", &WindowProjectContext::window_label),
                                                   field("mode", &WindowProjectContext::mode),
                                                   field("projectPath", &WindowProjectContext::project_path),
                                                   field("projectName", &WindowProjectContext::project_name));
};

// The project name in project mode, otherwise the product name.
std::string project_window_title(const WindowProjectContext& context);

class WindowRegistry {
public:
    WindowProjectContext get_window_project_context(const std::string& label) const;
    WindowProjectContext set_window_project_context(const std::string& label, std::string path, std::string name);
    // Stores the launcher context under "main", dropping the path of the context it replaces.
    void register_main_launcher_context();
    std::optional<std::string> window_for_project(const std::string& path) const;
    void release_window_project_context(const std::string& label);
    std::vector<WindowProjectContext> list_project_contexts() const;

private:
    // Lock order: contexts_mutex_ before paths_mutex_.
    mutable std::mutex contexts_mutex_;
    std::map<std::string, WindowProjectContext> contexts_by_label_;
    mutable std::mutex paths_mutex_;
    std::map<std::string, std::string> labels_by_project_;
};

}  // namespace mivora
