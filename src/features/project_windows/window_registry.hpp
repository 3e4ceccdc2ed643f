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

// Every method is short and takes only the registry's own two locks, never across a call into the
// host. Lock order: the contexts lock, then the paths lock; never the other way round.
class WindowRegistry {
public:
    // A copy of the label's context; the launcher context when it has none.
    WindowProjectContext get_window_project_context(const std::string& label) const;
    // Stores {label, "project", path, name}, replacing the label's earlier context and its path.
    WindowProjectContext set_window_project_context(const std::string& label, std::string path, std::string name);
    // Stores the launcher context under "main", dropping the path of the context it replaces.
    void register_main_launcher_context();
    std::optional<std::string> window_for_project(const std::string& path) const;
    // Removes the label's context and its path; the removed context, if there was one.
    std::optional<WindowProjectContext> release_window_project_context(const std::string& label);
    // Every project-mode context with a path, sorted by path (byte order).
    std::vector<WindowProjectContext> list_project_contexts() const;

    // Serialises the opening of projects. It is no map lock: its holder may call into the host, and
    // takes the map locks only briefly inside. Two opens of one path therefore never both find it
    // unopened.
    std::mutex& opening_mutex() { return opening_mutex_; }

private:
    std::mutex opening_mutex_;
    mutable std::mutex contexts_mutex_;
    std::map<std::string, WindowProjectContext> contexts_by_label_;
    mutable std::mutex paths_mutex_;
    std::map<std::string, std::string> labels_by_project_;
};

}  // namespace mivora
