/*
 * Runs git clone as a background task that reports progress events through a sink and can be
 * cancelled by task id. start_clone validates the URL, folder name and branch, creates the target
 * folder itself, fills a CloneTask and spawns a task that sends a "starting" event, runs
 * run_git_clone on the blocking pool and then sends one final "completed", "cancelled" or "failed"
 * event. run_git_clone spawns git with piped output, registers the child by task id, splits stderr
 * into lines parsed by parse_clone_progress_line and removes the target folder on failure.
 * cancel_clone_task takes the child out of the registry, marks the id cancelled and kills its
 * process tree; run_git_clone checks that mark with take_cancelled to tell a cancel from a
 * failure.
 */
#include "features/git/git_clone.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/task_runtime.hpp"
#include "core/utf8_text.hpp"
#include "features/git/git_remote.hpp"
#include "features/git/git_utils.hpp"
#include "platform/process.hpp"

namespace mivora::git {
namespace {

namespace fs = std::filesystem;

// Trims ASCII white space only; the views it returns point into the caller's text.
std::string_view trim_view(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole text must be the number: "", "12a" or, for an unsigned type, "-1" give nullopt, and so
// does a value too large for T, since from_chars then reports an error.
template <class T>
std::optional<T> parse_number(std::string_view s) {
    T value{};
    if (s.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string strip_commas(std::string_view s, bool leading, bool trailing) {
    if (leading) while (!s.empty() && s.front() == ',') s.remove_prefix(1);
    if (trailing) while (!s.empty() && s.back() == ',') s.remove_suffix(1);
    return std::string(s);
}

// Running clones by task id: the child handle itself, so a cancel signals the process through its
// pidfd and never a pid number that the system may have handed on.
struct Registries {
    std::mutex mutex;
    // The map holds shared_ptrs, so a cancel that found the child can still kill it after
    // releasing the lock; std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::shared_ptr<platform::ChildProcess>, std::less<>> running;
    // Ids whose clone was cancelled; each is removed when run_git_clone asks for it after git
    // failed.
    std::set<std::string, std::less<>> cancelled;
};

Registries& registries() {
    static Registries r;
    return r;
}

void unregister(const std::string& task_id) {
    std::lock_guard lock(registries().mutex);
    registries().running.erase(task_id);
}

bool take_cancelled(const std::string& task_id) {
    std::lock_guard lock(registries().mutex);
    // erase returns how many entries it removed, so the mark answers true once and is gone
    // afterwards.
    return registries().cancelled.erase(task_id) > 0;
}

// Filled once by start_clone and shared through a shared_ptr by the spawned task and the blocking
// job; neither changes it afterwards.
struct CloneTask {
    std::string task_id;
    fs::path target;
    std::string target_text;
    std::string directory_name;
    std::string remote_url;  // masked for events
    std::string url;         // as given to git
    std::optional<std::string> branch;
    bool shallow = false;
    ResolvedNetworkProxy proxy;
    CloneEventSink sink;

    // Every event carries the task's identity: id, target path, folder name and the masked URL.
    GitCloneEventPayload event(std::string status) const {
        GitCloneEventPayload e;
        e.task_id = task_id;
        e.status = std::move(status);
        e.project_path = target_text;
        e.directory_name = directory_name;
        e.remote_url = remote_url;
        return e;
    }
};

Result<std::string> run_git_clone(const CloneTask& task) {
    platform::SpawnOptions command = new_git_command_with_proxy(task.proxy);
    command.args = {"clone", "--progress"};
    if (task.shallow) command.args.insert(command.args.end(), {"--depth", "1"});
    if (task.branch) command.args.insert(command.args.end(), {"--branch", *task.branch});
    // "--" ends the options, so neither the URL nor the target path is read as an option; stdin is
    // null below, so git cannot wait on input.
    command.args.insert(command.args.end(), {"--", task.url, task.target.string()});
    command.stdout_mode = platform::Stdio::Pipe;
    command.stderr_mode = platform::Stdio::Pipe;
    command.stdin_mode = platform::Stdio::Null;
    set_command_env(command, "GIT_TERMINAL_PROMPT", "0");
    set_command_env(command, "GIT_EDITOR", "true");
    command.kill_on_parent_death = true;

    // Removes the target folder and everything in it; a failed removal is ignored, and the given
    // message is returned either way.
    const auto failed = [&](std::string message) -> Result<std::string> {
        std::error_code ec;
        fs::remove_all(task.target, ec);
        return fail(std::move(message));
    };
    auto spawned = platform::spawn_process(command);
    if (!spawned) {
        // The spawn error text is matched on "No such file or directory" to tell a missing git
        // apart from other start failures.
        if (spawned.error().find("No such file or directory") != std::string::npos)
            return failed("未找到 Git，请先安装 Git 并确保它已加入 PATH");
        return failed("无法启动 Git：" + spawned.error());
    }
    auto child = std::make_shared<platform::ChildProcess>(std::move(spawned->child));
    {
        std::lock_guard lock(registries().mutex);
        // Registered before any output is read, so a cancel can find the child for as long as git
        // runs.
        registries().running[task.task_id] = child;
    }
    // An early end: git and its helpers go, the entry goes, the folder goes.
    const auto early_end = [&](std::string message) -> Result<std::string> {
        child->kill_tree();
        (void)child->wait();
        unregister(task.task_id);
        return failed(std::move(message));
    };
    // Progress is read from stderr, so a missing stderr pipe ends the clone; a missing stdout pipe
    // is tolerated below.
    if (!spawned->stderr_pipe) return early_end("无法读取 Git 进度输出");
    platform::UniqueFd err = std::move(spawned->stderr_pipe);
    platform::UniqueFd out = std::move(spawned->stdout_pipe);

    std::string log;
    std::string pending;
    // A record may hold several lines; each nonempty trimmed piece is appended to the log, and a
    // piece that parses as progress is also sent as an event. Example: "Receiving objects:  45%
    // (450/1000)\nResolving deltas:   0% (0/300)" gives two pieces and two events.
    const auto handle_record = [&](std::string_view record) {
        if (record.empty()) return;
        const std::string text = decode_utf8_lossy(record);
        std::size_t start = 0;
        // Using <= lets a final piece without a line break be handled; when end reaches the text's
        // size, start becomes size + 1 and the loop stops.
        while (start <= text.size()) {
            std::size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string_view piece = trim_view(std::string_view(text).substr(start, end - start));
            if (!piece.empty()) {
                if (!log.empty()) log += '\n';
                log += piece;
                if (auto progress = parse_clone_progress_line(piece)) {
                    GitCloneEventPayload e = task.event("progress");
                    e.stage = progress->stage;
                    e.progress_percent = progress->progress_percent;
                    e.current = progress->current;
                    e.total = progress->total;
                    e.transferred = progress->transferred;
                    e.speed = progress->speed;
                    if (progress->detail) e.detail = mask_url_credentials(*progress->detail);
                    task.sink(e);
                }
            }
            start = end + 1;
        }
    };
    // git --progress rewrites a progress line by ending it with a carriage return, so each one
    // closes a record; bytes after the last one wait in pending for more input.
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(err.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return early_end("读取 Git 进度失败：" + platform::os_error_text(errno));
        }
        // End of file on stderr comes once git and every other holder of the pipe have closed it;
        // only then is the process waited for.
        if (n == 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t cr;
        while ((cr = pending.find('\r')) != std::string::npos) {
            handle_record(std::string_view(pending).substr(0, cr));
            pending.erase(0, cr + 1);
        }
    }
    // Flushes what followed the last carriage return, such as git's final lines.
    handle_record(pending);
    auto status = child->wait();
    if (!status) return early_end("等待 Git 克隆进程失败：" + status.error());
    // What is left of git's group (a helper that outlived it) goes too.
    child->kill_tree();
    unregister(task.task_id);

    // Stdout is read only after git has exited; it serves as a fallback message and is dropped
    // when it is not valid UTF-8.
    std::string out_bytes;
    if (out) {
        for (;;) {
            const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out_bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string out_text = decode_utf8_lossy(out_bytes) == out_bytes ? out_bytes : std::string();
    if (status->success()) return task.target_text;
    // The cancel mark is consulted only when git failed; the marker error lets the spawned task
    // send "cancelled" instead of "failed".
    if (take_cancelled(task.task_id)) return fail(std::string(kCloneCancelledMarker));
    // The message prefers git's stderr log, then its stdout, then a fixed text; credentials in
    // URLs are masked either way.
    std::string message = trim_copy(log);
    if (message.empty()) message = trim_copy(out_text);
    if (message.empty()) message = "Git 克隆失败，请检查仓库地址和网络连接";
    return failed(mask_url_credentials(message));
}

}  // namespace

// Example: "remote: Counting objects: 100% (12/12), done." loses its prefix and final dot, maps
// the label to "counting", reads 100 percent and 12 of 12, and after the parenthesis ", done"
// trims to "done", so no detail is set.
std::optional<CloneProgress> parse_clone_progress_line(std::string_view line) {
    // The start line becomes a "starting" stage with the whole line as the record's last field.
    if (line.starts_with("Cloning into ")) return CloneProgress{"starting", {}, {}, {}, {}, {}, std::string(line)};
    if (line.starts_with("remote: ")) line.remove_prefix(8);
    const std::size_t colon = line.find(':');
    // Text without a colon is not progress; it still went to the log.
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string label = lower_ascii(trim_view(line.substr(0, colon)));
    CloneProgress p;
    static const std::pair<const char*, const char*> stages[] = {
        {"enumerating objects", "enumerating"}, {"counting objects", "counting"}, {"compressing objects", "compressing"},
        {"receiving objects", "receiving"},     {"resolving deltas", "resolving"}, {"updating files", "updating"}};
    // A label matching none of the prefixes is kept, lower-cased, as the stage.
    p.stage = label;
    for (const auto& [prefix, stage] : stages)
        if (label.starts_with(prefix)) {
            p.stage = stage;
            break;
        }
    std::string_view rest = trim_view(line.substr(colon + 1));
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);

    // Scans back from "%" over digits and white space and parses what it covered; a value above
    // 255 is dropped because the percent field is a uint8_t.
    if (const std::size_t pct = rest.find('%'); pct != std::string_view::npos) {
        std::string_view before = rest.substr(0, pct);
        std::size_t i = before.size();
        while (i > 0 && (std::isdigit(static_cast<unsigned char>(before[i - 1])) || before[i - 1] == ' ' ||
                         before[i - 1] == '\t' || before[i - 1] == '\n' || before[i - 1] == '\f' || before[i - 1] == '\r'))
            --i;
        if (auto v = parse_number<unsigned>(trim_view(before.substr(i))); v && *v <= 255)
            p.progress_percent = static_cast<std::uint8_t>(*v);
    }
    // Without a "(current/total)" count the whole rest stays as the tail, so "Enumerating objects:
    // 5, done" gives the detail "5, done".
    std::string tail(rest);
    const std::size_t open = rest.find('(');
    if (open != std::string_view::npos) {
        const std::size_t close = rest.find(')', open);
        if (close != std::string_view::npos) {
            const std::string_view inside = trim_view(rest.substr(open + 1, close - open - 1));
            const std::size_t slash = inside.find('/');
            if (slash != std::string_view::npos) {
                auto cur = parse_number<std::uint64_t>(trim_view(inside.substr(0, slash)));
                auto tot = parse_number<std::uint64_t>(trim_view(inside.substr(slash + 1)));
                if (cur && tot) {
                    p.current = cur;
                    p.total = tot;
                    std::string t = strip_commas(trim_view(rest.substr(close + 1)), true, false);
                    t = strip_commas(trim_view(t), false, true);
                    tail = std::string(trim_view(t));
                }
            }
        }
    }
    if (tail.empty() || lower_ascii(tail) == "done") return p;
    // Example: a receiving tail "1.20 MiB | 2.40 MiB/s" gives transferred "1.20 MiB" and speed
    // "2.40 MiB/s"; without "|" the whole tail is the transferred amount.
    if (p.stage == "receiving") {
        const std::size_t bar = tail.find('|');
        if (bar == std::string::npos) {
            p.transferred = tail;
        } else {
            p.transferred = strip_commas(trim_view(std::string_view(tail).substr(0, bar)), false, true);
            p.speed = std::string(trim_view(std::string_view(tail).substr(bar + 1)));
        }
    } else {
        p.detail = tail;
    }
    return p;
}

Unit validate_clone_directory_name(std::string_view name) {
    if (name.empty()) return fail("项目文件夹名称不能为空");
    if (name == "." || name == ".." || name.ends_with('.')) return fail("项目文件夹名称包含无效字符");
    const std::string decoded = decode_utf8_lossy(name);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(decoded[i]);
        if (c < 0x20 || c == 0x7F || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
            return fail("项目文件夹名称包含无效字符");
        // U+0080..U+009F: C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < decoded.size()) {
            const unsigned char d = static_cast<unsigned char>(decoded[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return fail("项目文件夹名称包含无效字符");
        }
    }
    // The reserved test uses the upper-cased part before the first dot, so "con.txt" and
    // "Com1.tar" are refused as well.
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                          (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
                           stem[3] <= '9');
    if (reserved) return fail("该项目文件夹名称是 Windows 保留名称");
    const fs::path path(std::string{name});
    // The name must form one relative path component, so it names a folder directly inside the
    // parent.
    if (std::distance(path.begin(), path.end()) != 1 || path.is_absolute()) return fail("项目文件夹名称必须是单独的目录名");
    return {};
}

Result<GitCloneStartResult> start_clone(const CloneRequest& request, const ResolvedNetworkProxy& proxy, CloneEventSink sink) {
    const std::string url = trim_copy(request.remote_url);
    // A URL starting with "-" or holding a line break is refused before git runs, like the branch
    // below.
    if (url.empty() || url.starts_with('-') || url.find_first_of("\r\n") != std::string::npos)
        return fail("请输入有效的 Git 仓库地址");
    const std::string name = trim_copy(request.directory_name);
    if (auto ok = validate_clone_directory_name(name); !ok) return fail(ok.error());
    const fs::path parent(canonicalize_simplified(request.parent_directory));
    std::error_code ec;
    // The parent is checked after canonicalization; an empty parent_directory is refused outright.
    if (request.parent_directory.empty() || !fs::is_directory(parent, ec)) return fail("保存位置不存在或不是文件夹");
    const fs::path target = parent / name;
    std::optional<std::string> branch;
    if (request.branch) {
        std::string b = trim_copy(*request.branch);
        if (b.find_first_of("\r\n") != std::string::npos) return fail("分支名称无效");
        if (b.starts_with('-')) return fail("分支名称无效");
        if (!b.empty()) branch = std::move(b);
    }
    // Created exclusively here, so that nothing that appears meanwhile is cloned into or deleted.
    if (::mkdir(target.c_str(), 0777) != 0) {
        if (errno == EEXIST) return fail("目标文件夹已存在：" + simplify_path(target));
        return fail("无法创建目标文件夹：" + platform::os_error_text(errno));
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto task = std::make_shared<CloneTask>();
    // The id is the current time in nanoseconds since the epoch, and "clone-0" when the clock
    // reads before it.
    task->task_id = "clone-" + std::to_string(ns.count() < 0 ? 0 : ns.count());
    task->target = target;
    task->target_text = simplify_path(target);
    task->directory_name = name;
    task->url = url;
    task->remote_url = mask_url_credentials(url);
    task->branch = branch;
    task->shallow = request.shallow;
    task->proxy = proxy;
    task->sink = std::move(sink);
    // The start result is returned before git starts; all progress and the final outcome arrive
    // through the sink.
    GitCloneStartResult started{task->task_id, task->target_text, name};
    // The lambda holds the shared_ptr, keeping the CloneTask alive until the final event has been
    // sent.
    TaskRuntime::shared().spawn([task] {
        GitCloneEventPayload first = task->event("progress");
        first.stage = "starting";
        task->sink(first);
        auto outcome = TaskRuntime::shared().run_blocking<std::string>("克隆 Git 仓库", [task] { return run_git_clone(*task); });
        GitCloneEventPayload last;
        if (outcome) {
            last = task->event("completed");
            last.progress_percent = 100;
        } else if (outcome.error() == kCloneCancelledMarker) {
            last = task->event("cancelled");
        } else {
            last = task->event("failed");
            // The error is masked again here, since messages from early failures do not go through
            // mask_url_credentials in run_git_clone.
            last.error = mask_url_credentials(outcome.error());
        }
        task->sink(last);
    });
    return started;
}

Unit cancel_clone_task(std::string_view task_id, const CloneEventSink& sink) {
    std::shared_ptr<platform::ChildProcess> child;
    {
        std::lock_guard lock(registries().mutex);
        auto found = registries().running.find(task_id);
        if (found == registries().running.end()) return fail("后台克隆任务不存在或已结束");
        child = found->second;
        // Erasing here, under the lock, means run_git_clone's later unregister finds nothing, and
        // a second cancel of the same id gets the "not found or finished" error.
        registries().running.erase(found);
        registries().cancelled.insert(std::string(task_id));
    }
    // The kill runs after the lock is released; the sink gets "cancelled" at once, and the
    // background task later sends its own final event when git has gone.
    child->kill_tree();
    GitCloneEventPayload e;
    e.task_id = std::string(task_id);
    e.status = "cancelled";
    sink(e);
    return {};
}

}  // namespace mivora::git
