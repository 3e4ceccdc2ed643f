#include "app/startup.hpp"
#include "features/search_index/index_state.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "app/app_config.hpp"
#include "app/brand_migration.hpp"
#include "app/setup.hpp"
#include "agents/hook_install/agent_hook_install.hpp"
#include "features/claude_usage/claude_usage_watcher.hpp"
#include "features/application_update/updater_plugin.hpp"
#include "features/background/workspace_close.hpp"
#include "features/background/workspace_exit.hpp"
#include "host/recording_notifier.hpp"
#include "host/main_thread_tray.hpp"
#include "features/voice_overlay/voice_overlay.hpp"
#include "core/app_manifest.hpp"
#include "core/project_paths.hpp"
#include "core/task_runtime.hpp"
#include "features/project_windows/second_instance.hpp"
#include "features/runtime_link/runtime_skill.hpp"
#include "features/settings/settings_queue.hpp"
#include "terminal/terminal_sessions.hpp"
#include "features/project_windows/window_registry.hpp"
#include "core/paths.hpp"
#include "agents/rate_limits/claude_rate_limit_store.hpp"
#include "agents/hook_ingest/hook_status_runtime.hpp"
#include "app/command_tables.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/dbus_worker.hpp"
#include "platform/notifications_dbus.hpp"
#include "platform/status_notifier_tray.hpp"
#include "host/desktop_front_end.hpp"
#include "host/single_instance_plugin.hpp"
#include "platform/notifier.hpp"
#include "platform/tray.hpp"
#include "terminal/pty_manager.hpp"
#include "features/recovery/runner_output_snapshots.hpp"
#include "features/voice/live_asr.hpp"
#include "features/voice/voice_shortcut.hpp"
#include "platform/desktop_input.hpp"
#include "features/remote/remote_rpc.hpp"

namespace mivora {

// ---- hook listener -------------------------------------------------------------------------------

Result<HookListener> HookListener::bind_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("无法分配本地 Hook 接收端口: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::string("无法分配本地 Hook 接收端口: ") + std::strerror(err));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::string("无法读取本地 Hook 接收端口: ") + std::strerror(err));
    }
    HookListener listener;
    listener.fd_ = fd;
    listener.port_ = ntohs(bound.sin_port);
    return listener;
}

HookListener::HookListener(HookListener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

HookListener& HookListener::operator=(HookListener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

HookListener::~HookListener() {
    if (fd_ >= 0) ::close(fd_);
}

int HookListener::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

std::string current_working_folder() {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

// Builds the built-in configuration on a thread of its own with an 8 MiB stack.
Result<Result<host::AppConfig>> build_config_on_large_stack(const LaunchOptions& options) {
    struct Job {
        const LaunchOptions* options;
        Result<host::AppConfig> result = fail("not built");
    } job{&options};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (int rc = pthread_attr_setstacksize(&attributes, 8u * 1024 * 1024); rc != 0) {
        pthread_attr_destroy(&attributes);
        return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    }
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->result = build_app_config(j->options->headless);
            } catch (const std::exception& ex) {
                j->result = fail(ex.what());
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

int fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    return kFatalStartupExitCode;
}

}  // namespace

void handle_run_event(host::App& app, const host::RunEvent& event) {
    if (event.kind != host::RunEventKind::Exit) return;
    // Settings changes asked for before the exit are stored before the process ends.
    (void)stored_settings_queue().wait_idle(kExitSettingsWait);
    // The exit event empties the runner-output snapshot store.
    if (auto snapshots = app.try_state<RunnerOutputSnapshots>()) snapshots->shutdown();
    // Every remote connection ends its ssh; the sessions on the hosts live on in their services.
    remote_ssh_manager().shutdown_all();
}

int run(const std::vector<std::string>& args) {
    // Descriptors for every terminal, file and connection: as many as the system lets this user have.
    (void)raise_descriptor_limit();
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    const LaunchOptions options = parse_launch_options(rest);
    // Options that only answer come before anything is started or handed to a running copy.
    if (options.unknown_option) {
        std::fprintf(stderr, "%s: unknown option %s\n%s", std::string(kApplicationManifest.package.program_name).c_str(),
                     options.unknown_option->c_str(), launch_usage_line().c_str());
        return kUsageExitCode;
    }
    if (options.help) {
        std::fputs(launch_usage_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(launch_version_text().c_str(), stdout);
        return 0;
    }

    // 1. The built-in configuration.
    auto built = build_config_on_large_stack(options);
    if (!built) return fatal(built.error());
    if (!*built) return fatal("failed to build the built-in application configuration: " + built->error());
    host::AppConfig config = std::move(**built);

    // 2. Data left by the former product.
    if (auto migrated = migrate_legacy_app_data(config.identifier); !migrated)
        return fatal("无法迁移旧版应用数据；原始数据未被修改: " + migrated.error());

    // 3. The project argument.
    std::optional<std::string> launch_project;
    auto project = parse_project_argument(options.project_args, current_working_folder());
    if (!project)
        std::fprintf(stderr, "Ignoring invalid startup project argument: %s\n", project.error().c_str());
    else
        launch_project = *project;

    // 4. The hook endpoint's listener, 5. its token.
    auto listener = HookListener::bind_loopback();
    if (!listener) return fatal("无法初始化 hook ingest 服务: " + listener.error());
    auto hook_config = std::make_shared<HookIngestConfig>(HookIngestConfig{listener->port(), make_hook_token()});

    // 6. Shared objects that are handed on or pre-filled.
    auto window_registry = std::make_shared<WindowRegistry>();
    window_registry->register_main_launcher_context();
    auto voice_overlay_state = std::make_shared<VoiceOverlayState>();

    SetupInputs inputs;
    inputs.launch_project = launch_project;
    inputs.launch_project_named = !options.project_args.empty();
    inputs.hook_config = hook_config;
    inputs.listener = std::make_shared<HookListener>(std::move(*listener));

    // 7. Plug-ins, in order, and 8. shared state, in order.
    host::AppBuilder builder;
    builder.plugin(host::make_foreground_activation_plugin());
    // The single-instance guard: a later copy hands over its arguments, working folder and
    // activation token, and the project it names is opened here.
    auto second_instances = std::make_shared<SecondInstanceHandling>();
    builder.plugin(host::make_single_instance_plugin(
        config.identifier,
        SecondInstanceMessage{args, current_working_folder(), host::activation_token_from_environment().value_or("")},
        [second_instances](host::App& app, SecondInstanceMessage message) {
            second_instances->handle(app, std::move(message));
        }));
    // The updater: downloads and installs of a checked update, and the release of its handles.
    builder.plugin(make_updater_plugin());
    builder.plugin(make_update_resources_plugin());
    // The terminal manager is the first shared object: it holds the hook endpoint's port and token
    // for the terminals' environment and draws this run's terminal id prefix. The window code and
    // the status runtime reach it through their own interfaces.
    auto pty_manager = std::make_shared<PtyManager>(hook_config);
    // An agent's terminal first wires the agent to the hook endpoint; that edits files, so it runs
    // on the blocking pool.
    // It also gives the agent the managed runtime skill; a failure never holds up the terminal.
    pty_manager->set_spawn_services(PtySpawnServices{
        .install_agent_status_hook =
            [](const std::string& agent_id) {
                return TaskRuntime::shared().run_blocking<AgentHookStatus>(
                    "install_agent_status_hook", [agent_id] { return install_agent_status_hook(agent_id); });
            },
        .ensure_runtime_skill_for_agent =
            [](const std::optional<std::string>& agent_id) { (void)ensure_runtime_skill_for_agent(agent_id); },
        .start_claude_usage_watcher = start_claude_usage_watcher,
    });
    builder.manage(pty_manager);
    builder.manage<TerminalSessions>(pty_manager);
    builder.manage<LiveTerminalSessions>(pty_manager);
    // Notifications and the tray: the session bus's services on a desktop; headless, notifications
    // are recorded and announced, and the set-up step installs the virtual tray. What needs the
    // application itself is registered once it exists (step 9).
    bool desktop_services = false;
    std::shared_ptr<TrayHost> desktop_tray;
    if (!config.headless) {
        if (auto bus = platform::DBusWorker::connect()) {
            if (auto notifier = platform::make_dbus_notifier(*bus)) {
                builder.manage<Notifier>(*notifier);
                desktop_services = true;
            }
            auto icon = default_window_icon();
            platform::TrayIconImage image{32, 32, std::vector<std::uint8_t>(icon.begin(), icon.end())};
            if (auto tray = platform::StatusNotifierTrayHost::connect(*bus, image)) desktop_tray = *tray;
        }
    }

    builder.manage(hook_config);
    builder.manage(std::make_shared<HookStatusRuntime>());
    builder.manage(std::make_shared<ClaudeRateLimitStore>());
    builder.manage(window_registry);
    builder.manage(voice_overlay_state);
    builder.manage(std::make_shared<WorkspaceExitState>());
    builder.manage(std::make_shared<RunnerOutputSnapshots>());
    builder.manage(std::make_shared<voice::LiveAsrSessions>());
    builder.manage(std::make_shared<SearchIndexState>());
    // The global voice shortcut and typing into the foreground window: X11 on a desktop; a run
    // without one answers that they are not available.
    builder.manage(std::make_shared<VoiceShortcutState>());
    builder.manage<VoiceShortcutControl>(std::make_shared<VoiceShortcutCloser>());
    if (config.headless) {
        builder.manage<platform::GlobalShortcuts>(std::make_shared<platform::UnavailableGlobalShortcuts>());
        // A headless run that was given an X display (its pages in a browser there) types into
        // that display's window in front; the shortcut stays the pages' own.
        const char* display = std::getenv("DISPLAY");
        if (display != nullptr && *display != '\0')
            builder.manage<platform::DesktopInput>(std::make_shared<platform::X11DesktopInput>());
        else
            builder.manage<platform::DesktopInput>(std::make_shared<platform::UnavailableDesktopInput>());
    } else {
        builder.manage<platform::GlobalShortcuts>(platform::make_system_global_shortcuts());
        builder.manage<platform::DesktopInput>(std::make_shared<platform::X11DesktopInput>());
    }

    // With a display, the windows are drawn by the desktop front end, loaded only now; when it
    // cannot open the display the application goes on headless. Without its module there is no
    // desktop to fall back from: the start ends and says so.
    if (!config.headless) {
        auto module = host::load_desktop_module();
        if (!module)
            return fatal(fmt::format("Desktop front end missing: {} (start with --headless to run without windows)",
                                     module.error()));
        host::GtkFrontEndOptions desktop;
        auto data = app_data_dir();
        auto cache = app_cache_dir();
        if (data && cache) {
            desktop.web_data_dir = *data / "webview";
            desktop.web_cache_dir = *cache / "webview";
        }
        const auto icon = default_window_icon();
        desktop.icon_size = kWindowIconSize;
        desktop.icon_rgba.assign(icon.begin(), icon.end());
        if (auto front_end = host::make_desktop_front_end(*module, std::move(desktop))) {
            builder.front_end(std::move(*front_end));
        } else {
            std::fprintf(stderr, "Desktop front end unavailable, running headless: %s\n", front_end.error().c_str());
            config.headless = true;
        }
    }

    // 9. Handlers and the set-up step.
    builder.on_window_event(handle_window_event);
    builder.invoke_handler(dispatch_ipc_command);
    builder.setup([inputs, desktop_services, desktop_tray](host::App& app) {
        // The desktop tray calls its icons' handlers on the bus thread: they run on the main thread.
        if (desktop_tray) app.state().manage<TrayHost>(std::make_shared<host::MainThreadTrayHost>(app, desktop_tray));
        if (!desktop_services) app.state().manage<Notifier>(std::make_shared<host::RecordingNotifier>(app));
        return setup_application(app, inputs);
    });

    // 10. Build.
    auto app = builder.build(std::move(config));
    if (!app) return fatal(app.error());

    // 11. The event loop. Then, before the application goes away, the later copies' messages stop
    // and those being handled finish, and every session ends, so that no other thread reaches a
    // destroyed application.
    const int code = (*app)->run(handle_run_event);
    const bool second_instances_done = second_instances->close(kSecondInstanceDrainWait);
    pty_manager->shutdown();
    remote_ssh_manager().shutdown_all();
    if (!second_instances_done) {
        // Still in use on another thread: the process ends without tearing the application down.
        std::fprintf(stderr, "A second launch was still being handled at exit\n");
        (void)app->release();
    }
    return code;
}

}  // namespace mivora
