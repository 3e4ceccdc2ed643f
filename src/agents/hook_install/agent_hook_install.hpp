#pragma once
// Wiring an agent to Mivora: the hook entries, plug-ins and scripts that make each of the six
// agents report its lifecycle to the hook endpoint. One installation runs at a time, whatever the
// agent; a second run changes nothing that is already in place.
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

// What decides how Codex runs its hooks: whether they are switched off in its config.toml, and a
// fingerprint of everything Codex asks the user to trust.
struct CodexHookActivation {
    bool disabled = false;
    std::string configuration_id;  // 64 lowercase hex digits (SHA-256)
};

// The result of wiring one agent.
struct AgentHookStatus {
    std::string agent;
    bool configured = false;
    std::string config_path;              // display form of the agent's main hook file
    std::optional<std::string> detail;    // a sentence for the interface; none for Claude
    std::optional<CodexHookActivation> codex_activation;  // Codex only
};

template <>
struct JsonRecord<CodexHookActivation> {
    static constexpr std::string_view name = "CodexHookActivation";
    static constexpr auto fields = std::make_tuple(field("disabled", &CodexHookActivation::disabled),
                                                   field("configurationId", &CodexHookActivation::configuration_id));
};

template <>
struct JsonRecord<AgentHookStatus> {
    static constexpr std::string_view name = "AgentHookStatus";
    static constexpr auto fields = std::make_tuple(field("agent", &AgentHookStatus::agent),
                                                   field("configured", &AgentHookStatus::configured),
                                                   field("configPath", &AgentHookStatus::config_path),
                                                   field("detail", &AgentHookStatus::detail),
                                                   field("codexActivation", &AgentHookStatus::codex_activation));
};

struct HookStatus;

inline constexpr std::string_view kAgentHookLockUnavailable = "Agent Hook 安装锁不可用";

// Runs one installation at a time. An installation that ends abnormally (an exception escaping it)
// while it holds the lock may have left a file half edited, so the lock counts as broken from then
// on: that installation fails with the cause, and every later one with kAgentHookLockUnavailable
// until the application restarts.
class AgentHookInstallLock {
public:
    template <class T>
    Result<T> run(const std::function<Result<T>()>& installation) {
        std::lock_guard lock(mutex_);
        if (broken_) return fail(std::string(kAgentHookLockUnavailable));
        try {
            return installation();
        } catch (const std::exception& ex) {
            broken_ = true;
            return fail(fmt::format("Agent Hook 安装失败: {}", ex.what()));
        } catch (...) {
            broken_ = true;
            return fail("Agent Hook 安装失败: unknown failure");
        }
    }

private:
    std::mutex mutex_;
    bool broken_ = false;
};

// The process-wide lock of every installation, made on first use.
AgentHookInstallLock& agent_hook_install_lock();

// Claude's wiring as the installer reports it: the default hook set's status.
AgentHookStatus claude_agent_hook_status(const HookStatus& status);

// Installs (or refreshes) the status hook of `agent_id` ("claude", "codex", "qoder", "antigravity",
// "opencode", "pi"; any other id is answered with configured = false and touches nothing). Holds
// the process-wide installation lock throughout. Runs file work: never on the main thread.
Result<AgentHookStatus> install_agent_status_hook(const std::string& agent_id);

}  // namespace mivora
