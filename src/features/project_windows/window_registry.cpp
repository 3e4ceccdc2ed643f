/*
 * Keeps two maps in step: label to WindowProjectContext under the contexts lock, and project path
 * to label under the paths lock. When both locks are needed they are taken in that order. Setting,
 * replacing and releasing a label's context remove a path mapping only while it still points at
 * that label, so a path now shown by another window keeps its entry. Every read returns a copy, so
 * no caller holds a reference into the maps.
 */
#include "features/project_windows/window_registry.hpp"

#include <algorithm>

namespace mivora {

std::string project_window_title(const WindowProjectContext& context) {
    // A launcher, or a project context without a name, gets the product title.
    if (context.mode == "project" && context.project_name) return *context.project_name;
    return "Mivora";
}

WindowProjectContext WindowRegistry::get_window_project_context(const std::string& label) const {
    std::lock_guard lock(contexts_mutex_);
    auto it = contexts_by_label_.find(label);
    // An unknown label reads as a launcher; nothing is inserted for it.
    if (it == contexts_by_label_.end()) return WindowProjectContext::launcher(label);
    return it->second;
}

WindowProjectContext WindowRegistry::set_window_project_context(const std::string& label, std::string path,
                                                                std::string name) {
    // Built before locking. path is copied into the context and then used again as the paths-map
    // key below.
    WindowProjectContext context{label, "project", path, std::move(name)};
    std::lock_guard lock(contexts_mutex_);
    std::optional<std::string> replaced_path;
    if (auto it = contexts_by_label_.find(label); it != contexts_by_label_.end()) replaced_path = it->second.project_path;
    contexts_by_label_[label] = context;
    std::lock_guard paths(paths_mutex_);
    if (replaced_path)
        if (auto p = labels_by_project_.find(*replaced_path); p != labels_by_project_.end() && p->second == label)
            labels_by_project_.erase(p);
    // Overwrites any label held for this path: a window mapped to it before keeps its context, but
    // the path now resolves to this label.
    labels_by_project_[path] = label;
    return context;
}

void WindowRegistry::register_main_launcher_context() {
    std::lock_guard lock(contexts_mutex_);
    std::optional<std::string> replaced_path;
    if (auto it = contexts_by_label_.find("main"); it != contexts_by_label_.end()) replaced_path = it->second.project_path;
    contexts_by_label_["main"] = WindowProjectContext::launcher("main");
    if (replaced_path) {
        std::lock_guard paths(paths_mutex_);
        if (auto p = labels_by_project_.find(*replaced_path); p != labels_by_project_.end() && p->second == "main")
            labels_by_project_.erase(p);
    }
}

std::optional<std::string> WindowRegistry::window_for_project(const std::string& path) const {
    std::lock_guard paths(paths_mutex_);
    auto it = labels_by_project_.find(path);
    if (it == labels_by_project_.end()) return std::nullopt;
    return it->second;
}

std::optional<WindowProjectContext> WindowRegistry::release_window_project_context(const std::string& label) {
    std::lock_guard lock(contexts_mutex_);
    auto it = contexts_by_label_.find(label);
    if (it == contexts_by_label_.end()) return std::nullopt;
    WindowProjectContext removed = std::move(it->second);
    contexts_by_label_.erase(it);
    if (removed.project_path) {
        // Only this label's own mapping goes: a path that another window shows keeps its entry.
        std::lock_guard paths(paths_mutex_);
        if (auto p = labels_by_project_.find(*removed.project_path); p != labels_by_project_.end() && p->second == label)
            labels_by_project_.erase(p);
    }
    return removed;
}

std::vector<WindowProjectContext> WindowRegistry::list_project_contexts() const {
    std::vector<WindowProjectContext> out;
    {
        std::lock_guard lock(contexts_mutex_);
        for (const auto& [label, context] : contexts_by_label_)
            if (context.mode == "project" && context.project_path) out.push_back(context);
    }
    // Two labels can hold one path; stable_sort keeps them in the std::map's label order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return *a.project_path < *b.project_path; });
    return out;
}

}  // namespace mivora
