/*
 * Keeps the live pty sessions by id, the per-window output subscriptions, a bounded list of
 * runtime terminal records and the link to the application. Each of these has its own mutex.
 * Sessions are removed from the map under its lock and torn down after the lock is released,
 * because teardown cancels the connection and may kill and wait for the child. Session and
 * teardown threads are detached and counted in PtyThreadGroup so shutdown can wait for them
 * against one deadline. Posting to windows goes through a shared lock on the application pointer,
 * which shutdown clears so nothing is posted afterwards.
 */
#include "terminal/pty_manager.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/random.hpp"
#include "host/app.hpp"

namespace mivora {

// ---- threads -------------------------------------------------------------------------------------

Unit PtyThreadGroup::start(const char* name, std::function<void()> body) {
    // The counter is shared with every thread started here, so each thread keeps a counter to
    // decrement however long it runs.
    auto counter = counter_;
    {
        std::lock_guard lock(counter->mutex);
        // The count rises before the thread exists, so wait_idle cannot see zero between start and
        // the thread's first step.
        ++counter->running;
    }
    auto finished = [counter] {
        std::lock_guard lock(counter->mutex);
        if (--counter->running == 0) counter->idle.notify_all();
    };
    try {
        std::thread thread([body = std::move(body), finished, name]() mutable {
            // A null name leaves the thread unnamed.
            if (name != nullptr) pthread_setname_np(pthread_self(), name);
            try {
                body();
            } catch (...) {
                // A session thread never takes the process down with it.
            }
            body = nullptr;  // its captures go before the group learns that the thread is done
            finished();
        });
        thread.detach();
    } catch (const std::system_error& ex) {
        // A thread that could not be created undoes its count and reports the system's error.
        finished();
        return fail(ex.what());
    }
    return {};
}

bool PtyThreadGroup::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(counter_->mutex);
    // True once no counted thread is running; false when the timeout passes first.
    return counter_->idle.wait_for(lock, timeout, [&] { return counter_->running == 0; });
}

std::size_t PtyThreadGroup::running() const {
    std::lock_guard lock(counter_->mutex);
    return counter_->running;
}

// ---- sessions ------------------------------------------------------------------------------------

PtySession::~PtySession() { terminate(); }

void PtySession::terminate() {
    // The steps go in this order: mark the session closing, fail its pending input so the writer
    // leaves take_next, take the connection out of the session, then cancel it to wake blocked
    // reads and writes.
    if (closing) closing->store(true);
    if (input) input->queue()->close(std::string(kPtyInputClosed));
    auto console = std::move(connection);
    // Wakes a reader blocked on the terminal and a writer blocked on its full input.
    if (console) console->cancel();
    // A session whose exit code is already known needs no kill. Otherwise the process tree is
    // killed and waited on for up to five seconds, on a teardown thread, or inline on this thread
    // when there is no teardown group or no thread can be started.
    if (!exit_code && console) {
        auto kill = [console]() mutable {
            console->kill_tree();
            console->wait_for_exit(std::chrono::seconds(5));
        };
        if (!teardowns || !teardowns->start("pty-teardown", kill)) kill();
    }
    input.reset();
    closing.reset();
}

PtyManager::PtyManager(std::shared_ptr<HookIngestConfig> hook_ingest, PtyManagerOptions options)
    : hook_ingest_(hook_ingest ? std::move(hook_ingest) : std::make_shared<HookIngestConfig>()),
      options_(std::move(options)),
      terminal_id_prefix_(options_.terminal_id_prefix ? *options_.terminal_id_prefix : random_hex128()) {}

// Sessions are moved out under the lock and destroyed after it is released, since each destructor
// runs terminate.
PtyManager::~PtyManager() {
    std::map<std::string, std::unique_ptr<PtySession>> sessions;
    {
        std::lock_guard lock(sessions_mutex_);
        sessions.swap(sessions_);
    }
    sessions.clear();
}

void PtyManager::set_spawn_services(PtySpawnServices services) {
    std::lock_guard lock(services_mutex_);
    services_ = std::move(services);
}

PtySpawnServices PtyManager::spawn_services() const {
    std::lock_guard lock(services_mutex_);
    return services_;
}

void PtyManager::insert_session(const std::string& session_id, std::unique_ptr<PtySession> session) {
    std::unique_ptr<PtySession> replaced;
    {
        std::lock_guard lock(sessions_mutex_);
        // operator[] creates the slot for a new id; for an existing id, the previous session is
        // swapped out.
        auto& slot = sessions_[session_id];
        replaced = std::move(slot);
        slot = std::move(session);
    }
    // `replaced` is torn down here, outside the lock.
}

void PtyManager::close_pty(const std::string& session_id) {
    std::unique_ptr<PtySession> removed;
    {
        std::lock_guard lock(sessions_mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return;
        removed = std::move(it->second);
        sessions_.erase(it);
    }
    {
        std::lock_guard lock(runtime_terminals_mutex_);
        for (auto& record : runtime_terminals_) {
            std::lock_guard record_lock(record->mutex);
            // Only records of the removed session's own instance are marked ended. A record left
            // by an earlier instance under the same id keeps its state.
            if (record->session_id == session_id && record->instance_id == removed->instance_id)
                mark_runtime_terminal_ended(*record, std::nullopt, true);
        }
    }
    // The session's teardown happens here, after both locks are released.
    removed.reset();
}

std::vector<std::string> PtyManager::session_ids() const {
    std::lock_guard lock(sessions_mutex_);
    std::vector<std::string> ids;
    ids.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) ids.push_back(id);
    return ids;
}

Unit PtyManager::close_project_sessions(const std::string& project_path) {
    // Either the project key or the project path may match. Ids are gathered first because
    // close_pty takes the sessions lock itself.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(sessions_mutex_);
        for (const auto& [id, session] : sessions_)
            if (session->project_key == project_path || session->project_path == project_path) ids.push_back(id);
    }
    for (const auto& id : ids) close_pty(id);
    return {};
}

void PtyManager::close_all_sessions() {
    for (const auto& id : session_ids()) close_pty(id);
}

void PtyManager::unsubscribe_window_output(const std::string& window_label) {
    pty_output_unsubscribe(window_label, std::nullopt);
}

std::optional<std::string> PtyManager::live_agent_id(std::string_view session_id) const {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(std::string(session_id));
    if (it == sessions_.end()) return std::nullopt;
    return it->second->agent_id;
}

void PtyManager::shutdown(std::chrono::milliseconds wait) {
    // Sessions are closed first, which can start teardown threads. Then the application is
    // detached, and later bind_app calls are ignored.
    close_all_sessions();
    {
        std::unique_lock lock(app_mutex_);
        app_ = nullptr;
        shut_down_ = true;
    }
    // Both waits share one deadline: with a 1000 ms wait and session threads done after 700 ms,
    // teardowns get about 300 ms. Neither wait's result is reported.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    session_threads_->wait_idle(left());
    teardowns_->wait_idle(left());
}

bool PtyManager::wait_for_teardowns(std::chrono::milliseconds timeout) const { return teardowns_->wait_idle(timeout); }

bool PtyManager::wait_for_session_threads(std::chrono::milliseconds timeout) const {
    return session_threads_->wait_idle(timeout);
}

std::size_t PtyManager::running_session_threads() const { return session_threads_->running(); }

// ---- input and control ----------------------------------------------------------------------------

Result<std::shared_ptr<PtyInputCompletion>> PtyManager::queue_pty_input(const std::string& session_id, std::string data) {
    // The handle and connection are copied under the lock and used after it, so they stay alive
    // for this push even if the session is closed meanwhile.
    std::shared_ptr<PtyInputHandle> handle;
    std::shared_ptr<TerminalConnection> connection;
    {
        std::lock_guard lock(sessions_mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return fail(std::string(kSessionNotFound));
        handle = it->second->input;
        connection = it->second->connection;
    }
    // An unknown session fails even with empty data. Empty data on a known session completes at
    // once without touching the queue.
    if (data.empty()) {
        auto done = std::make_shared<PtyInputCompletion>();
        done->complete({});
        return done;
    }
    // Oversized input is refused here as too large, before the queue could report it as full.
    if (data.size() > kMaxPtyInputBytes) return fail(std::string(kPtyInputTooLarge));
    if (!handle) return fail(std::string(kPtyInputClosed));
    return handle->queue()->push(std::move(data), connection.get());
}

Unit PtyManager::pty_resize(const std::string& session_id, std::uint16_t rows, std::uint16_t cols,
                            std::optional<std::uint64_t> expected_instance_id) {
    // The sizes are read as signed 16-bit values, so 0 and anything from 32768 up (40000, for
    // example) are refused.
    if (static_cast<std::int16_t>(rows) <= 0 || static_cast<std::int16_t>(cols) <= 0)
        return fail(std::string(kPtySizeOutOfRange));
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return fail(std::string(kSessionNotFound));
    const PtySession& session = *it->second;
    // A caller that names an instance is refused when the session has since been replaced by a
    // newer instance under the same id.
    if (expected_instance_id && *expected_instance_id != session.instance_id)
        return fail(std::string(kPtyInstanceReplaced));
    // A session without a connection accepts the resize and does nothing.
    if (session.connection) {
        if (auto resized = session.connection->resize(platform::PtySize{rows, cols}); !resized)
            return fail_with("调整大小失败: ", resized.error());
    }
    return {};
}

Result<std::optional<PtyGridSize>> PtyManager::pty_get_size(const std::string& session_id) {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    // A missing session, or one without a connection, gives an empty size rather than an error.
    if (it == sessions_.end() || !it->second->connection) return std::optional<PtyGridSize>{};
    auto size = it->second->connection->size();
    if (!size) return fail_with("读取终端大小失败: ", size.error());
    return std::optional<PtyGridSize>(PtyGridSize{size->rows, size->cols, it->second->instance_id});
}

bool PtyManager::is_session_active(const std::string& session_id) const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.contains(session_id);
}

void PtyManager::set_runtime_runner_context(const std::string& project_path, const std::optional<std::string>& session_id) {
    // Entries are keyed by slash_normalized_path of the project path, and the lookup below
    // normalises the same way. An absent session id removes the entry.
    const std::string key = slash_normalized_path(project_path);
    std::lock_guard lock(runner_contexts_mutex_);
    if (session_id)
        runner_contexts_[key] = *session_id;
    else
        runner_contexts_.erase(key);
}

std::optional<std::string> PtyManager::runtime_runner_context(const std::string& project_path) const {
    std::lock_guard lock(runner_contexts_mutex_);
    auto it = runner_contexts_.find(slash_normalized_path(project_path));
    if (it == runner_contexts_.end()) return std::nullopt;
    return it->second;
}

// ---- output subscriptions ----------------------------------------------------------------------

Unit PtyManager::pty_output_subscribe(const std::string& window_label, const std::string& subscription_id) {
    // Empty ids and ids longer than kMaxPtySubscriptionIdBytes are refused.
    if (subscription_id.empty() || subscription_id.size() > kMaxPtySubscriptionIdBytes)
        return fail(std::string(kInvalidPtyOutputSubscription));
    auto subscription = std::make_shared<PtyOutputSubscription>(subscription_id);
    std::shared_ptr<PtyOutputSubscription> replaced;
    {
        std::lock_guard lock(output_subscriptions_mutex_);
        auto& slot = output_subscriptions_[window_label];
        replaced = std::move(slot);
        slot = std::move(subscription);
    }
    // A window has at most one subscription; the one it replaces is closed after the lock is
    // released.
    if (replaced) replaced->close();
    return {};
}

void PtyManager::pty_output_unsubscribe(const std::string& window_label, const std::optional<std::string>& subscription_id) {
    std::lock_guard lock(output_subscriptions_mutex_);
    auto it = output_subscriptions_.find(window_label);
    if (it == output_subscriptions_.end()) return;
    // With an id, only a matching subscription is removed, so a late unsubscribe for an old id
    // cannot end a newer one. Without an id, any subscription of the window goes.
    if (subscription_id && it->second->subscription_id() != *subscription_id) return;
    auto removed = std::move(it->second);
    output_subscriptions_.erase(it);
    removed->close();
}

void PtyManager::pty_output_ack(const std::string& window_label, const std::string& subscription_id,
                                std::uint64_t delivery_id) {
    std::lock_guard lock(output_subscriptions_mutex_);
    auto it = output_subscriptions_.find(window_label);
    // Acknowledgements that carry another subscription id are dropped.
    if (it == output_subscriptions_.end() || it->second->subscription_id() != subscription_id) return;
    it->second->acknowledge(delivery_id);
}

std::shared_ptr<PtyOutputSubscription> PtyManager::output_subscription(const std::string& window_label) const {
    std::lock_guard lock(output_subscriptions_mutex_);
    auto it = output_subscriptions_.find(window_label);
    return it == output_subscriptions_.end() ? nullptr : it->second;
}

// ---- runtime terminal records -------------------------------------------------------------------

std::string PtyManager::runtime_terminal_id(std::uint64_t instance_id) const {
    // With prefix "ab" and instance 7 the id is "ab-7". The prefix is random per manager unless
    // the options fix it.
    return terminal_id_prefix_ + "-" + std::to_string(instance_id);
}

void PtyManager::retain_runtime_terminal(std::shared_ptr<RuntimeTerminal> record) {
    std::lock_guard lock(runtime_terminals_mutex_);
    // At the cap, the first record that is not running is evicted. When every record is running,
    // the first one in the list goes instead.
    if (runtime_terminals_.size() >= kMaxRuntimeTerminals) {
        std::size_t position = 0;
        for (std::size_t i = 0; i < runtime_terminals_.size(); ++i) {
            std::lock_guard record_lock(runtime_terminals_[i]->mutex);
            if (runtime_terminals_[i]->status != RuntimeTerminalStatus::Running) {
                position = i;
                break;
            }
        }
        auto evicted = std::move(runtime_terminals_[position]);
        runtime_terminals_.erase(runtime_terminals_.begin() + static_cast<std::ptrdiff_t>(position));
        std::lock_guard record_lock(evicted->mutex);
        // Holders of the evicted record keep the object, but it stops retaining and its text is
        // released.
        evicted->retaining = false;
        evicted->text.release();
    }
    runtime_terminals_.push_back(std::move(record));
}

std::vector<std::shared_ptr<RuntimeTerminal>> PtyManager::runtime_terminals() const {
    std::lock_guard lock(runtime_terminals_mutex_);
    // Returns a copy of the pointers, so callers can lock records one by one without holding the
    // list lock.
    return {runtime_terminals_.begin(), runtime_terminals_.end()};
}

std::expected<RuntimeOutputRead, RuntimeOutputError> PtyManager::read_runtime_terminal_output(
    std::string_view terminal_id, const std::optional<std::string>& cursor, std::uint64_t tail, std::uint64_t limit) const {
    std::shared_ptr<RuntimeTerminal> record;
    {
        std::lock_guard lock(runtime_terminals_mutex_);
        for (const auto& r : runtime_terminals_) {
            // The id never changes after creation; reading it needs no record lock.
            if (r->id == terminal_id) {
                record = r;
                break;
            }
        }
    }
    if (!record) return std::unexpected(RuntimeOutputError::NotFound);
    // Only the record's own lock is held while reading; the list lock was released after the
    // search.
    std::lock_guard record_lock(record->mutex);
    return read_retained_output(*record, cursor, tail, limit);
}

std::vector<RuntimeTerminalInfo> PtyManager::collect_project_runtime_terminals(
    const std::optional<std::string>& project_path) const {
    // Without a project path every record is listed; with one, both sides are compared after slash
    // normalisation.
    const auto wanted = project_path ? std::optional<std::string>(slash_normalized_path(*project_path)) : std::nullopt;
    std::vector<RuntimeTerminalInfo> infos;
    for (const auto& record : runtime_terminals()) {
        std::lock_guard lock(record->mutex);
        if (wanted && slash_normalized_path(record->project_path) != *wanted) continue;
        infos.push_back(runtime_terminal_info(*record));
    }
    return infos;
}

// ---- the application ----------------------------------------------------------------------------

void PtyManager::bind_app(host::App& app) {
    std::unique_lock lock(app_mutex_);
    // After shutdown the application is never bound again.
    if (!shut_down_) app_ = &app;
}

Unit PtyManager::post_to_window(const std::string& window_label, const json& message) {
    try {
        // Serialisation errors become a failed result rather than an exception.
        return post_text_to_window(window_label, to_json_text(message));
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

Unit PtyManager::post_text_to_window(const std::string& window_label, std::string_view message_json) {
    // The shared lock lets posts run side by side, while shutdown's exclusive lock waits for them
    // to finish.
    std::shared_lock lock(app_mutex_);
    if (!app_) return fail("the application is gone");
    try {
        return app_->post_web_message_text(window_label, message_json);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

void PtyManager::emit_session_event_to_app(const SessionEvent& event) {
    std::shared_lock lock(app_mutex_);
    // Without an application the event is dropped silently.
    if (app_) emit_session_event(*app_, event);
}

}  // namespace mivora
