/*
 * Adapts a spawned pty to the TerminalConnection interface. Byte traffic, sizing and cancel go to
 * the pty, while process questions go to the child handle taken from the pty once, at
 * construction.
 */
#include "terminal/local_pty_connection.hpp"

namespace mivora {

// The child pointer is read here, so `pty` must be non-null.
LocalPtyConnection::LocalPtyConnection(std::shared_ptr<platform::Pty> pty) : pty_(std::move(pty)), child_(pty_->child()) {}

Result<std::size_t> LocalPtyConnection::read(std::span<char> buffer) { return pty_->read(buffer); }

Unit LocalPtyConnection::write(std::string_view data) { return pty_->write(data); }

std::size_t LocalPtyConnection::try_write(std::string_view data) { return pty_->try_write(data); }

Unit LocalPtyConnection::resize(platform::PtySize size) { return pty_->resize(size); }

Result<platform::PtySize> LocalPtyConnection::size() const { return pty_->size(); }

void LocalPtyConnection::cancel() { pty_->cancel(); }

Result<std::optional<platform::ExitStatus>> LocalPtyConnection::try_wait() { return child_->try_wait(); }

std::optional<platform::ExitStatus> LocalPtyConnection::wait_for_exit(std::chrono::milliseconds timeout) {
    return child_->wait_for(timeout);
}

// The pty's child hangs its terminal's session up first (SIGHUP), then SIGKILLs what is left.
void LocalPtyConnection::kill_tree() { child_->kill_tree(); }

std::uint32_t LocalPtyConnection::pid() const {
    const pid_t pid = child_->pid();
    // Pids of zero or below come back as 0, so 0 means there is no usable process id.
    return pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
}

Result<std::shared_ptr<TerminalConnection>> open_local_pty_connection(const platform::PtyCommand& command,
                                                                      platform::PtySize size) {
    // A spawn failure is passed on with the pty's error text instead of a connection.
    auto pty = platform::Pty::spawn(command, size);
    if (!pty) return fail(pty.error());
    return std::make_shared<LocalPtyConnection>(std::move(*pty));
}

}  // namespace mivora
