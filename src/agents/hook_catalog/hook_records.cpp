#include "agents/hook_catalog/hook_records.hpp"

namespace mivora {

std::string format_hook_id(std::string_view, std::string_view, std::string_view, std::string_view) { return {}; }
std::string hook_display_name(std::string_view, std::string_view, std::size_t) { return {}; }
std::string hook_command_preview(std::string_view) { return {}; }
std::optional<std::int64_t> file_modified_ms(const std::filesystem::path&) { return std::nullopt; }
std::optional<std::int64_t> hook_timeout(const json&) { return std::nullopt; }
void sort_hook_infos(std::vector<HookInfo>&) {}
std::vector<HookInfo> collect_hook_details(std::string_view, std::string_view, const std::filesystem::path&,
                                           const json&) {
    return {};
}
Result<HookDetail> find_hook_detail(const std::vector<HookInfo>&, std::string_view) {
    return fail("find_hook_detail is not built yet");
}

}  // namespace mivora
