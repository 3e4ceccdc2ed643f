#pragma once
// Pseudo-terminals: a shell (or an agent's program) on a terminal of its own.
//
// The child leads a new session whose controlling terminal is the pty's slave; the window size is
// set before it starts, and it inherits no descriptor of ours. The parent keeps the master end.
// Reading and writing never need a descriptor to be closed to wake up: read() and write() poll the
// master together with a cancel event and the child's exit descriptor, so cancel() or the child's
// end wakes them, and the master is closed only when the last owner lets the Pty go.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace mivora::platform {

struct PtySize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    friend bool operator==(const PtySize&, const PtySize&) = default;
};

struct PtyCommand {
    // A path, or a bare name looked up on the PATH of `env` (absolute entries only).
    std::string program;
    std::vector<std::string> args;  // the arguments after argv[0]
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> env;  // the child's whole environment, "NAME=value"
};

// Terminals pass bytes through; the programs in them must write UTF-8. When the locale that `env`
// selects for character types (LC_ALL, else LC_CTYPE, else LANG) is not a UTF-8 one, LC_CTYPE
// becomes "C.UTF-8" (and LANG too when it is unset); a non-UTF-8 LC_ALL is moved to LANG so that
// it keeps deciding every other category. A UTF-8 locale is left alone.
void ensure_utf8_locale(std::vector<std::string>& env);

class Pty {
public:
    // Opens a pty of `size`, starts the command on it and gives the parent's end. Failure to start
    // the program (not found, not executable, working folder missing) is reported here with the
    // system's error text.
    static Result<std::shared_ptr<Pty>> spawn(const PtyCommand& command, PtySize size);

    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Blocks until output arrives and gives its length, or gives 0 for the end of the output: the
    // terminal hung up (every holder of the slave closed it), cancel() was called, or the child has
    // ended and what was already buffered has been read. A process that the child left behind and
    // that keeps the terminal open therefore does not keep the reader waiting. One reader at a time.
    Result<std::size_t> read(std::span<char> buffer);

    // Writes all of `data` in order, blocking while the terminal's input is full. Wakes and fails
    // when cancel() is called ("Operation canceled") or the child has ended ("Input/output error").
    // Concurrent writes do not interleave.
    Unit write(std::string_view data);
    // Writes the start of `data` that the terminal takes at once, never blocking, and gives its
    // length: 0 when the input is full, a write() is under way, or the terminal is cancelled or
    // failing (write() then tells why). In order with write().
    std::size_t try_write(std::string_view data);

    Unit resize(PtySize size);
    Result<PtySize> size() const;

    // Wakes every blocked read() and write(); from now on read() gives 0 and write() fails.
    void cancel();
    bool is_cancelled() const;

    // The child. By default kill_tree() on it hangs the terminal's session up (SIGHUP), then
    // SIGKILLs what is left after half a second.
    const std::shared_ptr<ChildProcess>& child() const { return child_; }
    pid_t pid() const { return child_->pid(); }

private:
    Pty(UniqueFd master, UniqueFd cancel_event, std::shared_ptr<ChildProcess> child);

    // Waits for `events` on the master, for cancel() or for the child's end.
    struct Wake {
        bool ready = false;
        bool cancelled = false;
        bool child_ended = false;
    };
    Result<Wake> wait_for(short events);

    UniqueFd master_;
    UniqueFd cancel_event_;
    std::shared_ptr<ChildProcess> child_;

    std::mutex read_mutex_;
    bool draining_ = false;  // the child has ended: read only what is already buffered
    bool ended_ = false;
    std::size_t drained_bytes_ = 0;

    std::mutex write_mutex_;
};

}  // namespace mivora::platform
