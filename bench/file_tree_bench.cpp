// The project file tree's hot paths on a generated git work tree of 100,000 files (1,000 folders of
// 100 files, a .gitignore with a pattern rule and a folder-only rule), each beside an anchor that
// runs in the same process run, interleaved:
//
// - BM_FileTreeListEveryFolder: `list_project_directory` of every folder (kinds, hasChildren, two ignore
//   queries per folder entry), beside `find` printing every path piped into
//   `git check-ignore --stdin` (the same verdicts for every entry). Aim: ratio <= 2.
// - BM_FileTreeNameSearch: `search_project_entries` for a name that matches 1,000 files, beside
//   `fdfind -H -I -j1` and `find -iname` of the same name (skipped when fdfind is missing).
//   Aim: ratio to fd <= 1.5.
// - BM_FileTreeOpenTextFile/0 and /1: `read_project_file` of a 10 MB UTF-8 and a 10 MB GBK file, beside a
//   raw read of the same file into memory. Aim for UTF-8: ratio <= 3. `peak_rss_mb` is the
//   process's peak resident memory after the runs.
//
// Run: ninja -C build mivora_bench && build/mivora_bench --benchmark_filter=FileTree
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "features/file_tree/directory_listing.hpp"
#include "features/file_tree/entry_search.hpp"
#include "features/file_tree/file_reading.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace mivora {
namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool run_shell(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status);
}

struct Tree {
    fs::path root;
    std::vector<fs::path> folders;
};

const Tree& tree() {
    static const Tree t = [] {
        Tree t;
        std::string pattern = (fs::temp_directory_path() / "mivora-bench-tree-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        t.root = pattern;
        run_shell(fmt::format("cd '{}' && git init -q", t.root.string()));
        std::ofstream(t.root / ".gitignore") << "*.log\nbuild/\n";
        t.folders.push_back(t.root);
        for (int d = 0; d < 1000; ++d) {
            fs::path folder = t.root / fmt::format("pkg{:02}", d / 50) / (d % 10 == 0 ? "build" : fmt::format("mod{:03}", d));
            fs::create_directories(folder);
            if (std::find(t.folders.begin(), t.folders.end(), folder.parent_path()) == t.folders.end())
                t.folders.push_back(folder.parent_path());
            t.folders.push_back(folder);
            for (int f = 0; f < 100; ++f) {
                auto name = fmt::format("file_{}_{}.{}", d, f, f % 7 == 0 ? "log" : "txt");
                int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
        return t;
    }();
    return t;
}

void BM_FileTreeListEveryFolder(benchmark::State& state) {
    const auto& t = tree();
    std::vector<double> ours, anchor;
    const std::string anchor_script = fmt::format(
        "cd '{}' && find . -path ./.git -prune -o -mindepth 1 -print | git check-ignore --stdin >/dev/null", t.root.string());
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t entries = 0;
        for (const auto& folder : t.folders) {
            auto l = list_project_directory(t.root.string(), folder.string());
            if (!l) state.SkipWithError(l.error().c_str());
            else entries += l->entries.size();
        }
        benchmark::DoNotOptimize(entries);
        ours.push_back(ms_since(start));
        start = Clock::now();
        run_shell(anchor_script);
        anchor.push_back(ms_since(start));
    }
    state.counters["mivora_ms"] = median(ours);
    state.counters["find_check_ignore_ms"] = median(anchor);
    state.counters["ratio"] = median(anchor) > 0 ? median(ours) / median(anchor) : 0;
}
BENCHMARK(BM_FileTreeListEveryFolder)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FileTreeNameSearch(benchmark::State& state) {
    const auto& t = tree();
    const bool fd = std::system("command -v fdfind >/dev/null 2>&1") == 0;
    std::vector<double> ours, fd_ms, find_ms;
    for (auto _ : state) {
        auto start = Clock::now();
        auto r = search_project_entries(t.root.string(), "file_7_");
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
        ours.push_back(ms_since(start));
        if (fd) {
            start = Clock::now();
            run_shell(fmt::format("fdfind -H -I -j1 file_7_ '{}' >/dev/null", t.root.string()));
            fd_ms.push_back(ms_since(start));
        }
        start = Clock::now();
        run_shell(fmt::format("find '{}' -iname '*file_7_*' >/dev/null", t.root.string()));
        find_ms.push_back(ms_since(start));
    }
    state.counters["mivora_ms"] = median(ours);
    state.counters["fd_ms"] = median(fd_ms);
    state.counters["find_ms"] = median(find_ms);
    state.counters["ratio_fd"] = median(fd_ms) > 0 ? median(ours) / median(fd_ms) : 0;
    state.counters["ratio_find"] = median(find_ms) > 0 ? median(ours) / median(find_ms) : 0;
}
BENCHMARK(BM_FileTreeNameSearch)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FileTreeOpenTextFile(benchmark::State& state) {
    const auto& t = tree();
    const bool gbk = state.range(0) == 1;
    const fs::path file = t.root / (gbk ? "big-gbk.txt" : "big-utf8.txt");
    if (!fs::exists(file)) {
        // 10 MB of mixed lines: ASCII and CJK text ("中文" in UTF-8 or in GBK).
        std::string line = gbk ? std::string("let value = 1; // \xD6\xD0\xCE\xC4 \xD6\xD0\xCE\xC4\n")
                               : std::string("let value = 1; // \xE4\xB8\xAD\xE6\x96\x87 \xE4\xB8\xAD\xE6\x96\x87\n");
        std::string content;
        while (content.size() < 10 * 1000 * 1000) content += line;
        std::ofstream(file, std::ios::binary) << content;
    }
    std::vector<double> ours, anchor;
    for (auto _ : state) {
        auto start = Clock::now();
        auto r = read_project_file(t.root.string(), file.string());
        if (!r) state.SkipWithError(r.error().c_str());
        else if (r->encoding != (gbk ? "gbk" : "utf-8")) state.SkipWithError("wrong encoding");
        benchmark::DoNotOptimize(r);
        ours.push_back(ms_since(start));
        start = Clock::now();
        std::string raw;
        int fd = ::open(file.c_str(), O_RDONLY);
        struct stat st{};
        ::fstat(fd, &st);
        raw.resize(static_cast<std::size_t>(st.st_size));
        ssize_t got = ::read(fd, raw.data(), raw.size());
        ::close(fd);
        benchmark::DoNotOptimize(got);
        anchor.push_back(ms_since(start));
    }
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["mivora_ms"] = median(ours);
    state.counters["raw_read_ms"] = median(anchor);
    state.counters["ratio"] = median(anchor) > 0 ? median(ours) / median(anchor) : 0;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_FileTreeOpenTextFile)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivora
