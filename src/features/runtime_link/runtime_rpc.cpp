/*
 * Turns one queued HTTP request into a JSON envelope and sends it back. Each worker thread from
 * runtime_worker_launcher takes requests off its receiver and passes them to
 * serve_runtime_request. check_and_answer then tests the token, the HTTP method, the Origin and
 * the size, and answer_runtime_body parses the body. run_method hands the request to one of five
 * read-only methods, which decode their parameters through params_members and the read_* helpers.
 * All workers share one const RuntimeRpcServices, and any exception thrown on the way becomes
 * "internal_error" instead of ending a worker.
 */
#include "features/runtime_link/runtime_rpc.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/app_manifest.hpp"
#include "features/project_windows/window_registry.hpp"
#include "features/runtime_link/runtime_kit.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/runtime_terminal.hpp"

namespace mivora {

namespace {

constexpr std::string_view kTokenHeader = "x-mivora-token";
// Passed to the duplicate-tracking parser, so a body nested deeper than this fails to parse and is
// answered 400 "invalid_request".
constexpr std::size_t kRequestDepthLimit = 128;

// The token comparison takes the same time wherever the first difference is.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Each byte pair is XORed into diff with OR and the loop never stops early, so diff stays 0
    // only when every byte matched. For example, "ab" against "ac" gives 'b'^'c' = 1, so the
    // result is false.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Used directly for the transport-level refusals (400, 401, 403, 405, 413), which bypass the HTTP
// 200 convention of method errors.
RuntimeAnswer error_answer(unsigned status, std::string_view code) { return {status, runtime_error_response(code)}; }

// Method-level outcomes travel with HTTP 200 whether they succeeded or not.
RuntimeAnswer ok_answer(json data) { return {200, runtime_ok_response(std::move(data))}; }
RuntimeAnswer method_error(std::string_view code) { return error_answer(200, code); }

// ---- parameters ----------------------------------------------------------------------------------

// The members of a parameter record, by position in its field order (null where absent): from an
// object, which may hold no other key and no key twice, or from an array holding the values in field
// order (the trailing ones may be left out). Fields before `required` must be present.
std::optional<std::vector<const json*>> params_members(const json& params, std::span<const std::string_view> names,
                                                       std::size_t required) {
    // One slot per field name, in the order of `names`; a null slot means the field was not given.
    std::vector<const json*> found(names.size(), nullptr);
    if (params.is_array()) {
        // With terminal.read's four names and required 1, ["t"] is accepted, [] is refused, and
        // five values are refused.
        if (params.size() < required || params.size() > names.size()) return std::nullopt;
        // Array values fill slots by position, so omitted trailing fields keep their null slot.
        for (std::size_t i = 0; i < params.size(); ++i) found[i] = &params[i];
        return found;
    }
    if (!params.is_object()) return std::nullopt;
    for (auto it = params.begin(); it != params.end(); ++it) {
        // A key equal to kDuplicateKeysMember marks a key that appeared twice in the body, so the
        // whole record is refused.
        if (it.key() == kDuplicateKeysMember) return std::nullopt;
        const auto name = std::find(names.begin(), names.end(), it.key());
        // Any unknown key refuses the whole record rather than being ignored.
        if (name == names.end()) return std::nullopt;
        found[static_cast<std::size_t>(name - names.begin())] = &it.value();
    }
    // Only the object form needs this check; the array form already ensured its size is at least
    // `required`.
    for (std::size_t i = 0; i < required; ++i)
        if (!found[i]) return std::nullopt;
    return found;
}

// A text or null; absent counts as null. False for any other type.
bool read_optional_text(const json* value, std::optional<std::string>& out) {
    // On absent or null, `out` is left untouched and keeps its empty default.
    if (!value || value->is_null()) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool read_text(const json* value, std::string& out) {
    if (!value || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// A JSON non-negative integer; absent keeps the default. Null, negative numbers and fractions fail.
bool read_count(const json* value, std::uint64_t& out) {
    if (!value) return true;
    if (value->is_number_unsigned()) {
        out = value->get<std::uint64_t>();
        return true;
    }
    // Non-negative integers are already handled as unsigned above, so this only admits a signed
    // zero; every other signed integer, being negative, fails.
    if (value->is_number_integer() && value->get<std::int64_t>() == 0) {  // "-0"
        out = 0;
        return true;
    }
    return false;
}

bool read_flag(const json* value, bool& out) {
    if (!value) return true;
    if (!value->is_boolean()) return false;
    out = value->get<bool>();
    return true;
}

struct ListParams {
    std::optional<std::string> project;
};

std::optional<ListParams> decode_list_params(const json& params) {
    static constexpr std::array<std::string_view, 1> names{"project"};
    auto members = params_members(params, names, 0);
    ListParams out;
    // {} and [] are both valid here and leave project unset.
    if (!members || !read_optional_text((*members)[0], out.project)) return std::nullopt;
    return out;
}

struct ReadParams {
    std::string terminal;
    std::optional<std::string> cursor;
    // Defaults used when tail or limit is absent; this decoder does not clamp them, they go to the
    // PTY manager as given.
    std::uint64_t tail = 200;
    std::uint64_t limit = 65'536;
};

// Example: {"terminal":"x","limit":10} gives tail 200, limit 10 and no cursor, while ["x",null,5]
// gives tail 5 and limit 65536.
std::optional<ReadParams> decode_read_params(const json& params) {
    static constexpr std::array<std::string_view, 4> names{"terminal", "cursor", "tail", "limit"};
    auto members = params_members(params, names, 1);
    ReadParams out;
    if (!members || !read_text((*members)[0], out.terminal) || !read_optional_text((*members)[1], out.cursor) ||
        !read_count((*members)[2], out.tail) || !read_count((*members)[3], out.limit))
        return std::nullopt;
    return out;
}

struct ContextParams {
    std::string project;
    std::optional<std::string> session_id;
    bool include_output = false;
};

std::optional<ContextParams> decode_context_params(const json& params) {
    static constexpr std::array<std::string_view, 3> names{"project", "sessionId", "includeOutput"};
    auto members = params_members(params, names, 1);
    ContextParams out;
    if (!members || !read_text((*members)[0], out.project) || !read_optional_text((*members)[1], out.session_id) ||
        !read_flag((*members)[2], out.include_output))
        return std::nullopt;
    return out;
}

// status and project.list take no parameters: only {} passes, so an empty array or null is
// "invalid_params".
bool is_empty_object(const json& params) { return params.is_object() && params.empty(); }

// ---- methods -------------------------------------------------------------------------------------

RuntimeAnswer status_method(const RuntimeRpcServices& services) {
    json cli_path = nullptr;
    // A services hook takes precedence over the kit's own path, and a failure of either leaves
    // "cliPath" null.
    auto shim = services.cli_shim_path ? services.cli_shim_path() : cli_shim_path();
    if (shim) cli_path = display_path_owned(*shim);
    json skills = json::array();
    for (std::string_view agent : kRuntimeSkillAgents) {
        // Without a skill_status hook, the default record reports "unavailable" with a null path;
        // the agent name is always overwritten with the listed one.
        RuntimeSkillStatus report = services.skill_status ? services.skill_status(agent) : RuntimeSkillStatus{};
        report.agent = std::string(agent);
        skills.push_back(write_json_of(report));
    }
    json data = {
        {"version", std::string(kApplicationManifest.version)},
        {"pid", services.pid},
        {"runtimeId", services.ptys ? services.ptys->terminal_id_prefix() : std::string()},
        {"cliPath", std::move(cli_path)},
        {"agentSkills", std::move(skills)},
        {"capabilities", {"status", "project.list", "terminal.list", "terminal.read", "context.read"}},
        {"limits",
         {{"retainedTerminals", kMaxRuntimeTerminals},
          {"outputBytesPerTerminal", kMaxRetainedBytes},
          {"readBytes", kMaxRuntimeReadLimit}}},
    };
    return ok_answer(std::move(data));
}

RuntimeAnswer project_list_method(const RuntimeRpcServices& services) {
    json projects = json::array();
    // With no window registry, the reply is an empty project list instead of an error.
    if (services.windows)
        for (const auto& context : services.windows->list_project_contexts()) projects.push_back(write_json_of(context));
    return ok_answer({{"projects", std::move(projects)}});
}

std::vector<RuntimeTerminalInfo> project_terminals(const RuntimeRpcServices& services,
                                                   const std::optional<std::string>& project) {
    // Without a PTY manager no terminals exist, so terminal.list and context.read see an empty
    // set.
    if (!services.ptys) return {};
    return services.ptys->collect_project_runtime_terminals(project);
}

RuntimeAnswer terminal_list_method(const RuntimeRpcServices& services, const json& params) {
    auto decoded = decode_list_params(params);
    if (!decoded) return method_error("invalid_params");
    return ok_answer({{"terminals", write_json_of(project_terminals(services, decoded->project))}});
}

std::expected<RuntimeOutputRead, RuntimeOutputError> read_output(const RuntimeRpcServices& services,
                                                                 std::string_view terminal,
                                                                 const std::optional<std::string>& cursor,
                                                                 std::uint64_t tail, std::uint64_t limit) {
    // A missing PTY manager is reported the same way as an unknown terminal.
    if (!services.ptys) return std::unexpected(RuntimeOutputError::NotFound);
    return services.ptys->read_runtime_terminal_output(terminal, cursor, tail, limit);
}

RuntimeAnswer terminal_read_method(const RuntimeRpcServices& services, const json& params) {
    auto decoded = decode_read_params(params);
    if (!decoded) return method_error("invalid_params");
    auto read = read_output(services, decoded->terminal, decoded->cursor, decoded->tail, decoded->limit);
    // The read error becomes the envelope's code but keeps HTTP 200, like every method-level
    // failure.
    if (!read) return method_error(runtime_output_error_code(read.error()));
    return ok_answer(write_json_of(*read));
}

RuntimeAnswer context_read_method(const RuntimeRpcServices& services, const json& params) {
    auto decoded = decode_context_params(params);
    if (!decoded) return method_error("invalid_params");

    // The runs an agent may be pointed at, oldest first: no agent's terminal, and never the caller's.
    std::vector<RuntimeTerminalInfo> kept;
    for (auto& terminal : project_terminals(services, decoded->project)) {
        if (terminal.kind == RuntimeTerminalKind::Agent) continue;
        if (decoded->session_id && terminal.session_id == *decoded->session_id) continue;
        kept.push_back(std::move(terminal));
    }
    // The runner context is a session id, compared below with each kept terminal's session_id.
    const std::optional<std::string> runner =
        services.ptys ? services.ptys->runtime_runner_context(decoded->project) : std::nullopt;

    const RuntimeTerminalInfo* selected = nullptr;
    std::string_view source = "none";
    // Selection priority: first the newest Runner whose session matches the active runner context,
    // then the newest Runner, then the newest remaining terminal of any kind. If none qualifies,
    // selectedRun is null and the source is "none".
    if (runner) {
        for (auto it = kept.rbegin(); it != kept.rend() && !selected; ++it)
            if (it->session_id == *runner && it->kind == RuntimeTerminalKind::Runner) selected = &*it;
        if (selected) source = "active_runner";
    }
    if (!selected) {
        for (auto it = kept.rbegin(); it != kept.rend() && !selected; ++it)
            if (it->kind == RuntimeTerminalKind::Runner) selected = &*it;
        if (selected) source = "latest_runner";
    }
    if (!selected && !kept.empty()) {
        selected = &kept.back();
        source = "latest_terminal";
    }

    json available = json::array();
    // Newest first and capped at kContextRunsLimit: with 12 kept runs only the 8 newest are
    // listed.
    for (auto it = kept.rbegin(); it != kept.rend() && available.size() < kContextRunsLimit; ++it)
        available.push_back(write_json_of(*it));

    json output = nullptr;
    // A failed read of the selected run leaves "output" null instead of failing the method; it
    // reads at most 80 tail lines and 8192 bytes.
    if (decoded->include_output && selected) {
        if (auto read = read_output(services, selected->id, std::nullopt, kContextOutputTail, kContextOutputLimit))
            output = write_json_of(*read);
    }
    json data = {
        {"projectPath", decoded->project},
        {"selectionSource", std::string(source)},
        {"selectedRun", selected ? write_json_of(*selected) : json(nullptr)},
        {"availableRuns", std::move(available)},
        {"output", std::move(output)},
    };
    return ok_answer(std::move(data));
}

// The body as a request: {"method": text, "params": any} with no other key and no key twice, or
// [method, params]; an absent "params" is an empty object.
struct ParsedRequest {
    std::string method;
    json params = json::object();
};

std::optional<ParsedRequest> parse_runtime_request(std::string_view body) {
    auto value = parse_json_tracking_duplicates(body, kRequestDepthLimit);
    if (!value) return std::nullopt;
    ParsedRequest out;
    const json* method = nullptr;
    if (value->is_array()) {
        // [] and arrays of three or more items are refused; ["status"] keeps the default
        // empty-object params.
        if (value->empty() || value->size() > 2) return std::nullopt;
        method = &(*value)[0];
        // Only params is moved out; `method` still points into `value`, which lives until this
        // function returns.
        if (value->size() == 2) out.params = std::move((*value)[1]);
    } else if (value->is_object()) {
        for (auto it = value->begin(); it != value->end(); ++it) {
            if (it.key() == "method")
                method = &it.value();
            else if (it.key() == "params")
                out.params = std::move(it.value());
            else
                return std::nullopt;  // another key, or the marker of a repeated one
        }
    } else {
        return std::nullopt;
    }
    // Covers both an object without "method" and a method that is not a string, for example
    // {"method":1}, and makes them 400 "invalid_request".
    if (!method || !method->is_string()) return std::nullopt;
    out.method = method->get<std::string>();
    return out;
}

RuntimeAnswer run_method(const RuntimeRpcServices& services, const ParsedRequest& request) {
    const std::string& method = request.method;
    if (method == "status" || method == "project.list") {
        if (!is_empty_object(request.params)) return method_error("invalid_params");
        return method == "status" ? status_method(services) : project_list_method(services);
    }
    if (method == "terminal.list") return terminal_list_method(services, request.params);
    if (method == "terminal.read") return terminal_read_method(services, request.params);
    if (method == "context.read") return context_read_method(services, request.params);
    // An unknown method is still a well-formed request, so it gets HTTP 200 with
    // "method_not_found".
    return method_error("method_not_found");
}

}  // namespace

std::string runtime_ok_response(json data) {
    json envelope = json::object();
    // sorted_json orders the keys inside data; the envelope's own three keys are already in
    // ascending byte order.
    envelope["data"] = sorted_json(std::move(data));
    envelope["ok"] = true;
    envelope["protocolVersion"] = 1;
    return to_json_text(envelope);
}

std::string runtime_error_response(std::string_view code) {
    json envelope = json::object();
    // The error envelope carries only the code; no message text is ever sent.
    envelope["error"] = {{"code", std::string(code)}};
    envelope["ok"] = false;
    envelope["protocolVersion"] = 1;
    return to_json_text(envelope);
}

RuntimeAnswer answer_runtime_body(const RuntimeRpcServices& services, std::string_view body) {
    auto request = parse_runtime_request(body);
    // Only a body that cannot be parsed into a request gets HTTP 400; everything after this point
    // answers 200.
    if (!request) return error_answer(400, "invalid_request");
    try {
        return run_method(services, *request);
    } catch (const std::exception&) {
        // A result that could not be turned into JSON text.
        return method_error("internal_error");
    }
}

namespace {

RuntimeAnswer check_and_answer(const RuntimeRpcServices& services, PendingRuntimeRequest& request) {
    // Without a config the expected token is empty, and the check below then refuses every request
    // with 401.
    const std::string_view token = services.config ? std::string_view(services.config->token) : std::string_view();
    bool authorised = false;
    // Any one of the token headers may carry it.
    for (std::string_view value : request.fields(kTokenHeader))
        authorised = same_secret(value, token) || authorised;
    // Authorisation comes first, so a caller without the token only ever sees 401, whatever else
    // is wrong with the request.
    if (token.empty() || !authorised) return error_answer(401, "unauthorized");
    if (request.method() != "POST") return error_answer(405, "method_not_allowed");
    // Pages in a browser send an Origin; they never reach the runtime.
    if (request.field("origin")) return error_answer(403, "origin_not_allowed");
    // A declared length over the limit is refused before any body byte is read; read_body enforces
    // the same cap when the declaration is missing or understated.
    if (auto declared = request.declared_length(); declared && *declared > kMaxRuntimeRequestBytes)
        return error_answer(413, "request_too_large");
    auto body = request.read_body(kMaxRuntimeRequestBytes);
    if (body.status == PendingRuntimeRequest::BodyStatus::TooLarge) return error_answer(413, "request_too_large");
    // Any other body failure, such as a malformed or truncated body, is treated as a bad request.
    if (body.status != PendingRuntimeRequest::BodyStatus::Ok) return error_answer(400, "invalid_request");
    return answer_runtime_body(services, body.body);
}

}  // namespace

void serve_runtime_request(const RuntimeRpcServices& services, PendingRuntimeRequest& request) {
    RuntimeAnswer answer;
    try {
        // Exceptions raised while checking or reading the request also become "internal_error"
        // with HTTP 200, so a response is always written.
        answer = check_and_answer(services, request);
    } catch (const std::exception&) {
        answer = method_error("internal_error");
    }
    request.respond(answer.status, kRuntimeContentType, std::move(answer.body));
}

RuntimeWorkerLauncher runtime_worker_launcher(RuntimeRpcServices services) {
    // The services are moved once into a shared const object, so every worker reads the same copy
    // and it lives as long as any worker thread.
    auto shared = std::make_shared<const RuntimeRpcServices>(std::move(services));
    return [shared](const std::shared_ptr<RuntimeRequestQueue>& queue) {
        // Starts kRuntimeWorkerCount detached threads, two of them, each with its own receiver on
        // the shared queue.
        for (std::size_t i = 0; i < kRuntimeWorkerCount; ++i) {
            // The receiver exists before the thread runs, so that the queue counts the worker at once.
            auto receiver = std::make_shared<RuntimeQueueReceiver>(queue);
            std::thread([shared, receiver] {
                // The loop ends when next() yields nothing, which is how each detached thread
                // finishes.
                while (auto request = receiver->next()) {
                    try {
                        // serve_runtime_request already catches std::exception; the catch-all here
                        // also absorbs anything that is not derived from it.
                        serve_runtime_request(*shared, *request);
                    } catch (...) {
                        // A failure never ends a worker.
                    }
                }
            }).detach();
        }
    };
}

}  // namespace mivora
