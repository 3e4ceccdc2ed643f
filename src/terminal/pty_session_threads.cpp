// The four threads of a session: reader, output pump, writer and exit watcher.
#include <array>

#include "terminal/pty_manager.hpp"
#include "core/utf8_text.hpp"

namespace mivora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kExitWatchInterval{50};
// How long end_of_output waits for an exit status when the exit watcher has not already recorded
// one on the session.
constexpr std::chrono::seconds kExitCodeWait{2};

// Terminal output to text chunks: reads of at most 8 KiB, a character cut by a read completed by the
// next one, invalid bytes as U+FFFD.
void run_reader(const std::shared_ptr<TerminalConnection>& connection, const std::shared_ptr<PtyTextChannel>& channel) {
    // take_utf8_text removes only whole characters from carry, so the bytes of a character split
    // by a read stay here and are joined by the next read's bytes.
    std::string carry;
    std::array<char, kPtyReadBufferBytes> buffer{};
    for (;;) {
        auto n = connection->read(buffer);
        // A failed read and end of file (zero bytes) both end the loop and fall through to
        // flushing carry.
        if (!n || *n == 0) break;
        carry.append(buffer.data(), *n);
        std::string chunk = take_utf8_text(carry);
        // If the channel refuses a chunk, the reader returns at once, without flushing carry and
        // without closing the sender.
        if (!chunk.empty() && !channel->send(std::move(chunk))) return;
    }
    // Bytes left after the last read can never be completed, so they are decoded lossily: a lone
    // lead byte left in carry, for example, becomes U+FFFD.
    std::string tail = decode_utf8_lossy(carry);
    if (!tail.empty()) (void)channel->send(std::move(tail));
    // Closing the sender is what lets the pump's receive report Closed, which in turn ends the
    // session through end_of_output.
    channel->close_sender();
}

// Queued input to the terminal, in order, until the queue closes or a write fails.
void run_writer(const std::shared_ptr<PtyInputQueue>& queue, const std::shared_ptr<TerminalConnection>& connection) {
    for (;;) {
        // An empty result means the queue was closed, which ends the writer thread.
        auto item = queue->take_next();
        if (!item) return;
        Unit written = connection->write(item->text);
        // A failed write is re-wrapped with a prefixed message before it is reported back to the
        // queue.
        if (!written) written = fail_with("写入失败: ", written.error());
        // finish reports the outcome for this item; a false return stops the writer, so later
        // queued items are not written.
        if (!queue->finish(*item, std::move(written))) return;
    }
}

// Builds the warning event raised when a session ends; unlike the start event it carries an empty
// project path.
SessionEvent process_exit_event(const std::string& session_id, const std::string& display_name) {
    return runtime_session_event(session_id, "", terminal_now_unix_ms(),
                                 {
                                     .event_type = SessionEventType::ProcessExit,
                                     .severity = SessionEventSeverity::Warning,
                                     .title = display_name + " 会话已退出",
                                     .body = "进程结束",
                                     .requires_attention = true,
                                     .actionable = true,
                                 },
                                 session_id + ":process_exit");
}

}  // namespace

Unit PtyManager::start_session_threads(const std::string& session_id, std::uint64_t instance_id,
                                       std::shared_ptr<TerminalConnection> connection, PumpContext context) {
    // One bounded channel links the reader, which only sends, to the output pump, which only
    // receives.
    auto channel = std::make_shared<PtyTextChannel>(kPtyTextChannelCapacity);
    // The pump and watcher lambdas hold self, keeping the manager alive for as long as those
    // threads run.
    auto self = shared_from_this();
    // The reader starts first; if it cannot start, neither of the other threads is started.
    if (auto started = session_threads_->start(nullptr, [connection, channel] { run_reader(connection, channel); });
        !started)
        return started;
    if (auto started = session_threads_->start(nullptr, [self, channel, context = std::move(context)]() mutable {
            self->run_output_pump(channel, std::move(context));
        });
        !started) {
        // The reader is already running; closing the receiver makes its sends fail, so it returns
        // instead of feeding a channel nobody reads.
        channel->close_receiver();
        return started;
    }
    // If the watcher cannot start, the reader and pump keep running and the failure is returned to
    // the caller.
    return session_threads_->start(nullptr, [self, session_id, instance_id, connection = std::move(connection)]() mutable {
        self->run_exit_watcher(session_id, instance_id, std::move(connection));
    });
}

Unit start_pty_writer_thread(PtyThreadGroup& group, std::shared_ptr<PtyInputQueue> queue,
                             std::shared_ptr<TerminalConnection> connection) {
    // The queue and connection are moved into the lambda, which owns them for the life of the
    // writer thread.
    return group.start("pty-input", [queue = std::move(queue), connection = std::move(connection)] {
        run_writer(queue, connection);
    });
}

void PtyManager::run_output_pump(std::shared_ptr<PtyTextChannel> channel, PumpContext context) {
    std::string batch;
    // When the batch goes out: at its deadline while output streams; otherwise as soon as nothing
    // more is waiting in the channel (the deadline is then the batch's start, already passed).
    std::optional<Clock::time_point> deadline;
    // True when the current batch was opened while output was streaming, so it waits for its
    // deadline instead of going out as soon as the channel is idle.
    bool holding = false;
    PtyOutputPace pace;
    std::string chunk;
    bool stopped = false;
    // deliver hands the batch on, feeds its size and time to pace, clears the batch and its
    // deadline, and latches stopped when delivery says to stop.
    auto deliver = [&] {
        const bool go_on = deliver_pty_output_batch(context, batch);
        pace.delivered(batch.size(), Clock::now());
        batch.clear();
        deadline.reset();
        if (!go_on) stopped = true;
    };
    while (!stopped) {
        const auto received = channel->receive(chunk, deadline);
        if (received == PtyTextChannel::Received::Closed) {
            // The final flush bypasses deliver, since pace and the stop flag no longer matter once
            // the channel is closed.
            if (!batch.empty()) (void)deliver_pty_output_batch(context, batch);
            break;
        }
        // A Timeout means the deadline passed with no new chunk, so the pending batch goes out
        // now.
        if (received == PtyTextChannel::Received::Timeout) {
            deliver();
            continue;
        }
        std::string_view rest(chunk);
        // A chunk bigger than the room left is split over several batches, each delivered as it
        // fills.
        while (!rest.empty() && !stopped) {
            const std::size_t room = kPtyBatchBytes - batch.size();
            // take is cut at a character boundary so no batch ends mid-character; with 2 bytes of
            // room and a 3-byte character next, take is 0 and the batch goes out first.
            const std::size_t take = utf8_prefix_length(rest, room);
            // The deadline is set only when the first bytes enter an empty batch, so it always
            // counts from the batch's start.
            if (batch.empty() && take > 0) {
                const auto now = Clock::now();
                holding = pace.streaming(now);
                deadline = holding ? now + kPtyBatchDelay : now;
            }
            batch.append(rest.substr(0, take));
            rest.remove_prefix(take);
            // A full batch, or one that could not take the whole chunk, goes out at once; any
            // other batch waits for its deadline.
            if (batch.size() == kPtyBatchBytes || !rest.empty()) deliver();
        }
        // Checked after each chunk, so a held batch does not outlive its deadline while chunks
        // keep arriving.
        if (!stopped && holding && deadline && Clock::now() >= *deadline) deliver();
    }
    // Reached after both break and stop; closing the receiver makes any further sends from the
    // reader fail.
    channel->close_receiver();
    end_of_output(context);
}

bool PtyManager::deliver_pty_output_batch(const PumpContext& context, const std::string& batch) {
    {
        std::lock_guard lock(sessions_mutex_);
        auto it = sessions_.find(context.session_id);
        // A session that was closed, or replaced by a newer instance under the same id, stops the
        // pump; its batch is dropped.
        if (it == sessions_.end() || it->second->instance_id != context.instance_id) return false;
    }
    {
        std::lock_guard lock(context.terminal->mutex);
        // Output is recorded on the terminal record before any window delivery, whether or not a
        // window is subscribed.
        append_runtime_terminal_output(*context.terminal, batch);
    }
    auto subscription = output_subscription(context.window_label);
    // With no window subscribed, the pump goes on unless the session is closing.
    if (!subscription) return !context.closing->load();

    std::uint64_t delivery_id = 0;
    // acquire asks for credit for batch.size() bytes: Stopped ends the pump, while Closed skips
    // posting this batch but keeps the pump running.
    switch (subscription->acquire(batch.size(), *context.closing, delivery_id, context.session_id)) {
        case PtyOutputSubscription::Credit::Stopped: return false;
        case PtyOutputSubscription::Credit::Closed: return true;
        case PtyOutputSubscription::Credit::Granted: break;
    }
    // A throw while building or posting the message becomes a failed Unit, so it does not leave
    // the pump thread as an exception.
    Unit posted = [&]() -> Unit {
        try {
            return post_text_to_window(context.window_label, pty_output_message_text(context.session_id, batch,
                                                                                      subscription->subscription_id(),
                                                                                      delivery_id));
        } catch (const std::exception& ex) {
            return fail(ex.what());
        }
    }();
    // A failed post ends that window's output subscription; the pump itself continues unless the
    // session is closing.
    if (!posted) pty_output_unsubscribe(context.window_label, subscription->subscription_id());
    return !context.closing->load();
}

void PtyManager::end_of_output(const PumpContext& context) {
    // Moving the session out of the map under the lock means only the pump whose instance still
    // matches reports the exit.
    std::unique_ptr<PtySession> removed;
    {
        std::lock_guard lock(sessions_mutex_);
        auto it = sessions_.find(context.session_id);
        if (it != sessions_.end() && it->second->instance_id == context.instance_id) {
            removed = std::move(it->second);
            sessions_.erase(it);
        }
    }
    // Closed or replaced: no event and no "pty-exit".
    if (!removed) return;

    // The code may already be set by the exit watcher; otherwise wait up to kExitCodeWait for the
    // process to report one.
    if (!removed->exit_code && removed->connection) {
        if (auto status = removed->connection->wait_for_exit(kExitCodeWait)) removed->exit_code = status->exit_code();
    }
    // The code is narrowed to int32 for the terminal record and the pty-exit message; a missing
    // code stays nullopt.
    const std::optional<std::int32_t> code =
        removed->exit_code ? std::optional<std::int32_t>(static_cast<std::int32_t>(*removed->exit_code)) : std::nullopt;
    {
        std::lock_guard lock(context.terminal->mutex);
        mark_runtime_terminal_ended(*context.terminal, code, false);
    }
    emit_session_event_to_app(process_exit_event(context.session_id, context.display_name));
    // pty-exit is posted only if the window still has an output subscription.
    if (output_subscription(context.window_label))
        (void)post_to_window(context.window_label, pty_exit_message(context.session_id, code));
    // The session, and any connection it still holds, is released only after the events and
    // messages have gone out.
    removed.reset();
}

void PtyManager::run_exit_watcher(const std::string& session_id, std::uint64_t instance_id,
                                  std::shared_ptr<TerminalConnection> connection) {
    // Each pass checks try_wait under sessions_mutex_, so the exit is recorded only on a session
    // that is still this instance.
    for (;;) {
        std::shared_ptr<TerminalConnection> taken;
        bool exited = false;
        {
            std::lock_guard lock(sessions_mutex_);
            auto it = sessions_.find(session_id);
            // A missing session, a different instance, or a connection already taken all end the
            // watcher.
            if (it == sessions_.end() || it->second->instance_id != instance_id || !it->second->connection) return;
            PtySession& session = *it->second;
            auto status = session.connection->try_wait();
            // An error from try_wait ends the watcher without recording an exit.
            if (!status) return;
            if (*status) {
                exited = true;
                session.exit_code = (*status)->exit_code();
                // Closing the input queue makes take_next return nothing, which ends the writer
                // thread.
                if (session.input) session.input->queue()->close(std::string(kPtyInputClosed));
                // Moving the connection out of the session makes later checks here, and
                // end_of_output, see no connection.
                taken = std::move(session.connection);
            }
        }
        // The connection is let go here, outside the lock; the reader drains what is left and ends.
        if (exited) return;
        // The program's end wakes us at once; the interval bounds how late a session that left the
        // map is noticed.
        (void)connection->wait_for_exit(kExitWatchInterval);
    }
}

}  // namespace mivora
