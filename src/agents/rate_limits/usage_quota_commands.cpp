/*
 * Registers the usage and quota commands of four sources (Qoder, Antigravity, OpenCode and Codex)
 * into one command table, each through that source's own registration function.
 */
#include "agents/rate_limits/usage_quota_commands.hpp"

#include "agents/rate_limits/antigravity_usage.hpp"
#include "agents/rate_limits/codex_rate_limits.hpp"
#include "agents/rate_limits/opencode_usage.hpp"
#include "agents/rate_limits/qoder_usage.hpp"

namespace mivora {

void register_usage_quota_commands(ipc::CommandTable& t) {
    register_qoder_usage_commands(t);
    register_antigravity_usage_commands(t);
    register_opencode_usage_commands(t);
    register_codex_rate_limit_commands(t);
}

}  // namespace mivora
