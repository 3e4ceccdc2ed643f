#pragma once
// What desktop tests start for themselves: an X server (Xvfb) shared by the test process, a private
// D-Bus message bus per test, and fake services on that bus built from an interface description.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus_worker.hpp"
#include "platform/program_lookup.hpp"
#include "support/temp_dir.hpp"

namespace mivora::testing {

// Polls `done` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A daemon that reports readiness by writing one line to descriptor 3 (Xvfb's -displayfd,
// dbus-daemon's --print-address); ended with SIGTERM when released.
class ReportingDaemon {
public:
    static std::unique_ptr<ReportingDaemon> start(const std::string& program, std::vector<std::string> args,
                                                  std::string* error) {
        auto path = platform::find_program(program);
        if (!path) {
            *error = program + " is not installed";
            return nullptr;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *error = "pipe failed";
            return nullptr;
        }
        std::vector<std::string> words{path->string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec. The daemon ends with the test process, even
            // when that is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (fds[1] == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(fds[1], 3);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            *error = "cannot start " + program;
            return nullptr;
        }
        std::unique_ptr<ReportingDaemon> daemon(new ReportingDaemon(pid));
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) {
            *error = program + " did not report readiness";
            return nullptr;
        }
        daemon->report_ = line.substr(0, line.find('\n'));
        return daemon;
    }

    ~ReportingDaemon() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }

    const std::string& report() const { return report_; }

private:
    explicit ReportingDaemon(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::string report_;
};

// One X server for the whole test process: GTK opens its display once and keeps it, so the server
// must outlive every test that draws. Null (with the reason) when Xvfb cannot be started.
struct SharedXServer {
    std::unique_ptr<ReportingDaemon> daemon;
    std::string display;  // ":N"
    std::string error;
};

inline SharedXServer& shared_x_server() {
    static SharedXServer* server = [] {
        auto* s = new SharedXServer();
        s->daemon = ReportingDaemon::start(
            "Xvfb", {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x900x24", "-noreset"}, &s->error);
        if (s->daemon) s->display = ":" + s->daemon->report();
        // Ended at exit, after everything that draws.
        std::atexit([] { shared_x_server().daemon.reset(); });
        return s;
    }();
    return *server;
}

#define MIVORA_REQUIRE_X_SERVER()                                                                       \
    do {                                                                                                \
        if (::mivora::testing::shared_x_server().display.empty())                                       \
            GTEST_SKIP() << "no X server for desktop tests: " << ::mivora::testing::shared_x_server().error; \
    } while (0)

// A message bus of its own for one test: nothing is activated on it, everybody may own any name.
class PrivateBus {
public:
    PrivateBus() {
        const auto config = dir_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir_.path().string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon_ = ReportingDaemon::start(
            "dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"}, &error_);
        if (daemon_) address_ = daemon_->report();
    }

    bool ok() const { return daemon_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    std::shared_ptr<platform::DBusWorker> connect() {
        auto worker = platform::DBusWorker::connect(address_);
        EXPECT_TRUE(worker.has_value()) << (worker ? "" : worker.error());
        return worker ? *worker : nullptr;
    }

private:
    TempDir dir_;
    std::string error_;
    std::string address_;
    std::unique_ptr<ReportingDaemon> daemon_;
};

// A service on a bus: owns `name` and exports one interface at `path`, answering its method calls
// with `handler` (on the service's bus thread). The handler returns the reply (null for none) or
// sets `error`.
class FakeBusService {
public:
    using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters, std::string* error)>;
    using PropertyHandler = std::function<GVariant*(const std::string& property)>;

    FakeBusService(std::shared_ptr<platform::DBusWorker> worker, std::string name, std::string path, const char* xml,
                   Handler handler, PropertyHandler properties = {})
        : worker_(std::move(worker)), name_(std::move(name)), path_(std::move(path)), handler_(std::move(handler)),
          properties_(std::move(properties)) {
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        EXPECT_NE(node_, nullptr) << "bad interface description";
        worker_->run([this] {
            static const GDBusInterfaceVTable vtable = {&FakeBusService::on_call, &FakeBusService::on_property, nullptr, {}};
            registration_ = g_dbus_connection_register_object(worker_->connection(), path_.c_str(), node_->interfaces[0],
                                                              &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                worker_->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                3000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        });
    }

    ~FakeBusService() {
        worker_->run([this] {
            if (registration_) g_dbus_connection_unregister_object(worker_->connection(), registration_);
        });
        if (node_) g_dbus_node_info_unref(node_);
    }

    // Emits a signal of the exported interface from the service's object.
    void emit(const char* signal, GVariant* parameters) {
        worker_->run([&] {
            g_dbus_connection_emit_signal(worker_->connection(), nullptr, path_.c_str(), node_->interfaces[0]->name,
                                          signal, parameters, nullptr);
            g_dbus_connection_flush_sync(worker_->connection(), nullptr, nullptr);
        });
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        std::string error;
        GVariant* reply = self->handler_(method, parameters, &error);
        if (!error.empty())
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", error.c_str());
        else
            g_dbus_method_invocation_return_value(invocation, reply);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        GVariant* value = self->properties_ ? self->properties_(property) : nullptr;
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return value;
    }

    std::shared_ptr<platform::DBusWorker> worker_;
    std::string name_;
    std::string path_;
    Handler handler_;
    PropertyHandler properties_;
    GDBusNodeInfo* node_ = nullptr;
    unsigned registration_ = 0;
};

// A GVariant's text form, for comparisons in tests.
inline std::string variant_text(GVariant* value) {
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

}  // namespace mivora::testing
