#include "platform/dbus_worker.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace mivora::platform {

std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

struct DBusWorker::Thread {
    std::thread thread;
    std::thread::id id;
};

namespace {

struct Posted {
    std::function<void()> task;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    posted->task();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

Result<std::shared_ptr<DBusWorker>> DBusWorker::connect(std::optional<std::string> address) {
    if (!address) address = session_bus_address();
    if (!address) return fail("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");

    std::shared_ptr<DBusWorker> worker(new DBusWorker());
    worker->context_ = g_main_context_new();
    worker->loop_ = g_main_loop_new(worker->context_, FALSE);
    worker->thread_ = std::make_unique<Thread>();

    std::promise<Result<GDBusConnection*>> connected;
    auto ready = connected.get_future();
    DBusWorker* self = worker.get();
    worker->thread_->thread = std::thread([self, address = *address, &connected] {
        g_main_context_push_thread_default(self->context_);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            std::string cause = error ? error->message : "unknown error";
            g_clear_error(&error);
            connected.set_value(fail("cannot connect to the session bus: " + cause));
        } else {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            connected.set_value(connection);
        }
        g_main_loop_run(self->loop_);
        g_main_context_pop_thread_default(self->context_);
    });
    worker->thread_->id = worker->thread_->thread.get_id();
    auto result = ready.get();
    if (!result) return fail(result.error());
    worker->connection_ = *result;
    return worker;
}

DBusWorker::~DBusWorker() {
    if (thread_ && thread_->thread.joinable()) {
        if (connection_) {
            GDBusConnection* connection = connection_;
            run([connection] {
                g_dbus_connection_flush_sync(connection, nullptr, nullptr);
                g_dbus_connection_close_sync(connection, nullptr, nullptr);
            });
        }
        g_main_loop_quit(loop_);
        if (on_worker_thread())
            thread_->thread.detach();
        else
            thread_->thread.join();
    }
    if (connection_) g_object_unref(connection_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
}

std::string DBusWorker::unique_name() const {
    const char* name = connection_ ? g_dbus_connection_get_unique_name(connection_) : nullptr;
    return name ? name : "";
}

bool DBusWorker::on_worker_thread() const { return thread_ && std::this_thread::get_id() == thread_->id; }

void DBusWorker::post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{std::move(task)}, free_posted);
    g_source_attach(source, context_);
    g_source_unref(source);
}

void DBusWorker::run(const std::function<void()>& task) {
    if (on_worker_thread()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        task();
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
}

}  // namespace mivora::platform
