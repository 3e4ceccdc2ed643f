// The MCP views on a 100 MB Claude state file (".claude.json" with a long history per project):
// list_mcp_servers for Claude's user scope, and one add followed by the delete that undoes it,
// beside `cat` of the file to /dev/null (the raw read) and `jq .mcpServers` of it (a full parse),
// both spawned and reaped in the same run. `peak_rss_over_file` is the process's peak resident set
// after the benchmark divided by the file's size (the file is written in pieces, so the set-up
// itself stays small).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "features/mcp_servers/claude_state_scanner.hpp"
#include "features/mcp_servers/mcp_catalog.hpp"
#include "features/mcp_servers/tool_file_write.hpp"
#include "features/mcp_servers/mcp_editing.hpp"
#include "platform/program_lookup.hpp"

namespace {

using namespace mivora;
namespace fs = std::filesystem;

// 100 << 20 is 104,857,600 bytes; the file ends a little past it, since the loop stops only after
// the entry that crosses it and the closing text follows.
constexpr std::size_t kTargetBytes = 100u << 20;

struct StateFile {
    fs::path dir;
    fs::path file;
    std::size_t size = 0;

    // Writes one project entry at a time, so only one entry's text is held at once, then points
    // CLAUDE_CONFIG_DIR at the new folder.
    StateFile() {
        std::string pattern = (fs::temp_directory_path() / "mivora-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        file = dir / ".claude.json";
        std::ofstream out(file, std::ios::binary);
        out << "{\n  \"numStartups\": 412,\n  \"projects\": {\n";
        const std::string line(200, 'x');
        std::size_t written = 0;
        // Each project carries 400 history lines of at least 200 characters, so over 80,000 bytes,
        // and the target is reached in at most 1,311 projects.
        for (int project = 0; written < kTargetBytes; ++project) {
            std::string entry = fmt::format("{}    \"/home/u/work/project-{}\": {{\n      \"history\": [\n", project == 0 ? "" : ",\n", project);
            for (int i = 0; i < 400; ++i)
                entry += fmt::format("        {{\"display\": \"prompt {} \\\"mcpServers\\\": {{}} {}\", \"pastedContents\": {{}}}}{}\n", i, line,
                                     i == 399 ? "" : ",");
            entry += "      ],\n      \"mcpServers\": {\"p\": {\"command\": \"x\"}}\n    }";
            out << entry;
            written += entry.size();
        }
        out << "\n  },\n  \"mcpServers\": {\n    \"docs\": {\"command\": \"npx\", \"args\": [\"-y\", \"docs\"]}\n  },\n  \"userID\": \"abc\"\n}\n";
        out.close();
        size = fs::file_size(file);
        ::setenv("CLAUDE_CONFIG_DIR", dir.c_str(), 1);
    }
    // Runs at static destruction after the benchmarks; errors removing the folder are ignored.
    ~StateFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built once, on the first call, and kept for the life of the process.
StateFile& state_file() {
    static StateFile file;
    return file;
}

void report_peak(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux, hence × 1024; it is the process's peak since start, so a
    // benchmark also sees the peaks of those run before it. A 150 MiB peak on a 100 MiB file gives
    // 1.5.
    state.counters["peak_rss_over_file"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(state_file().size);
    state.counters["file_mb"] = static_cast<double>(state_file().size) / (1 << 20);
}

void BM_ListClaudeUserServers(benchmark::State& state) {
    // Called before the loop only to build the file, so its set-up is not timed here.
    state_file();
    for (auto _ : state) {
        auto catalog = list_mcp_servers("claude", std::nullopt);
        if (!catalog || catalog->servers.size() != 1) {
            state.SkipWithError(catalog ? "unexpected servers" : catalog.error().c_str());
            break;
        }
    }
    report_peak(state);
}

void BM_AddThenDeleteClaudeUserServer(benchmark::State& state) {
    state_file();
    const McpServerConfig config{.command = "bench"};
    for (auto _ : state) {
        // Both calls run before the check, so a failed add still tries the delete; the add's error
        // is reported first.
        auto added = add_mcp_server("claude", "user", "bench", config, std::nullopt);
        auto removed = delete_mcp_server("claude", "user", "bench", std::nullopt);
        if (!added || !removed) {
            state.SkipWithError(!added ? added.error().c_str() : removed.error().c_str());
            break;
        }
    }
    report_peak(state);
}

// The two steps of a listing apart: reading the file, and scanning the text already read.
void BM_ReadStateFileOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_tool_file_bytes(state_file().file));
}

void BM_ScanStateTextOnly(benchmark::State& state) {
    const auto text = read_tool_file_bytes(state_file().file);
    // The file is read once before the loop, so only the scan is timed.
    for (auto _ : state) benchmark::DoNotOptimize(scan_claude_state((*text)->view(), {}));
}

void spawn_to_null(benchmark::State& state, const char* name, std::vector<std::string> args) {
    const std::string file = state_file().file.string();
    auto program = platform::find_program(name);
    if (!program) {
        state.SkipWithError(fmt::format("{} is not installed", name).c_str());
        return;
    }
    const std::string path = program->string();
    // argv is the program path, the extra arguments, the file, then the null end; `args` is held
    // by value, so its data pointers stay valid for the loop.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(const_cast<char*>(file.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Every spawn opens /dev/null as the child's standard output; the other descriptors are
    // inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("the anchor did not start");
            break;
        }
        // Waiting for each child before the next spawn makes one iteration one whole run of the
        // program; its exit status is not examined.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_CatAnchor(benchmark::State& state) { spawn_to_null(state, "cat", {}); }
void BM_JqAnchor(benchmark::State& state) { spawn_to_null(state, "jq", {".mcpServers"}); }

BENCHMARK(BM_CatAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListClaudeUserServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddThenDeleteClaudeUserServer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStateFileOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanStateTextOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JqAnchor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
