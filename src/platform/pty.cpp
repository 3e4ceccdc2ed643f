/*
 * Opens a pseudo-terminal, starts a command on its slave end in a new session with a UTF-8 locale,
 * and wraps the master in a Pty. After exec, spawn must close its own copy of the slave, so that
 * the master sees the hang-up once the child's side is gone. read() and write() never block in
 * read(2) or write(2). The master is non-blocking, and both wait in wait_for, which polls the
 * master, a cancel eventfd that is never drained and the child's exit descriptor. Separate mutexes
 * serialize readers and writers.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mivora::platform {

namespace {

// Output still read once the child has ended, at most: a process left behind that keeps writing
// must not keep the reader busy for ever.
constexpr std::size_t kDrainLimit = 1 << 20;

bool is_utf8_locale_name(std::string_view name) {
    std::string lower;
    lower.reserve(name.size());
    // ASCII-only folding, enough for names such as "en_US.UTF-8" or "C.utf8", both of which match.
    for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

std::optional<std::string> non_empty_var(const std::vector<std::string>& env, std::string_view name) {
    auto value = env_lookup(env, name);
    // An empty value counts as unset, as with "LANG=", so it never selects a locale.
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
}

void remove_var(std::vector<std::string>& env, std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) {
        // Only an exact "NAME=" prefix matches: removing LANG leaves "LANGUAGE=..." alone, since
        // its fifth character is not '='. Every duplicate entry of the name goes.
        return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
    });
}

void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    remove_var(env, name);
    std::string entry(name);
    entry.push_back('=');
    entry.append(value);
    env.push_back(std::move(entry));
}

}  // namespace

void ensure_utf8_locale(std::vector<std::string>& env) {
    auto all = non_empty_var(env, "LC_ALL");
    auto ctype = non_empty_var(env, "LC_CTYPE");
    auto lang = non_empty_var(env, "LANG");
    const std::optional<std::string>& effective = all ? all : (ctype ? ctype : lang);
    if (effective && is_utf8_locale_name(*effective)) return;
    // Example: LC_ALL=C and no LANG gives LANG=C and LC_CTYPE=C.UTF-8 with LC_ALL gone; since lang
    // now holds the old LC_ALL value, the C.UTF-8 default for LANG is not applied.
    if (all) {
        // LC_ALL would override LC_CTYPE; let LANG carry its value for every other category.
        remove_var(env, "LC_ALL");
        set_var(env, "LANG", *all);
        lang = all;
    }
    if (!lang) set_var(env, "LANG", "C.UTF-8");
    set_var(env, "LC_CTYPE", "C.UTF-8");
}

Pty::Pty(UniqueFd master, UniqueFd cancel_event, std::shared_ptr<ChildProcess> child)
    : master_(std::move(master)), cancel_event_(std::move(cancel_event)), child_(std::move(child)) {}

Pty::~Pty() = default;

Result<std::shared_ptr<Pty>> Pty::spawn(const PtyCommand& command, PtySize size) {
    // O_NOCTTY keeps the master from becoming our controlling terminal, and close-on-exec keeps it
    // out of any exec'd program.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail(os_error_text(errno));
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(os_error_text(errno));

    // TIOCGPTPEER opens the slave straight from the master; when the ioctl fails, the slave is
    // opened by its name instead.
    UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        char name[128];
        if (::ptsname_r(master.get(), name, sizeof name) != 0) return fail(os_error_text(errno));
        slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave) return fail(os_error_text(errno));
    }

    termios attrs{};
    // Best effort: a failure to read or set the attributes leaves the terminal as the kernel made
    // it.
    if (::tcgetattr(slave.get(), &attrs) == 0) {
        attrs.c_iflag |= IUTF8;  // erase works on whole UTF-8 characters
        ::tcsetattr(slave.get(), TCSANOW, &attrs);
    }
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error_text(errno));

    // The counter is never read, so once cancel() has written to it the descriptor stays readable
    // and cancellation is permanent.
    UniqueFd cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel_event) return fail(os_error_text(errno));

    std::vector<std::string> env = command.env;
    ensure_utf8_locale(env);
    // The child's own PATH decides the lookup, not ours; with no PATH, only a program containing
    // '/' resolves.
    auto path_value = env_lookup(env, "PATH");
    auto program = resolve_program(command.program, path_value.value_or(std::string_view()));
    if (!program) return fail(program.error());

    ExecRequest request;
    request.program = *program;
    request.argv.reserve(command.args.size() + 1);
    // argv[0] is the program as the caller gave it, not the resolved path.
    request.argv.push_back(command.program);
    request.argv.insert(request.argv.end(), command.args.begin(), command.args.end());
    request.env = std::move(env);
    request.cwd = command.cwd;
    // The slave becomes all three standard streams and the controlling terminal of the child's
    // session.
    for (int& fd : request.stdio) fd = slave.get();
    request.controlling_terminal = slave.get();
    // The child ends with us anyway: closing the master hangs its session up.
    request.kill_on_parent_death = false;

    auto child = exec_child(request);
    if (!child) return fail(child.error());
    child->set_default_kill_options(KillOptions{SIGHUP, std::chrono::milliseconds(500)});
    // Only the child may hold the slave now, or the master would never report the hang-up.
    slave.reset();

    // By now the child is already running, so a failure here kills it before the error is
    // returned; the read and write loops rely on EAGAIN rather than blocking calls.
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        int err = errno;
        child->kill_tree();
        return fail(os_error_text(err));
    }
    auto shared_child = std::make_shared<ChildProcess>(std::move(*child));
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<Pty>(new Pty(std::move(master), std::move(cancel_event), std::move(shared_child)));
}

Result<Pty::Wake> Pty::wait_for(short events) {
    for (;;) {
        // When the child handle has no descriptor (-1), poll ignores that entry, and only the
        // master and the cancel event can wake the call.
        pollfd fds[3] = {
            {master_.get(), events, 0},
            {cancel_event_.get(), POLLIN, 0},
            {child_->exit_fd(), POLLIN, 0},
        };
        int r = ::poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // Hang-up and error bits count as ready, so a following read() meets the EIO or 0 that
        // ends the output.
        Wake wake{fds[0].revents != 0, fds[1].revents != 0, fds[2].revents != 0};
        if (wake.ready || wake.cancelled || wake.child_ended) return wake;
    }
}

Result<std::size_t> Pty::read(std::span<char> buffer) {
    std::lock_guard lock(read_mutex_);
    if (buffer.empty()) return std::size_t{0};
    for (;;) {
        // ended_ and cancellation are sticky: every later call returns 0 at once.
        if (ended_ || is_cancelled()) return std::size_t{0};
        if (!draining_) {
            auto wake = wait_for(POLLIN);
            if (!wake) return fail(wake.error());
            if (wake->cancelled) return std::size_t{0};
            // From here on the child's exit descriptor stays readable, so polling would return at
            // once every time; reads go straight to the non-blocking master until EAGAIN.
            if (wake->child_ended) draining_ = true;
        }
        ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
        if (n > 0) {
            if (draining_) {
                drained_bytes_ += static_cast<std::size_t>(n);
                // After kDrainLimit bytes have been read while draining, this chunk is still
                // returned, but the next call gives 0.
                if (drained_bytes_ >= kDrainLimit) ended_ = true;
            }
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Nothing buffered (a non-blocking read of a pty first flushes what is on its way).
            if (draining_) ended_ = true;
            continue;
        }
        // 0 or EIO: no process holds the slave any more.
        if (n == 0 || errno == EIO) {
            ended_ = true;
            continue;
        }
        return fail(os_error_text(errno));
    }
}

Unit Pty::write(std::string_view data) {
    std::lock_guard lock(write_mutex_);
    std::size_t offset = 0;
    while (offset < data.size()) {
        // Checked before every chunk, so a cancel between partial writes stops the rest.
        if (is_cancelled()) return fail(os_error_text(ECANCELED));
        ssize_t n = ::write(master_.get(), data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(os_error_text(errno));
        auto wake = wait_for(POLLOUT);
        if (!wake) return fail(wake.error());
        if (wake->cancelled) return fail(os_error_text(ECANCELED));
        // The child's end fails the write even when the master is also writable, since wait_for
        // reports every woken descriptor together.
        if (wake->child_ended) return fail(os_error_text(EIO));
    }
    return {};
}

std::size_t Pty::try_write(std::string_view data) {
    // try_to_lock turns a running write() into a return of 0 instead of a wait, which keeps the
    // two in order.
    std::unique_lock lock(write_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || is_cancelled()) return 0;
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t n = ::write(master_.get(), data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN or any other error ends the attempt with what was written so far; the error
        // itself is left for write() to report.
        break;
    }
    return offset;
}

Unit Pty::resize(PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    // Changing the size through the master makes the kernel send SIGWINCH to the terminal's
    // foreground process group.
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error_text(errno));
    return {};
}

Result<PtySize> Pty::size() const {
    winsize ws{};
    if (::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0) return fail(os_error_text(errno));
    return PtySize{ws.ws_row, ws.ws_col};
}

void Pty::cancel() {
    std::uint64_t one = 1;
    (void)!::write(cancel_event_.get(), &one, sizeof one);
}

bool Pty::is_cancelled() const {
    // A zero timeout makes this a non-blocking check of whether cancel() has written to the
    // eventfd.
    pollfd p{cancel_event_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace mivora::platform
