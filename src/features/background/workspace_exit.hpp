#pragma once
// Quitting from the tray: every workspace window is asked to save ("mivora:workspace-exit-prepare"
// with a nonce) and answers through acknowledge_workspace_exit; the application ends only when all
// of them answered ready. One request runs at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "host/app.hpp"

namespace mivora {

inline constexpr std::chrono::seconds kWorkspaceExitTimeout{30};
inline constexpr std::chrono::milliseconds kWorkspaceExitPollInterval{50};

// The handshake's time source; tests give one that never really sleeps.
class ExitClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~ExitClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<ExitClock> steady_exit_clock();

enum class WindowExitAnswer { Pending, Ready, NotReady };

struct ExitRequest {
    std::string nonce;
    std::map<std::string, WindowExitAnswer> answers;  // by window label
};

class WorkspaceExitState {
public:
    explicit WorkspaceExitState(std::shared_ptr<ExitClock> clock = steady_exit_clock());

    ExitClock& clock() { return *clock_; }

    // Starts a request with every label pending; its nonce, or "workspace-exit-in-progress".
    Result<std::string> begin(const std::vector<std::string>& labels);

    // Records one window's answer: "workspace-exit-stale-request", "workspace-exit-unknown-window"
    // or "workspace-exit-duplicate-response" when it cannot.
    Unit answer(const std::string& nonce, const std::string& label, bool ready);

    enum class Decision { Wait, Success, Stale, WindowsChanged, UnsavedDocuments };
    // What the request `nonce` says now that the host has the workspace windows `current`.
    Decision decide(const std::string& nonce, const std::vector<std::string>& current) const;

    // Ends the request when it is still `nonce`'s; the labels whose answer was not ready.
    std::vector<std::string> finish(const std::string& nonce);

    // The running request's nonce, if one runs.
    std::optional<std::string> running_nonce() const;

private:
    std::shared_ptr<ExitClock> clock_;
    mutable std::mutex mutex_;
    std::optional<ExitRequest> request_;
    std::atomic<std::uint64_t> next_nonce_{0};
};

// The handshake. Success ends the application (shutdown_application) and answers nothing; any
// other outcome leaves every window open, emits "mivora:workspace-exit-cancelled" and answers its
// code: "workspace-exit-in-progress", "workspace-exit-stale-request",
// "workspace-exit-windows-changed", "workspace-exit-unsaved-documents",
// "workspace-exit-save-timeout".
Unit exit_background_application(WorkspaceExitState& state, host::App& app);

// One window's answer to "mivora:workspace-exit-prepare".
Unit acknowledge_workspace_exit(std::shared_ptr<host::Window> window, WorkspaceExitState& state, std::string nonce,
                                bool ready);

}  // namespace mivora
