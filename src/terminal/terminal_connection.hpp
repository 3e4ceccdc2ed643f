#pragma once
// What a terminal session needs of whatever carries its bytes: a local pseudo-terminal today, a
// remote shell later. The session's threads use one connection together:
//   - the reader calls read() until it gives 0 or fails (one reader at a time);
//   - the writer "pty-input" and the session start call write() (writes never interleave);
//   - the manager calls resize() and size() under its session lock, so they must not block long;
//   - the exit watcher calls wait_for_exit() and try_wait(); the session end calls wait_for_exit();
//   - closing a session calls cancel(), then, when no exit was seen, kill_tree() on a thread of its
//     own.
// Every member may be called from any thread, also after the program has ended or cancel() was
// called. The connection lives as long as its last holder; when that one lets go while the program
// still runs, the program is ended as by kill_tree().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace mivora {

class TerminalConnection {
public:
    virtual ~TerminalConnection() = default;

    // Blocks until output arrives and gives its length (at most the buffer's), or gives 0 for the end
    // of the output: the terminal hung up, cancel() was called, or the program has ended and what was
    // already on its way has been read. Something the program left running that keeps the terminal
    // open does not hold the reader once the program itself has ended. A failure ends the reading
    // like 0 does.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;

    // Writes all of `data` in order, blocking while the far end takes no more. Wakes and fails once
    // cancel() is called ("Operation canceled") or the program has ended ("Input/output error").
    virtual Unit write(std::string_view data) = 0;

    // Without blocking: writes the start of `data` that the far end takes at once, in order with
    // write(), and gives its length. 0 when nothing can go now; write() then does the rest.
    virtual std::size_t try_write(std::string_view) { return 0; }

    // The terminal's window size, as the program sees it.
    virtual Unit resize(platform::PtySize size) = 0;
    virtual Result<platform::PtySize> size() const = 0;

    // Wakes every blocked read() and write(); from now on read() gives 0 and write() fails. The
    // program is not ended by it.
    virtual void cancel() = 0;

    // Without blocking: how the program ended, none while it runs. A failure means its end can never
    // be learned (the exit watcher then gives up).
    virtual Result<std::optional<platform::ExitStatus>> try_wait() = 0;
    // Blocks at most `timeout`: how the program ended, none when it still runs then (or its end
    // cannot be learned). Once the end is known, every later call gives it at once.
    virtual std::optional<platform::ExitStatus> wait_for_exit(std::chrono::milliseconds timeout) = 0;

    // Ends the program and everything it started: for a local terminal a hang-up of its session, then
    // SIGKILL after half a second for whatever is left. It may block that long, so callers that
    // must not wait run it on a thread of their own; the program's end is then learned through
    // try_wait() and wait_for_exit(). After the program has ended only what it left behind is ended.
    virtual void kill_tree() = 0;

    // The program's process id on this machine, 0 when it has none here.
    virtual std::uint32_t pid() const = 0;
};

}  // namespace mivora
