/*
 * Holds the English and Chinese message sets and the help layout. runtime_cli_language picks a
 * language string from the option and the environment. runtime_cli_texts maps any string starting
 * with "zh" to the Chinese set and every other string to English. runtime_cli_error_message looks
 * a code up in that set, falling back to its "unknown" entry.
 */
#include "features/runtime_link/runtime_cli_texts.hpp"

#include <array>

#include "core/app_manifest.hpp"

namespace mivora {

namespace {

// Each key must match an error code exactly; a code missing from the map prints the "unknown"
// text.
RuntimeCliTexts english_texts() {
    return {
        .description = "Query projects, terminals, and live output from the running Mivora app.",
        .usage = "Usage (or invoke the application executable with: cli <command>):",
        .options = "Global options:",
        .retention = "Output is an in-memory stream, not a screen snapshot. Retains up to 64 runs and 1 MiB per run "
                     "until app exit. Use nextCursor to read new output; truncated indicates omitted history.",
        .errors =
            {
                {"runtime_unavailable",
                 "Cannot connect to Mivora. Start the updated desktop app first, or select its descriptor with "
                 "--runtime-file."},
                {"invalid_arguments", "Invalid command or arguments. Run mivora --help."},
                {"invalid_runtime_descriptor", "The runtime descriptor is invalid or incompatible. Restart Mivora."},
                {"invalid_runtime_response", "The runtime returned an invalid response."},
                {"terminal_not_found", "This run is no longer retained. Run terminal list to obtain a current ID."},
                {"invalid_cursor", "The cursor belongs to another run or has an invalid offset."},
                {"invalid_params", "Invalid API parameters or read limits."},
                {"unauthorized", "Runtime authentication failed. Restart Mivora and refresh its descriptor."},
                {"runtime_busy", "The runtime query queue is busy. Retry shortly."},
                {"shim_path_occupied", "The CLI path contains a script that Mivora does not own."},
                {"unknown", "The operation failed. Inspect error.code for the integration error identifier."},
            },
    };
}

RuntimeCliTexts chinese_texts() {
    return {
        .description = "查询运行中的 Mivora 项目、终端和实时输出。",
        .usage = "用法（也可使用应用可执行文件加 cli <命令>）：",
        .options = "全局选项：",
        .retention = "输出为内存中的日志流，不是终端屏幕快照。最多保留 64 次运行，每次 1 MiB，退出应用后清空。使用 "
                     "nextCursor 获取新增输出；truncated 表示部分历史已省略。",
        .errors =
            {
                {"runtime_unavailable", "无法连接 Mivora。请先启动更新后的桌面应用，或通过 --runtime-file 指定运行时描述文件。"},
                {"invalid_arguments", "命令或参数无效，请运行 mivora --help。"},
                {"invalid_runtime_descriptor", "运行时描述文件无效或版本不兼容，请重启 Mivora。"},
                {"invalid_runtime_response", "运行时返回了无效响应。"},
                {"terminal_not_found", "该次运行已不在保留范围内，请通过 terminal list 获取当前 ID。"},
                {"invalid_cursor", "游标属于其他运行，或偏移量无效。"},
                {"invalid_params", "API 参数或日志读取范围无效。"},
                {"unauthorized", "运行时身份验证失败，请重启 Mivora 并重新读取描述文件。"},
                {"runtime_busy", "运行时查询队列繁忙，请稍后重试。"},
                {"shim_path_occupied", "CLI 路径被非 Mivora 管理的脚本占用。"},
                {"unknown", "操作失败，可通过 error.code 查看集成错误标识。"},
            },
    };
}

// The array size must equal the number of lines listed.
constexpr std::array<std::string_view, 6> kUsageLines = {
    "mivora status [--json]",
    "mivora project list [--json]",
    "mivora terminal list [--project PATH] [--json]",
    "mivora terminal read --terminal ID [--tail 200 | --cursor CURSOR] [--limit 65536] [--json]",
    "mivora path [--json]",
    "mivora install [--json]",
};

constexpr std::array<std::string_view, 3> kGlobalOptionLines = {"--runtime-file PATH", "--lang zh-CN|en-US", "--help"};

}  // namespace

// Each set is built once, on first use, and lives for the whole process; e.g. LANG "zh_CN.UTF-8"
// selects Chinese, and "fr_FR" or "C" selects English.
const RuntimeCliTexts& runtime_cli_texts(std::string_view language) {
    static const RuntimeCliTexts english = english_texts();
    static const RuntimeCliTexts chinese = chinese_texts();
    return language.starts_with("zh") ? chinese : english;
}

std::string runtime_cli_language(const std::optional<std::string>& lang_option,
                                 const std::optional<std::string>& cli_language_variable,
                                 const std::optional<std::string>& lang_variable) {
    // The option wins; an empty variable counts as unset, so an empty MIVORA_CLI_LANGUAGE falls
    // through to LANG.
    if (lang_option) return *lang_option;
    if (cli_language_variable && !cli_language_variable->empty()) return *cli_language_variable;
    if (lang_variable && !lang_variable->empty()) return *lang_variable;
    return "en-US";
}

// Both built-in sets have an "unknown" entry, so the final literal is reached only for a set
// without one.
std::string runtime_cli_error_message(const RuntimeCliTexts& texts, std::string_view code) {
    if (auto found = texts.errors.find(code); found != texts.errors.end()) return found->second;
    if (auto unknown = texts.errors.find("unknown"); unknown != texts.errors.end()) return unknown->second;
    return "unknown";
}

// Blocks come in this order: version line, description, usage lines, global options, retention
// note. A blank line separates them and the text ends with a newline.
std::string runtime_cli_help(const RuntimeCliTexts& texts) {
    std::string help = "Mivora CLI ";
    help.append(kApplicationManifest.version).append("\n").append(texts.description).append("\n\n").append(texts.usage);
    for (auto line : kUsageLines) help.append("\n  ").append(line);
    help.append("\n\n").append(texts.options);
    for (auto line : kGlobalOptionLines) help.append("\n  ").append(line);
    help.append("\n\n").append(texts.retention).append("\n");
    return help;
}

}  // namespace mivora
