#pragma once
// Start-up of the desktop application.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/launch_arguments.hpp"
#include "core/result.hpp"
#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "host/app.hpp"

namespace mivora {

class WindowRegistry;

inline constexpr int kFatalStartupExitCode = 101;
// An unknown option: the complaint and a usage line go to the error stream.
inline constexpr int kUsageExitCode = 2;

// A TCP listener bound to 127.0.0.1 for the hook endpoint; bound before any window exists and
// served later by the hook server. Closed on destruction unless released.
class HookListener {
public:
    static Result<HookListener> bind_loopback();
    HookListener() = default;
    HookListener(HookListener&& other) noexcept;
    HookListener& operator=(HookListener&& other) noexcept;
    ~HookListener();
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    int release();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// What start-up hands to the set-up step.
struct SetupInputs {
    std::optional<std::string> launch_project;
    std::shared_ptr<HookIngestConfig> hook_config;
    std::shared_ptr<HookListener> listener;
    // Set when the launch project was named on the command line (valid or not).
    bool launch_project_named = false;
};

// The desktop application: returns the process exit code.
int run(const std::vector<std::string>& args);

// How long the exit event waits for settings changes still queued (they are single statements).
inline constexpr std::chrono::milliseconds kExitSettingsWait{5000};

// How long the exit waits for a later copy's message still being handled (it opens a window at
// most).
inline constexpr std::chrono::milliseconds kSecondInstanceDrainWait{5000};

// The run-event handler: on exit, lets queued settings changes finish, then empties the
// runner-output snapshot store.
void handle_run_event(host::App& app, const host::RunEvent& event);

}  // namespace mivora
