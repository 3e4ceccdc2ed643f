/*
 * Keeps quick commands per project in <project>/.mivora/quick-commands.json and folds in commands
 * still held in an older global list in the settings database. Each project load locates the file,
 * reads the global list and merges the elements scoped to that project. It writes the file when
 * something was added, and only then rewrites the global list without the moved elements. Save and
 * remove both go through that load under one process-wide mutex and then write the whole file.
 * Usage times live in a separate setting, keyed by project and command id.
 */
#include "features/quick_commands/quick_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"
#include "features/quick_commands/project_config_files.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// The only agent ids a definition may bind to.
constexpr std::array<std::string_view, 6> kAgentIds = {"claude", "codex", "antigravity", "opencode", "qoder", "pi"};
// The keys a definition may carry; a strict read refuses any other key.
constexpr std::array<std::string_view, 6> kDefinitionKeys = {"id", "label", "action", "command", "appendEnter",
                                                             "agentId"};

// Serializes the load, merge and write sequences in this file. The usage functions do not take it;
// they rely only on database.lock().
std::mutex& quick_commands_lock() {
    static std::mutex lock;
    return lock;
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// A missing key and a value that is not a string give different texts; JSON null counts as not a
// string.
Result<std::string> read_text_member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return type_mismatch(*it, "a string");
    return it->get<std::string>();
}

}  // namespace

// ----- records -----

Result<CommandDefinition> read_command_definition(const json& value, bool strict) {
    // Strict mode, used for the project file, refuses any unknown or repeated key. Lenient mode,
    // used for global elements that also carry scope, ignores unknown keys and refuses only a
    // repeated definition key. Example: a lenient element with "scope" twice reads fine, but "id"
    // twice fails.
    if (!value.is_object()) return type_mismatch(value, "struct CommandDefinition");
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == kDuplicateKeysMember) {
            if (strict || !it->empty()) {
                for (const auto& key : *it) {
                    auto name = key.get<std::string>();
                    if (strict || std::ranges::find(kDefinitionKeys, name) != kDefinitionKeys.end())
                        return fail(fmt::format("duplicate field `{}`", name));
                }
            }
            continue;
        }
        if (strict && std::ranges::find(kDefinitionKeys, it.key()) == kDefinitionKeys.end())
            return fail(fmt::format("unknown field `{}`, expected one of `id`, `label`, `action`, `command`, "
                                    "`appendEnter`, `agentId`",
                                    it.key()));
    }
    // id, label, action and command must be present strings. appendEnter is optional and keeps the
    // struct's default when absent, and agentId may be absent or null.
    CommandDefinition out;
    for (auto [key, target] : {std::pair{"id", &out.id}, std::pair{"label", &out.label},
                               std::pair{"action", &out.action}, std::pair{"command", &out.command}}) {
        auto text = read_text_member(value, key);
        if (!text) return fail(text.error());
        *target = std::move(*text);
    }
    if (auto it = value.find("appendEnter"); it != value.end()) {
        if (!it->is_boolean()) return type_mismatch(*it, "a boolean");
        out.append_enter = it->get<bool>();
    }
    if (auto it = value.find("agentId"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return type_mismatch(*it, "a string");
        out.agent_id = it->get<std::string>();
    }
    return out;
}

json write_command_definition(const CommandDefinition& d) {
    json out = json::object();
    out["id"] = d.id;
    out["label"] = d.label;
    out["action"] = d.action;
    out["command"] = d.command;
    out["appendEnter"] = d.append_enter;
    // agentId is written only when set, while appendEnter is always written.
    if (d.agent_id) out["agentId"] = *d.agent_id;
    return out;
}

Result<QuickCommandScope> JsonCodec<QuickCommandScope>::read(const json& value) {
    if (!value.is_object()) return type_mismatch(value, "internally tagged enum QuickCommandScope");
    auto type = value.find("type");
    if (type == value.end()) return fail("missing field `type`");
    // Only the "repository" variant exists. Any other type, including one that is not a string, is
    // reported with its JSON text.
    if (!type->is_string() || type->get<std::string>() != "repository")
        return fail(fmt::format("unknown variant {}, expected `repository`", type->dump()));
    auto id = read_text_member(value, "repositoryId");
    if (!id) return fail(id.error());
    return QuickCommandScope{std::move(*id)};
}

json JsonCodec<QuickCommandScope>::write(const QuickCommandScope& scope) {
    json out = json::object();
    out["type"] = "repository";
    out["repositoryId"] = scope.repository_id;
    return out;
}

Result<QuickCommand> JsonCodec<QuickCommand>::read(const json& value) {
    // A lenient read, because global elements also carry scope and possibly other keys.
    auto definition = read_command_definition(value, false);
    if (!definition) return fail(definition.error());
    auto scope = value.find("scope");
    if (scope == value.end()) return fail("missing field `scope`");
    auto read_scope = JsonCodec<QuickCommandScope>::read(*scope);
    if (!read_scope) return fail(read_scope.error());
    return QuickCommand{std::move(*definition), std::move(*read_scope)};
}

json JsonCodec<QuickCommand>::write(const QuickCommand& command) {
    json out = write_command_definition(command.definition);
    out["scope"] = JsonCodec<QuickCommandScope>::write(command.scope);
    return out;
}

// ----- project identity and files -----

std::string normalize_repository_path(std::string_view path) {
    // Uses the canonical path when it exists, otherwise the text as given, then strips trailing
    // slashes but keeps a lone "/". Example: "/gone/" that is missing on disk becomes "/gone".
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(path), ec);
    std::string text = ec ? std::string(path) : canonical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool is_same_repository_path(std::string_view a, std::string_view b) {
    // Two spellings, or a link and its target, count as the same project once each is normalized.
    return normalize_repository_path(a) == normalize_repository_path(b);
}

Result<fs::path> project_quick_commands_path(std::string_view project_path) {
    // The project must be an existing directory. Under FollowLinks the folder or the file may be a
    // link as long as its target lies inside the project; a dangling link fails.
    if (is_blank(project_path)) return fail("快捷命令需要项目路径");
    std::error_code ec;
    auto root = fs::canonical(fs::path(project_path), ec);
    if (ec) return fail("无法打开项目目录: " + ec.message());
    if (!fs::is_directory(root, ec)) return fail("项目路径不是目录");
    if (auto migrated = migrate_project_config(root, "quick-commands.json"); !migrated)
        return fail(migrated.error());
    auto file = contained_config_file(root, "quick-commands.json", ConfigLinkRule::FollowLinks,
                                      ".mivora 配置路径必须位于项目目录内", ".mivora 配置路径包含无效链接");
    if (!file) return fail(file.error());
    return *file;
}

Result<std::optional<std::vector<CommandDefinition>>> read_project_command_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // A missing file gives an empty optional, which differs from a file that lists no commands.
    if (status.type() == fs::file_type::not_found) return std::optional<std::vector<CommandDefinition>>{};
    if (ec) return fail("无法读取快捷命令配置: " + ec.message());
    auto size = fs::file_size(path, ec);
    if (ec) return fail("无法读取快捷命令配置: " + ec.message());
    // The size is checked from metadata before reading, and the read itself is capped one byte
    // past the limit.
    if (size > kQuickCommandFileLimit) return fail("快捷命令配置文件过大");
    auto bytes = read_bounded_file(path, kQuickCommandFileLimit + 1);
    if (!bytes) return fail(bytes.error());
    // The whole file must be valid UTF-8 before any leading byte-order marks are removed; every
    // leading mark is stripped.
    if (find_utf8_error(*bytes)) return fail("stream did not contain valid UTF-8");
    std::string_view text = *bytes;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto format_error = [](std::string_view cause) { return fail("快捷命令配置格式错误: " + std::string(cause)); };
    auto document = parse_json_tracking_duplicates(text);
    if (!document) return format_error(document.error());
    if (!document->is_object()) return format_error(type_mismatch(*document, "struct ProjectCommandFile").error());
    // Top-level keys other than version and commands fail, and so does a repeated key.
    for (auto it = document->begin(); it != document->end(); ++it) {
        if (it.key() == kDuplicateKeysMember)
            return format_error(fmt::format("duplicate field `{}`", it->at(0).get<std::string>()));
        if (it.key() != "version" && it.key() != "commands")
            return format_error(fmt::format("unknown field `{}`, expected `version` or `commands`", it.key()));
    }
    auto version_it = document->find("version");
    if (version_it == document->end()) return format_error("missing field `version`");
    auto version = JsonCodec<std::uint32_t>::read(*version_it);
    if (!version) return format_error(version.error());
    auto commands_it = document->find("commands");
    if (commands_it == document->end()) return format_error("missing field `commands`");
    if (!commands_it->is_array()) return format_error(type_mismatch(*commands_it, "a sequence").error());
    std::vector<CommandDefinition> list;
    for (const auto& item : *commands_it) {
        auto definition = read_command_definition(item, true);
        if (!definition) return format_error(definition.error());
        list.push_back(std::move(*definition));
    }
    // The version is checked after the commands decode, so a version-2 file with a malformed
    // command reports the format error first.
    if (*version != 1) return fail("不支持此快捷命令配置版本");
    if (auto valid = validate_command_definitions(list); !valid) return fail(valid.error());
    return std::optional(std::move(list));
}

Unit validate_command_definitions(const std::vector<CommandDefinition>& list) {
    // Definitions are checked in order and the first failure ends the check. The rules: at most
    // kMaxQuickCommands, and a non-blank unique id of at most 80 code points. The label may be
    // blank but is at most 80, and the command is at most 4000. The action is one of two values,
    // and any agent id must come from kAgentIds.
    if (list.size() > kMaxQuickCommands) return fail("快捷命令数量不能超过 40 条");
    std::set<std::string> ids;
    for (const auto& d : list) {
        if (is_blank(d.id) || scalar_count(d.id) > 80 || !ids.insert(d.id).second)
            return fail("快捷命令 ID 为空、过长或重复");
        if (scalar_count(d.label) > 80 || scalar_count(d.command) > 4000) return fail("快捷命令名称或正文过长");
        if (d.action != "terminal-command" && d.action != "agent-prompt") return fail("快捷命令类型无效");
        if (d.agent_id && std::ranges::find(kAgentIds, *d.agent_id) == kAgentIds.end())
            return fail("快捷命令绑定的智能体类型无效");
    }
    return {};
}

std::string render_project_command_file(const std::vector<CommandDefinition>& list) {
    // Always writes version 1, indented by two spaces, with a final line feed.
    json document = json::object();
    document["version"] = 1;
    document["commands"] = json::array();
    for (const auto& d : list) document["commands"].push_back(write_command_definition(d));
    return document.dump(2) + "\n";
}

Unit write_project_command_file(const fs::path& path, const std::vector<CommandDefinition>& list) {
    // The list is validated again, so no caller can store a list the strict reader would refuse.
    if (auto valid = validate_command_definitions(list); !valid) return valid;
    return write_config_file_replacing(path, render_project_command_file(list),
                                       {.temp_prefix = ".quick-commands-",
                                        .no_parent = "配置文件路径无效",
                                        .create_dir_prefix = "无法创建 .mivora 目录: ",
                                        .create_prefix = "无法写入快捷命令: ",
                                        .write_prefix = "无法保存快捷命令: ",
                                        .rename_prefix = "无法替换快捷命令配置: "});
}

// ----- the global list and the merge -----

namespace {

Result<std::vector<json>> read_global_values(Database& database) {
    // The database lock is held only for the read. A missing setting gives an empty list. Elements
    // stay raw JSON, so unreadable ones can be written back unchanged.
    auto conn = database.lock();
    auto value = read_json_setting(conn.get(), kGlobalQuickCommandsKey);
    if (!value) return fail(value.error());
    if (!*value) return std::vector<json>{};
    if (!(*value)->is_array())
        return fail("无法读取本地快捷命令: " + type_mismatch(**value, "a sequence").error());
    return std::vector<json>((*value)->begin(), (*value)->end());
}

Unit write_global_values(Database& database, const std::vector<json>& values, const std::vector<bool>& drop) {
    // drop must match values in length. Kept elements are written back in their original order,
    // and an empty array is written if none remain.
    json kept = json::array();
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!drop[i]) kept.push_back(values[i]);
    auto conn = database.lock();
    return write_json_setting(conn.get(), kGlobalQuickCommandsKey, kept);
}

// The repositoryId of a global element that has a readable scope.
std::optional<std::string> element_repository(const json& value) {
    // A non-object, a missing scope or an unreadable scope all give nothing, so such an element is
    // never merged or dropped.
    if (!value.is_object()) return std::nullopt;
    auto scope = value.find("scope");
    if (scope == value.end()) return std::nullopt;
    auto read = JsonCodec<QuickCommandScope>::read(*scope);
    if (!read) return std::nullopt;
    return read->repository_id;
}

// The result of folding one project's global elements into its file list.
struct Merge {
    std::vector<CommandDefinition> commands;
    std::vector<bool> drop;  // per global element: it moved into (or was superseded by) the file
    // True once any element was appended, which means the file must be rewritten.
    bool added = false;
    // Set when some elements stay global: their count, plus the reason for the first of them.
    std::optional<std::string> unmigrated;
};

// Only elements whose normalized repository equals the project are considered. An unreadable
// element stays, and one whose id is already in the file is dropped because the file wins. A
// repeat of an id merged earlier stays, and so does an invalid element or one that arrives when
// the list is full. Any other element is appended and dropped. Example: the file holds a and b,
// and the global elements are b, c and c. b is dropped, the first c is appended, and the second c
// stays with a count of 1.
Merge merge_legacy(std::vector<CommandDefinition> base, const std::vector<json>& values, std::string_view project) {
    Merge merge;
    merge.drop.assign(values.size(), false);
    const auto key = normalize_repository_path(project);
    std::set<std::string> file_ids, merged_ids;
    for (const auto& d : base) file_ids.insert(d.id);
    merge.commands = std::move(base);
    std::size_t left = 0;
    std::string first_reason;
    auto keep_global = [&](std::string reason) {
        if (left++ == 0) first_reason = std::move(reason);
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto repository = element_repository(values[i]);
        if (!repository || normalize_repository_path(*repository) != key) continue;
        auto command = JsonCodec<QuickCommand>::read(values[i]);
        if (!command) {
            keep_global("无法读取旧项目快捷命令: " + command.error());
            continue;
        }
        auto& d = command->definition;
        if (file_ids.contains(d.id)) {
            merge.drop[i] = true;
            continue;
        }
        if (merged_ids.contains(d.id)) {
            keep_global("快捷命令 ID 为空、过长或重复");
            continue;
        }
        if (auto valid = validate_command_definitions({d}); !valid) {
            keep_global(valid.error());
            continue;
        }
        if (merge.commands.size() >= kMaxQuickCommands) {
            keep_global("快捷命令数量不能超过 40 条");
            continue;
        }
        merged_ids.insert(d.id);
        merge.commands.push_back(std::move(d));
        merge.drop[i] = true;
        merge.added = true;
    }
    if (left > 0) merge.unmigrated = fmt::format("{} 条旧项目快捷命令未迁移，仍保留在全局列表: {}", left, first_reason);
    return merge;
}

// Each definition is tagged with the project text as given, not its normalized form.
std::vector<QuickCommand> scoped(const std::vector<CommandDefinition>& list, const std::string& project) {
    std::vector<QuickCommand> out;
    out.reserve(list.size());
    for (const auto& d : list) out.push_back({d, {project}});
    return out;
}

Unit save_project_command_file(std::string_view project, const std::vector<CommandDefinition>& list) {
    // Resolving the path again runs the migration and the containment checks again before writing.
    if (auto valid = validate_command_definitions(list); !valid) return valid;
    auto path = project_quick_commands_path(project);
    if (!path) return fail(path.error());
    return write_project_command_file(*path, list);
}

}  // namespace

Result<ProjectQuickCommands> load_project_quick_commands(Database& database, std::string_view project) {
    // A missing file counts as an empty list. Elements that were only dropped, because their ids
    // were already in the file, leave the file unwritten and cause only the global list to be
    // rewritten.
    auto path = project_quick_commands_path(project);
    if (!path) return fail(path.error());
    auto values = read_global_values(database);
    if (!values) return fail(values.error());
    auto file = read_project_command_file(*path);
    if (!file) return fail(file.error());
    auto merge = merge_legacy(file->value_or(std::vector<CommandDefinition>{}), *values, project);
    if (merge.added) {
        if (auto written = write_project_command_file(*path, merge.commands); !written) return fail(written.error());
    }
    // The global list changes only once the file holds what left it.
    if (std::ranges::find(merge.drop, true) != merge.drop.end()) {
        if (auto written = write_global_values(database, *values, merge.drop); !written) return fail(written.error());
    }
    return ProjectQuickCommands{std::move(merge.commands), std::move(merge.unmigrated)};
}

Result<std::vector<QuickCommand>> load_quick_commands(Database& database, const std::optional<std::string>& project) {
    std::lock_guard guard(quick_commands_lock());
    // An absent or blank project returns an empty list without touching the disk or the database.
    if (!project || is_blank(*project)) return std::vector<QuickCommand>{};
    auto loaded = load_project_quick_commands(database, *project);
    if (!loaded) return fail(loaded.error());
    // Unmigrated reasons are only printed to stderr; the caller receives just the commands.
    if (loaded->unmigrated) fmt::print(stderr, "quick commands of {}: {}\n", *project, *loaded->unmigrated);
    return scoped(loaded->commands, *project);
}

Result<QuickCommandCatalog> load_quick_command_catalog(Database& database, const std::vector<std::string>& projects) {
    // The candidates are the given projects, then every project named in the global list.
    // Duplicates by normalized path are skipped, and the first spelling is kept. A failing project
    // is added to errors and the loop goes on. A folder that no longer exists still lists its
    // global commands. The merge is never written back.
    std::lock_guard guard(quick_commands_lock());
    auto values = read_global_values(database);
    if (!values) return fail(values.error());
    std::vector<std::string> candidates = projects;
    for (const auto& value : *values)
        if (auto repository = element_repository(value)) candidates.push_back(*repository);
    QuickCommandCatalog catalog;
    std::vector<std::string> taken;
    for (const auto& candidate : candidates) {
        if (is_blank(candidate)) continue;
        auto key = normalize_repository_path(candidate);
        if (std::ranges::find(taken, key) != taken.end()) continue;
        taken.push_back(key);
        auto add = [&](const Merge& merge) {
            auto listed = scoped(merge.commands, candidate);
            catalog.commands.insert(catalog.commands.end(), listed.begin(), listed.end());
            if (merge.unmigrated) catalog.errors.push_back({candidate, *merge.unmigrated});
        };
        std::error_code ec;
        if (!fs::is_directory(fs::path(candidate), ec)) {
            catalog.errors.push_back({candidate, "项目目录不可用"});
            add(merge_legacy({}, *values, candidate));
            continue;
        }
        auto path = project_quick_commands_path(candidate);
        if (!path) {
            catalog.errors.push_back({candidate, path.error()});
            continue;
        }
        auto file = read_project_command_file(*path);
        if (!file) {
            catalog.errors.push_back({candidate, file.error()});
            continue;
        }
        add(merge_legacy(file->value_or(std::vector<CommandDefinition>{}), *values, candidate));
    }
    return catalog;
}

Unit save_quick_command(Database& database, const QuickCommand& command,
                        const std::optional<QuickCommandScope>& previous_scope, const QuickCommandsChanged& changed) {
    std::lock_guard guard(quick_commands_lock());
    if (auto valid = validate_command_definitions({command.definition}); !valid) return valid;
    const auto& target_project = command.scope.repository_id;
    auto target = load_project_quick_commands(database, target_project);
    if (!target) return fail(target.error());
    // A move happens only when the previous scope names a different folder after normalization; a
    // different spelling of the same folder is an update in place.
    const bool move = previous_scope && !is_same_repository_path(previous_scope->repository_id, target_project);
    const auto& id = command.definition.id;
    auto has_id = [&](const CommandDefinition& d) { return d.id == id; };
    std::optional<ProjectQuickCommands> source;
    if (move) {
        if (std::ranges::any_of(target->commands, has_id)) return fail("目标项目已存在相同 ID 的快捷命令");
        auto loaded = load_project_quick_commands(database, previous_scope->repository_id);
        if (!loaded) return fail(loaded.error());
        source = std::move(*loaded);
    }
    auto updated = target->commands;
    // An update keeps its position, while a new command goes at the end. An append past
    // kMaxQuickCommands is refused by the validation in save_project_command_file.
    if (auto it = std::ranges::find_if(updated, has_id); it != updated.end()) *it = command.definition;
    else updated.push_back(command.definition);
    if (auto saved = save_project_command_file(target_project, updated); !saved) return saved;
    if (move) {
        std::erase_if(source->commands, has_id);
        if (auto saved = save_project_command_file(previous_scope->repository_id, source->commands); !saved) {
            auto restored = save_project_command_file(target_project, target->commands);
            if (!restored) return fail(saved.error() + "; 回滚目标配置失败: " + restored.error());
            return saved;
        }
    }
    if (changed) changed();
    return {};
}

Unit remove_quick_command(Database& database, std::string_view id, const QuickCommandScope& scope,
                          const QuickCommandsChanged& changed) {
    std::lock_guard guard(quick_commands_lock());
    auto loaded = load_project_quick_commands(database, scope.repository_id);
    if (!loaded) return fail(loaded.error());
    std::erase_if(loaded->commands, [&](const CommandDefinition& d) { return d.id == id; });
    if (auto saved = save_project_command_file(scope.repository_id, loaded->commands); !saved) return saved;
    if (changed) changed();
    return {};
}

// ----- usage -----

Result<QuickCommandUsage> load_quick_command_usage(Database& database, std::string_view project) {
    // Looks up the exact project text, not a normalized one. A missing setting or project gives
    // empty usage.
    auto conn = database.lock();
    auto map = read_setting_as<QuickCommandUsageMap>(conn.get(), kQuickCommandUsageKey);
    if (!map) return fail(map.error());
    if (!*map) return QuickCommandUsage{};
    auto it = (*map)->find(std::string(project));
    return it == (*map)->end() ? QuickCommandUsage{} : it->second;
}

Result<std::uint64_t> record_quick_command_use(Database& database, std::string_view project,
                                               std::string_view command_id, std::uint64_t used_at) {
    constexpr std::uint64_t kLargestExactTime = (std::uint64_t{1} << 53) - 1;
    if (project.empty() || command_id.empty() || used_at == 0 || used_at > kLargestExactTime)
        return fail("Invalid quick command usage");
    auto conn = database.lock();
    auto map = read_setting_as<QuickCommandUsageMap>(conn.get(), kQuickCommandUsageKey);
    if (!map) return fail(map.error());
    auto usage = map->value_or(QuickCommandUsageMap{});
    auto& stored = usage[std::string(project)][std::string(command_id)];
    stored = std::max(stored, used_at);
    const auto result = stored;
    if (auto written = write_setting_as(conn.get(), kQuickCommandUsageKey, usage); !written) return fail(written.error());
    return result;
}

}  // namespace mivora
