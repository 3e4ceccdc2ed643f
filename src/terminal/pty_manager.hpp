#pragma once
// The terminal manager: one per process, shared by every terminal command and every session thread.
// It keeps the live sessions by session id, the web views' output subscriptions, the records of
// recent terminals (at most 64), the runner terminal chosen per project and the instance counter.
//
// Each live session runs four threads (reader, output pump, writer "pty-input", exit watcher); a
// session replaced under the same id is told apart by its instance id, so the old threads never touch
// the new session. Locks are held only for map and list operations; no lock is held while posting to
// a page, writing to a terminal or ending a process tree.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "network/network_proxy.hpp"
#include "terminal/terminal_sessions.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"
#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "agents/hook_install/agent_hook_install.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "agents/hook_ingest/session_event.hpp"
#include "platform/pty.hpp"
#include "terminal/pty_input_queue.hpp"
#include "terminal/pty_output.hpp"
#include "terminal/runtime_terminal.hpp"
#include "terminal/terminal_connection.hpp"

namespace mivora {

namespace host {
class App;
}

class PtyManager;

inline constexpr std::size_t kMaxRuntimeTerminals = 64;
inline constexpr platform::PtySize kPtyInitialSize{40, 120};

inline constexpr std::string_view kSessionNotFound = "会话不存在";
inline constexpr std::string_view kPtySizeOutOfRange = "终端大小超出有效范围";
inline constexpr std::string_view kPtyInstanceReplaced = "终端实例已更换";

// Threads that run detached and are counted, so that shutting down (and a test) can wait for them.
class PtyThreadGroup {
public:
    // Starts `body` on a detached thread (named `name` when given); the system's error when no thread
    // can be started.
    Unit start(const char* name, std::function<void()> body);
    // True once no thread of the group runs, false when `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout) const;
    std::size_t running() const;

private:
    struct Counter {
        mutable std::mutex mutex;
        mutable std::condition_variable idle;
        std::size_t running = 0;
    };
    std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

// Starts the session's writer thread "pty-input": queued input to the terminal, in order, until the
// queue closes or a write fails ("写入失败: " and the system's text, which then closes the queue).
Unit start_pty_writer_thread(PtyThreadGroup& group, std::shared_ptr<PtyInputQueue> queue,
                             std::shared_ptr<TerminalConnection> connection);

// One live session, owned by the session map; dropping it tears the session down.
class PtySession {
public:
    PtySession() = default;
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    std::string project_path;  // as given to the spawn
    std::string project_key;   // its normalized form, what closing a project compares with
    std::string agent_id;      // "generic-cli" when the spawn named none
    std::optional<std::uint32_t> exit_code;
    std::shared_ptr<std::atomic<bool>> closing;
    std::shared_ptr<PtyInputHandle> input;
    std::uint64_t instance_id = 0;
    // The terminal and its program; none once the exit watcher has seen the program end.
    std::shared_ptr<TerminalConnection> connection;
    std::uint32_t pid = 0;
    std::shared_ptr<PtyThreadGroup> teardowns;

private:
    // Sets `closing`, closes the input queue, wakes the session's reader and writer (cancels the
    // connection), and when no exit code was seen ends the process tree (on a thread of its own: hang-up, then SIGKILL after half a
    // second for whatever is left).
    void terminate();
};

// `pty_get_size`'s answer.
struct PtyGridSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::uint64_t instance_id = 0;
};

// What a spawn asks of other subsystems. Each may be left empty (then that step does nothing).
struct PtySpawnServices {
    std::function<Result<AgentHookStatus>(const std::string& agent_id)> install_agent_status_hook;
    std::function<void(const std::optional<std::string>& agent_id)> ensure_runtime_skill_for_agent;
    std::function<void(host::App& app, const std::string& session_id, const std::string& project_path,
                       std::weak_ptr<PtyManager> manager)>
        start_claude_usage_watcher;
};

// Opens a session's terminal and starts its program there.
using OpenTerminalConnection =
    std::function<Result<std::shared_ptr<TerminalConnection>>(const platform::PtyCommand& command, platform::PtySize size)>;

struct PtyManagerOptions {
    // The terminal id prefix; none draws 32 random hexadecimal digits.
    std::optional<std::string> terminal_id_prefix;
    // The environment terminals start from; empty gives this process's own.
    std::function<std::vector<std::string>()> base_environment;
    // The runtime data folder for the terminals' MIVORA_* variables; empty gives runtime_data_dir().
    std::function<Result<std::filesystem::path>()> runtime_data_dir;
    // Where sessions run; empty starts them on a pseudo-terminal of this machine
    // (open_local_pty_connection).
    OpenTerminalConnection open_connection;
};

// Everything `spawn_pty` hands to the session start, arguments already checked.
struct PtySpawnRequest {
    std::string session_id;
    std::string project_path;
    std::string window_label;  // the web view that called; it receives the output
    bool resume = false;
    bool skip_permissions = false;
    std::optional<std::string> startup_command;
    std::optional<std::string> initial_prompt;
    std::string shell_type = "powershell";
    std::optional<std::string> claude_effort;
    std::optional<std::string> agent_id;
    ResolvedNetworkProxy proxy;
    std::optional<std::string> working_directory;
    std::optional<RuntimeTerminalMetadata> runtime_metadata;
};

class PtyManager final : public TerminalSessions,
                         public LiveTerminalSessions,
                         public std::enable_shared_from_this<PtyManager> {
public:
    explicit PtyManager(std::shared_ptr<HookIngestConfig> hook_ingest, PtyManagerOptions options = {});
    ~PtyManager() override;
    PtyManager(const PtyManager&) = delete;
    PtyManager& operator=(const PtyManager&) = delete;

    const std::string& terminal_id_prefix() const { return terminal_id_prefix_; }
    const HookIngestConfig& hook_ingest() const { return *hook_ingest_; }
    const PtyManagerOptions& options() const { return options_; }

    void set_spawn_services(PtySpawnServices services);
    PtySpawnServices spawn_services() const;

    // ---- sessions ----
    // Starts a session (the body of `spawn_pty` after its checks). Blocks while the child starts.
    Unit spawn_pty_session(host::App& app, PtySpawnRequest request);

    // Removes the session (whatever its instance), marks its record "closed" and tears it down. An
    // unknown id does nothing.
    void close_pty(const std::string& session_id);
    // Closes every session whose normalized project path equals `project_path`.
    Unit close_project_sessions(const std::string& project_path) override;
    void close_all_sessions() override;
    void unsubscribe_window_output(const std::string& window_label) override;
    std::optional<std::string> live_agent_id(std::string_view session_id) const override;

    // For the application's exit: closes every session, lets no later output reach the application
    // and waits (bounded) for the session threads and the process-tree ends.
    void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(3));
    bool wait_for_teardowns(std::chrono::milliseconds timeout) const;
    bool wait_for_session_threads(std::chrono::milliseconds timeout) const;
    std::size_t running_session_threads() const;

    // ---- input and control ----
    // Queues input and gives its completion; answered with its outcome once written.
    Result<std::shared_ptr<PtyInputCompletion>> queue_pty_input(const std::string& session_id, std::string data);
    Unit pty_resize(const std::string& session_id, std::uint16_t rows, std::uint16_t cols,
                    std::optional<std::uint64_t> expected_instance_id);
    Result<std::optional<PtyGridSize>> pty_get_size(const std::string& session_id);
    bool is_session_active(const std::string& session_id) const;
    void set_runtime_runner_context(const std::string& project_path, const std::optional<std::string>& session_id);
    std::optional<std::string> runtime_runner_context(const std::string& project_path) const;

    // ---- output subscriptions ----
    Unit pty_output_subscribe(const std::string& window_label, const std::string& subscription_id);
    void pty_output_unsubscribe(const std::string& window_label, const std::optional<std::string>& subscription_id);
    void pty_output_ack(const std::string& window_label, const std::string& subscription_id, std::uint64_t delivery_id);
    std::shared_ptr<PtyOutputSubscription> output_subscription(const std::string& window_label) const;

    // ---- runtime terminal records ----
    std::uint64_t take_instance_id() { return next_instance_id_.fetch_add(1); }
    std::string runtime_terminal_id(std::uint64_t instance_id) const;
    void retain_runtime_terminal(std::shared_ptr<RuntimeTerminal> record);
    std::vector<std::shared_ptr<RuntimeTerminal>> runtime_terminals() const;
    std::expected<RuntimeOutputRead, RuntimeOutputError> read_runtime_terminal_output(
        std::string_view terminal_id, const std::optional<std::string>& cursor, std::uint64_t tail, std::uint64_t limit) const;
    std::vector<RuntimeTerminalInfo> collect_project_runtime_terminals(const std::optional<std::string>& project_path) const;

    // ---- the application ----
    // Output and session events go through the application bound last; none before the first spawn
    // and none after shutdown.
    void bind_app(host::App& app);
    Unit post_to_window(const std::string& window_label, const json& message);
    Unit post_text_to_window(const std::string& window_label, std::string_view message_json);
    void emit_session_event_to_app(const SessionEvent& event);

private:
    struct PumpContext {
        std::string session_id;
        std::string display_name;
        std::shared_ptr<RuntimeTerminal> terminal;
        std::shared_ptr<std::atomic<bool>> closing;
        std::uint64_t instance_id = 0;
        std::string window_label;
    };

    void insert_session(const std::string& session_id, std::unique_ptr<PtySession> session);
    Unit start_session_threads(const std::string& session_id, std::uint64_t instance_id,
                               std::shared_ptr<TerminalConnection> connection, PumpContext context);
    void run_output_pump(std::shared_ptr<PtyTextChannel> channel, PumpContext context);
    bool deliver_pty_output_batch(const PumpContext& context, const std::string& batch);
    void end_of_output(const PumpContext& context);
    void run_exit_watcher(const std::string& session_id, std::uint64_t instance_id,
                          std::shared_ptr<TerminalConnection> connection);
    std::vector<std::string> session_ids() const;

    const std::shared_ptr<HookIngestConfig> hook_ingest_;
    const PtyManagerOptions options_;
    const std::string terminal_id_prefix_;

    mutable std::mutex runtime_terminals_mutex_;
    std::deque<std::shared_ptr<RuntimeTerminal>> runtime_terminals_;

    mutable std::mutex sessions_mutex_;
    std::map<std::string, std::unique_ptr<PtySession>> sessions_;

    mutable std::mutex output_subscriptions_mutex_;
    std::map<std::string, std::shared_ptr<PtyOutputSubscription>> output_subscriptions_;

    std::atomic<std::uint64_t> next_instance_id_{1};

    mutable std::mutex runner_contexts_mutex_;
    std::map<std::string, std::string> runner_contexts_;

    mutable std::mutex services_mutex_;
    PtySpawnServices services_;

    mutable std::shared_mutex app_mutex_;
    host::App* app_ = nullptr;
    bool shut_down_ = false;

    std::shared_ptr<PtyThreadGroup> session_threads_ = std::make_shared<PtyThreadGroup>();
    std::shared_ptr<PtyThreadGroup> teardowns_ = std::make_shared<PtyThreadGroup>();
};

}  // namespace mivora

template <>
struct mivora::JsonRecord<mivora::PtyGridSize> {
    static constexpr std::string_view name = "PtyGridSize";
    static constexpr auto fields = std::make_tuple(field("rows", &PtyGridSize::rows), field("cols", &PtyGridSize::cols),
                                                   field("instanceId", &PtyGridSize::instance_id));
};
