#pragma once
// The runtime RPC: "POST /api/v1/runtime" on the hook endpoint's listener. Agents in Mivora's
// terminals, `mivora cli` and the kit's runtime-context helper read through it what the running
// application knows: the open project windows, the retained terminals, their plain-text output and
// the run an agent should look at. It only reads; nothing here starts, writes to or closes a terminal.
//
// The hook server hands every request for the route to a bounded queue (4 waiting, 503 beyond);
// two workers take them off it, check them (token, method, Origin, size, body), run the method and
// answer with a JSON envelope whose object keys are in ascending byte order:
//     {"data":…,"ok":true,"protocolVersion":1}
//     {"error":{"code":"…"},"ok":false,"protocolVersion":1}
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/hook_ingest/hook_ingest_config.hpp"
#include "agents/hook_ingest/runtime_request_queue.hpp"
#include "core/json.hpp"
#include "core/json_codec.hpp"
#include "core/result.hpp"

namespace mivora {

class PtyManager;
class WindowRegistry;

inline constexpr std::string_view kRuntimeContentType = "application/json; charset=utf-8";
inline constexpr std::size_t kMaxRuntimeRequestBytes = 32'768;
inline constexpr std::size_t kRuntimeWorkerCount = 2;
inline constexpr std::size_t kContextRunsLimit = 8;
inline constexpr std::uint64_t kContextOutputTail = 80;
inline constexpr std::uint64_t kContextOutputLimit = 8'192;

// One agent's managed runtime skill as "status" reports it: the path of its SKILL.md (null when the
// agent's skill folders cannot be resolved) and its state ("installed", "not_installed", "disabled",
// "modified", "conflict" or "unavailable").
struct RuntimeSkillStatus {
    std::string agent;
    std::optional<std::string> path;
    std::string status = "unavailable";
};

template <>
struct JsonRecord<RuntimeSkillStatus> {
    static constexpr std::string_view name = "RuntimeSkillStatus";
    static constexpr auto fields =
        std::make_tuple(field("agent", &RuntimeSkillStatus::agent), field("path", &RuntimeSkillStatus::path),
                        field("status", &RuntimeSkillStatus::status));
};

// The agents "status" reports skills for, in its order.
inline constexpr std::string_view kRuntimeSkillAgents[] = {"codex", "claude", "qoder", "antigravity", "opencode", "pi"};

// What the workers read. Everything is read live at each request.
struct RuntimeRpcServices {
    std::shared_ptr<const HookIngestConfig> config;  // the token requests must carry
    std::shared_ptr<const PtyManager> ptys;          // runtime id, retained terminals, runner contexts
    std::shared_ptr<const WindowRegistry> windows;   // the project windows
    std::uint32_t pid = 0;                           // the application's process id
    // The kit's launcher path for "cliPath"; an error gives null. Empty: the kit's cli_shim_path().
    std::function<Result<std::filesystem::path>()> cli_shim_path;
    // One agent's skill report; it only looks, never installs. Empty: every agent is reported
    // "unavailable" with a null path.
    std::function<RuntimeSkillStatus(std::string_view agent_id)> skill_status;
};

// An answer of the workers: the HTTP status and the envelope's text.
struct RuntimeAnswer {
    unsigned status = 200;
    std::string body;
};

std::string runtime_ok_response(json data);
std::string runtime_error_response(std::string_view code);

// The request body (already within the size limit) parsed and its method run: 400
// "invalid_request" for a body that is no valid request, otherwise 200 with the method's envelope.
RuntimeAnswer answer_runtime_body(const RuntimeRpcServices& services, std::string_view body);

// Every check of one queued request in order (token, method, Origin, declared size, body), then the
// method; writes the answer. Write failures are dropped.
void serve_runtime_request(const RuntimeRpcServices& services, PendingRuntimeRequest& request);

// The hook server's launcher: starts the two workers on its queue. They end once the queue closes
// and is empty.
RuntimeWorkerLauncher runtime_worker_launcher(RuntimeRpcServices services);

}  // namespace mivora
