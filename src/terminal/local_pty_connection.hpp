#pragma once
// A terminal session on a pseudo-terminal of this machine: the connection's bytes are the pty's
// master end and its program is the pty's child (see platform/pty.hpp for how reads, writes and
// cancel() wake each other and how the child's end ends the reading).
#include <memory>

#include "platform/pty.hpp"
#include "terminal/terminal_connection.hpp"

namespace mivora {

class LocalPtyConnection final : public TerminalConnection {
public:
    explicit LocalPtyConnection(std::shared_ptr<platform::Pty> pty);

    Result<std::size_t> read(std::span<char> buffer) override;
    Unit write(std::string_view data) override;
    std::size_t try_write(std::string_view data) override;
    Unit resize(platform::PtySize size) override;
    Result<platform::PtySize> size() const override;
    void cancel() override;
    Result<std::optional<platform::ExitStatus>> try_wait() override;
    std::optional<platform::ExitStatus> wait_for_exit(std::chrono::milliseconds timeout) override;
    void kill_tree() override;
    std::uint32_t pid() const override;

private:
    const std::shared_ptr<platform::Pty> pty_;
    const std::shared_ptr<platform::ChildProcess> child_;
};

// Opens a pty of `size` and starts the command on it; a program that cannot start is reported here
// with the system's text. The manager's default way of opening a session's terminal.
Result<std::shared_ptr<TerminalConnection>> open_local_pty_connection(const platform::PtyCommand& command,
                                                                      platform::PtySize size);

}  // namespace mivora
