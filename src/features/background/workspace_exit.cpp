/*
 * Runs the quit handshake. WorkspaceExitState holds at most one ExitRequest, with a numeric nonce
 * and one answer per workspace window label, all behind a mutex so answers can arrive while the
 * requesting thread polls. exit_background_application begins a request and sends the prepare
 * event to each window. It then calls decide every poll interval until there is an outcome or the
 * deadline passes. finish always clears the request, and acknowledge_workspace_exit feeds window
 * answers into answer.
 */
#include "features/background/workspace_exit.hpp"

#include <algorithm>
#include <thread>

#include "features/background/workspace_close.hpp"
#include "core/project_paths.hpp"

namespace mivora {

namespace {

class SteadyExitClock final : public ExitClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::vector<std::string> workspace_labels(host::App& app) {
    std::vector<std::string> labels;
    for (auto& w : app.windows())
        if (is_workspace_window_label(w->label())) labels.push_back(w->label());
    return labels;
}

// Wait lands in the default branch, which is how a timed-out poll (recorded as Wait) maps to the
// save-timeout code.
const char* outcome_code(WorkspaceExitState::Decision decision) {
    switch (decision) {
        case WorkspaceExitState::Decision::Stale: return "workspace-exit-stale-request";
        case WorkspaceExitState::Decision::WindowsChanged: return "workspace-exit-windows-changed";
        case WorkspaceExitState::Decision::UnsavedDocuments: return "workspace-exit-unsaved-documents";
        default: return "workspace-exit-save-timeout";
    }
}

}  // namespace

std::shared_ptr<ExitClock> steady_exit_clock() { return std::make_shared<SteadyExitClock>(); }

WorkspaceExitState::WorkspaceExitState(std::shared_ptr<ExitClock> clock) : clock_(std::move(clock)) {}

Result<std::string> WorkspaceExitState::begin(const std::vector<std::string>& labels) {
    std::lock_guard lock(mutex_);
    // A second begin fails rather than replacing the open request's answers.
    if (request_) return fail("workspace-exit-in-progress");
    ExitRequest request;
    // fetch_add gives 0, 1, 2, …, so late answers to an earlier request are told apart as stale.
    request.nonce = std::to_string(next_nonce_.fetch_add(1));
    // Duplicate labels merge into one entry. With no labels, decide reports Success unless windows
    // have appeared since.
    for (const auto& label : labels) request.answers.emplace(label, WindowExitAnswer::Pending);
    request_ = std::move(request);
    return request_->nonce;
}

Unit WorkspaceExitState::answer(const std::string& nonce, const std::string& label, bool ready) {
    std::lock_guard lock(mutex_);
    if (!request_ || request_->nonce != nonce) return fail("workspace-exit-stale-request");
    auto it = request_->answers.find(label);
    if (it == request_->answers.end()) return fail("workspace-exit-unknown-window");
    // Each window answers once; a repeat is refused even when it carries the same value.
    if (it->second != WindowExitAnswer::Pending) return fail("workspace-exit-duplicate-response");
    it->second = ready ? WindowExitAnswer::Ready : WindowExitAnswer::NotReady;
    return {};
}

WorkspaceExitState::Decision WorkspaceExitState::decide(const std::string& nonce,
                                                        const std::vector<std::string>& current) const {
    std::lock_guard lock(mutex_);
    if (!request_ || request_->nonce != nonce) return Decision::Stale;
    // A window opened after begin has no entry, so it ends the request. A window that closed
    // without answering keeps its entry Pending until the timeout.
    for (const auto& label : current)
        if (!request_->answers.contains(label)) return Decision::WindowsChanged;
    bool pending = false;
    // NotReady wins over Pending: answers {a: Ready, b: Pending, c: NotReady} give
    // UnsavedDocuments at once.
    for (const auto& [label, answer] : request_->answers) {
        if (answer == WindowExitAnswer::NotReady) return Decision::UnsavedDocuments;
        if (answer == WindowExitAnswer::Pending) pending = true;
    }
    return pending ? Decision::Wait : Decision::Success;
}

std::vector<std::string> WorkspaceExitState::finish(const std::string& nonce) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> unready;
    // A nonce that is no longer current gives no labels and leaves the running request alone.
    if (!request_ || request_->nonce != nonce) return unready;
    for (const auto& [label, answer] : request_->answers)
        if (answer != WindowExitAnswer::Ready) unready.push_back(label);
    request_.reset();
    return unready;
}

std::optional<std::string> WorkspaceExitState::running_nonce() const {
    std::lock_guard lock(mutex_);
    if (!request_) return std::nullopt;
    return request_->nonce;
}

Unit exit_background_application(WorkspaceExitState& state, host::App& app) {
    const std::vector<std::string> labels = workspace_labels(app);
    auto begun = state.begin(labels);
    if (!begun) return fail(begun.error());
    const std::string nonce = *begun;

    for (const auto& label : labels)
        if (!app.emit_to(label, "mivora:workspace-exit-prepare", json(nonce))) (void)state.answer(nonce, label, false);

    ExitClock& clock = state.clock();
    // The deadline comes from the injected clock, so a test clock decides when the timeout hits.
    const auto deadline = clock.now() + kWorkspaceExitTimeout;
    std::optional<WorkspaceExitState::Decision> outcome;
    while (!outcome) {
        // Windows are listed afresh each round, so a window opened during the wait is noticed.
        const auto decision = state.decide(nonce, workspace_labels(app));
        if (decision != WorkspaceExitState::Decision::Wait) {
            outcome = decision;
        } else if (clock.now() < deadline) {
            clock.sleep_for(kWorkspaceExitPollInterval);
        } else {
            outcome = WorkspaceExitState::Decision::Wait;  // timed out
        }
    }

    // finish runs on every path, so a later quit can begin.
    const std::vector<std::string> unready = state.finish(nonce);
    if (*outcome == WorkspaceExitState::Decision::Success) {
        shutdown_application(app);
        return {};
    }
    (void)app.emit("mivora:workspace-exit-cancelled", json(nonce));
    // Only the first unready window that still exists is shown and focused. On a stale outcome the
    // list is empty.
    for (const auto& label : unready) {
        if (auto window = app.get_window(label)) {
            (void)window->show();
            (void)window->focus();
            break;
        }
    }
    return fail(outcome_code(*outcome));
}

Unit acknowledge_workspace_exit(std::shared_ptr<host::Window> window, WorkspaceExitState& state, std::string nonce,
                                bool ready) {
    // The label comes from the calling window, so a window can only answer for itself.
    if (!is_workspace_window_label(window->label())) return fail("Not a workspace window");
    return state.answer(nonce, window->label(), ready);
}

}  // namespace mivora
