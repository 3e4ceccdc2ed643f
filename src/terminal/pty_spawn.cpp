/*
 * Prepares and starts one terminal session: the request's texts are checked, a shell is chosen,
 * the typed start-up line and the environment are built, and then the terminal is opened and the
 * session registered. spawn_pty_session runs these in a fixed order: the start-up line is composed
 * before close_pty removes a running session of the same id, the writer thread starts before the
 * session enters the map, and the reader, pump and exit watcher start only after it is in. A
 * non-blank initial prompt normally travels in MIVORA_INITIAL_PROMPT and is read back by the typed
 * line. For the agent id "opencode" it is instead handed to a local control server on a free
 * loopback port.
 */
#include "terminal/pty_spawn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <system_error>

#include "core/shell_words.hpp"
#include "core/app_manifest.hpp"
#include "agents/agent_profiles.hpp"
#include "agents/opencode_control/opencode_control.hpp"
#include "core/task_runtime.hpp"
#include "network/network_proxy.hpp"
#include "core/project_paths.hpp"
#include "agents/hook_ingest/hook_ingest_server.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "terminal/local_pty_connection.hpp"
#include "terminal/shell_integration.hpp"
#include "core/runtime_paths.hpp"
#include "core/utf8_text.hpp"
#include "host/app.hpp"

namespace mivora {

namespace {

// Removes every entry for this exact name and appends a new one, so the name appears once and
// last; with name PATH, "PATH=/bin" is removed but "PATHX=1" stays.
void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::erase_if(env, [&](const std::string& entry) {
        return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
    });
    std::string entry(name);
    entry.push_back('=');
    entry.append(value);
    env.push_back(std::move(entry));
}

// Characters that need no quoting in either syntax; a word made only of these is emitted bare.
bool is_safe_shell_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == ',' || c == ':' || c == '@' || c == '%' || c == '+' || c == '=';
}

// Empty text is refused.
bool is_ascii_letters(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// resume picks the resumed variant for both the event type and the title.
SessionEvent session_start_event(const PtySpawnRequest& request) {
    return runtime_session_event(request.session_id, request.project_path, terminal_now_unix_ms(),
                                 {
                                     .event_type = request.resume ? SessionEventType::SessionResumed
                                                                  : SessionEventType::SessionStarted,
                                     .severity = SessionEventSeverity::Info,
                                     .title = request.resume ? "会话已恢复" : "会话已启动",
                                     .body = "工作目录: " + request.project_path,
                                     .requires_attention = false,
                                     .actionable = true,
                                 });
}

// An OpenCode terminal with a prompt gets it through OpenCode's local server, not typed.
bool wants_opencode_control(const PtySpawnRequest& request) {
    // A blank prompt counts as none, so such a request takes the ordinary typed path.
    return request.agent_id == "opencode" && request.initial_prompt && !is_blank_text(*request.initial_prompt);
}

// A loopback port that is free now: bound, read and released again (OpenCode binds it next).
Result<std::uint16_t> free_loopback_port() {
    // The zeroed address leaves port 0, so bind lets the system pick a free loopback port.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail_with("无法为 OpenCode 分配本地控制端口: ", platform::os_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail_with("无法读取 OpenCode 本地控制端口: ", platform::os_error_text(errno));
    // The port comes back in network byte order and is converted; fd's destructor releases the
    // socket on return.
    return ntohs(address.sin_port);
}

// The control step on the blocking pool, while the spawn waits for it.
Unit run_opencode_control(const OpenCodeControlRequest& control) {
    // The promise is shared so the pool job can fulfil it independently of this frame; control is
    // captured by copy.
    auto done = std::make_shared<std::promise<Unit>>();
    auto outcome = done->get_future();
    // Every exception is caught inside the job, so the future receives a value rather than an
    // exception from the control step.
    TaskRuntime::shared().spawn_blocking([done, control] {
        try {
            done->set_value(control_opencode_session(control));
        } catch (const std::exception& ex) {
            done->set_value(fail_with("OpenCode 本地控制任务失败: ", ex.what()));
        } catch (...) {
            done->set_value(fail("OpenCode 本地控制任务失败: unknown failure"));
        }
    });
    try {
        // Blocks the spawning thread until the job sets the promise.
        return outcome.get();
    } catch (const std::future_error& ex) {
        // The pool dropped the job (the application is shutting down).
        return fail_with("OpenCode 本地控制任务失败: ", ex.what());
    }
}

// The profile of the terminal's agent: the default agent's without an agent id, none for a plain
// terminal or an id without a profile.
const AgentProfile* terminal_agent_profile(const std::optional<std::string>& agent_id) {
    return agent_id ? agent_profile(*agent_id) : &default_agent_profile();
}

}  // namespace

// "cmd" gets /bin/sh without arguments; any other type uses $SHELL from the given environment only
// if it is an absolute path to an executable file, else "bash", and runs it interactive with -i.
TerminalShell terminal_shell_for(std::string_view shell_type, const std::vector<std::string>& environment) {
    TerminalShell shell;
    if (shell_type == "cmd") {
        shell.program = "/bin/sh";
    } else {
        auto configured = platform::env_lookup(environment, "SHELL");
        if (configured && configured->starts_with('/') && platform::is_executable_file(std::string(*configured)))
            shell.program = std::string(*configured);
        else
            shell.program = "bash";
        shell.args = {"-i"};
    }
    // The name is the last path component, so "/usr/bin/fish" gives "fish", the only name that
    // switches quoting to Fish syntax.
    shell.name = std::filesystem::path(shell.program).filename().string();
    if (shell.name == "fish") shell.syntax = ShellSyntax::Fish;
    return shell;
}

std::string quote_shell_word(std::string_view word, ShellSyntax syntax) {
    // An empty word is always quoted, since a bare empty word would disappear from the command
    // line.
    if (!word.empty() && std::all_of(word.begin(), word.end(), is_safe_shell_char)) return std::string(word);
    if (syntax != ShellSyntax::Fish) return posix_single_quoted(word);
    // Fish reads \' and \\ inside single quotes.
    std::string out = "'";
    // For example it's becomes 'it\'s' and a\b becomes 'a\\b'.
    for (char c : word) {
        if (c == '\'')
            out += "\\'";
        else if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

Unit check_spawn_texts(const PtySpawnRequest& request) {
    // A single line: within the byte limit and without control characters.
    auto line_of = [](std::string_view text, std::size_t max_bytes) {
        return text.size() <= max_bytes && !has_control_characters(text);
    };
    if (!is_valid_session_id(request.session_id)) return fail(std::string(kInvalidTerminalSessionId));
    if (!line_of(request.project_path, kMaxTerminalPathBytes)) return fail(std::string(kInvalidTerminalProjectPath));
    if (request.working_directory && !line_of(*request.working_directory, kMaxTerminalPathBytes))
        return fail(std::string(kInvalidTerminalWorkingDirectory));
    if (request.startup_command && !line_of(*request.startup_command, kMaxStartupCommandBytes))
        return fail(std::string(kInvalidStartupCommand));
    // The prompt may hold several lines, so only its size and NUL bytes are checked; a NUL could
    // not be carried in an environment value.
    if (request.initial_prompt && (request.initial_prompt->size() > kMaxInitialPromptBytes ||
                                   request.initial_prompt->find('\0') != std::string::npos))
        return fail(std::string(kInvalidInitialPrompt));
    if (request.agent_id && !line_of(*request.agent_id, kMaxTerminalAgentIdBytes))
        return fail(std::string(kInvalidTerminalAgentId));
    return {};
}

bool is_plain_terminal(const std::optional<std::string>& agent_id) {
    // Only the agent ids "powershell" and "cmd" mark a plain terminal; no agent id at all is not
    // plain.
    return agent_id && (*agent_id == "powershell" || *agent_id == "cmd");
}

bool is_blank_text(std::string_view text) { return trim_unicode_space(text).empty(); }

Result<std::string> compose_startup_command(const PtySpawnRequest& request, ShellSyntax syntax) {
    // A supplied startup command is used as it stands, without quoting.
    if (request.startup_command) return *request.startup_command;
    // Only the default agent's line is built here; the interface sends every other agent's.
    const AgentProfile& agent = default_agent_profile();
    const AgentLaunchLine& launch = *agent.launch_line;
    std::vector<std::string> words = {std::string(agent.executable)};
    if (request.skip_permissions) words.emplace_back(launch.skip_permissions);
    if (request.claude_effort && !is_blank_text(*request.claude_effort)) {
        // A non-blank effort must be ASCII letters only; anything else fails the spawn.
        if (!is_ascii_letters(*request.claude_effort)) return fail(std::string(kInvalidClaudeEffort));
        words.emplace_back(launch.effort);
        words.push_back(*request.claude_effort);
    }
    words.emplace_back(request.resume ? launch.resume : launch.new_session);
    // The session id is checked again because it is placed into the typed line.
    if (!is_valid_session_id(request.session_id)) return fail(std::string(kInvalidTerminalSessionId));
    words.push_back(request.session_id);

    std::string line;
    // Words are joined by single spaces, each quoted for the shell's syntax.
    for (const auto& word : words) {
        if (!line.empty()) line.push_back(' ');
        line += quote_shell_word(word, syntax);
    }
    // The prompt never appears in the typed line: the shell copies MIVORA_INITIAL_PROMPT into a
    // local variable, unsets it, and passes that variable as one quoted last argument.
    if (request.initial_prompt && !is_blank_text(*request.initial_prompt)) {
        if (syntax == ShellSyntax::Fish)
            line = "set -l __mivora_prompt $MIVORA_INITIAL_PROMPT; set -e MIVORA_INITIAL_PROMPT; " + line +
                   " \"$__mivora_prompt\"";
        else
            line = "__mivora_prompt=$MIVORA_INITIAL_PROMPT; unset MIVORA_INITIAL_PROMPT; " + line + " \"$__mivora_prompt\"";
    }
    return line;
}

std::string terminal_display_name(const std::optional<std::string>& agent_id, const TerminalShell& shell) {
    // Plain terminals are named after their shell; an agent id without a profile falls back to a
    // generic label.
    if (is_plain_terminal(agent_id)) return shell.name;
    if (const AgentProfile* profile = terminal_agent_profile(agent_id)) return std::string(profile->display_name);
    return "智能体";
}

std::filesystem::path terminal_cli_shim_path(const std::filesystem::path& runtime_data_dir) {
    return runtime_data_dir / "cli" / "mivora";
}

std::vector<std::string> terminal_environment(const PtySpawnRequest& request, const HookIngestConfig& hook_ingest,
                                              std::vector<std::string> env,
                                              const Result<std::filesystem::path>& runtime_data_dir) {
    // Each set_env replaces any inherited entry of the same name, so the values set here win over
    // the base environment.
    set_env(env, "TERM", "xterm-256color");
    set_env(env, "COLORTERM", "truecolor");
    set_env(env, "MIVORA_SESSION_ID", request.session_id);
    set_env(env, "MIVORA_PROJECT_PATH", request.project_path);
    set_env(env, "MIVORA_INGEST_PORT", std::to_string(hook_ingest.port));
    set_env(env, "MIVORA_INGEST_TOKEN", hook_ingest.token);
    // Without a runtime data directory none of the runtime-file or CLI variables are set.
    if (runtime_data_dir) {
        const auto& data = *runtime_data_dir;
        set_env(env, "MIVORA_RUNTIME_FILE", (data / "runtime-v1.json").string());
        const auto shim = terminal_cli_shim_path(data);
        std::error_code ec;
        // The CLI variables and the PATH change depend on the shim file existing; an error from
        // the check counts as absent.
        if (std::filesystem::is_regular_file(shim, ec)) {
            const auto cli = data / "cli";
            set_env(env, "MIVORA_CLI", shim.string());
            set_env(env, "MIVORA_RUNTIME_HELPER", (cli / "runtime-context.cjs").string());
            set_env(env, "MIVORA_CLI_SKILL", (cli / "skills" / "mivora-runtime" / "SKILL.md").string());
            set_env(env, "MIVORA_CLI_GUIDE", (cli / "README.md").string());
            set_env(env, "TERM_PROGRAM", "mivora");
            set_env(env, "TERM_PROGRAM_VERSION", kApplicationManifest.version);
            // A folder holding the separator cannot be put on PATH; PATH then stays as it is.
            const std::string folder = cli.string();
            if (folder.find(':') == std::string::npos) {
                auto path = platform::env_lookup(env, "PATH");
                // The CLI folder goes first so its shim is found before others; PATH=/usr/bin
                // becomes <data>/cli:/usr/bin, and a missing or empty PATH becomes just the
                // folder.
                const std::string joined = path && !path->empty() ? folder + ":" + std::string(*path) : folder;
                set_env(env, "PATH", joined);
            }
        }
    }
    // The resolved proxy alone decides: an inherited proxy variable never reaches a terminal.
    apply_proxy_environment(env, request.proxy);
    // The variable is set only when the shell types the prompt; the "opencode" control path sends
    // it to the server instead.
    if (request.initial_prompt && !is_blank_text(*request.initial_prompt) && !wants_opencode_control(request))
        set_env(env, "MIVORA_INITIAL_PROMPT", *request.initial_prompt);
    return env;
}

// ---- the session start ------------------------------------------------------------------------

Unit PtyManager::spawn_pty_session(host::App& app, PtySpawnRequest request) {
    bind_app(app);
    if (auto checked = check_spawn_texts(request); !checked) return checked;
    // Each options_ hook, when set, replaces the process environment, the runtime directory or the
    // connection opener.
    std::vector<std::string> base =
        options_.base_environment ? options_.base_environment() : platform::current_environment();
    const TerminalShell shell = terminal_shell_for(request.shell_type, base);
    // The typed line is checked before anything else happens, so that a refused one leaves a live
    // session of the same id running.
    auto startup = compose_startup_command(request, shell.syntax);
    if (!startup) return fail(startup.error());

    const PtySpawnServices services = spawn_services();
    if (services.ensure_runtime_skill_for_agent) services.ensure_runtime_skill_for_agent(request.agent_id);

    // Any running session with this id is closed first, and this start gets a fresh instance id
    // that later tells it apart from the closed one.
    close_pty(request.session_id);
    const std::uint64_t instance_id = take_instance_id();

    // OpenCode with a prompt: its server on a free loopback port, with a password for this start.
    std::optional<OpenCodeControlRequest> opencode_control;
    if (wants_opencode_control(request)) {
        auto port = free_loopback_port();
        if (!port) return fail(port.error());
        // The password is made for this start and reaches the agent only through
        // OPENCODE_SERVER_PASSWORD; the port is appended to the typed line.
        opencode_control = OpenCodeControlRequest{make_opencode_password(), *port, *request.initial_prompt,
                                                  request.project_path};
        *startup += " --hostname 127.0.0.1 --port " + std::to_string(*port);
    }

    const std::string display_name = terminal_display_name(request.agent_id, shell);
    const auto data_dir = options_.runtime_data_dir ? options_.runtime_data_dir() : runtime_data_dir();
    platform::PtyCommand command;
    command.program = shell.program;
    command.args = shell.args;
    // working_directory, when given, overrides project_path as the shell's working directory.
    command.cwd = std::filesystem::path(request.working_directory ? *request.working_directory : request.project_path);
    command.env = terminal_environment(request, *hook_ingest_, std::move(base), data_dir);
    if (opencode_control) set_env(command.env, "OPENCODE_SERVER_PASSWORD", opencode_control->password);
    // Plain "powershell" terminals report prompts and commands when their shell is bash or zsh. If
    // the start-up files cannot be written, the shell starts as it is and reports nothing.
    if (wants_shell_integration(request.shell_type, request.agent_id) && data_dir)
        (void)install_shell_integration(shell.name, command.args, command.env, shell_integration_dir(*data_dir));

    // The terminal is opened and the shell started in one step here.
    auto spawned = options_.open_connection ? options_.open_connection(command, kPtyInitialSize)
                                            : open_local_pty_connection(command, kPtyInitialSize);
    if (!spawned) return fail_with("启动会话 shell 失败: ", spawned.error());
    std::shared_ptr<TerminalConnection> console = std::move(*spawned);
    // pid is read once and stored on both the terminal record and the session.
    const std::uint32_t pid = console->pid();

    // The start-up line is written before the reader thread starts; a blank line is not written.
    if (!is_blank_text(*startup)) {
        if (auto written = console->write(*startup + std::string(kTerminalLineEnding)); !written)
            return fail_with("向会话 shell 写入智能体启动命令失败: ", written.error());
    }

    auto queue = std::make_shared<PtyInputQueue>();
    // The writer starts before the session is registered; if it cannot start, the shell's process
    // tree is killed so nothing is left running.
    if (auto started = start_pty_writer_thread(*session_threads_, queue, console); !started) {
        console->kill_tree();
        return fail_with("启动终端输入线程失败: ", started.error());
    }
    auto input = std::make_shared<PtyInputHandle>(queue);

    // Without an agent id the record and session use "generic-cli".
    const std::string agent_id = request.agent_id ? *request.agent_id : "generic-cli";
    auto record = std::make_shared<RuntimeTerminal>();
    record->id = runtime_terminal_id(instance_id);
    record->session_id = request.session_id;
    record->project_path = request.project_path;
    // Caller metadata sets the label and kind; otherwise the label comes from the agent id and
    // plain terminals are of kind Terminal.
    if (request.runtime_metadata) {
        record->label = sanitize_runtime_terminal_label(request.runtime_metadata->label);
        record->kind = request.runtime_metadata->kind;
    } else {
        record->label = sanitize_runtime_terminal_label(agent_id);
        record->kind = is_plain_terminal(request.agent_id) ? RuntimeTerminalKind::Terminal : RuntimeTerminalKind::Agent;
    }
    record->agent_id = agent_id;
    record->pid = pid;
    record->status = RuntimeTerminalStatus::Running;
    record->started_at = static_cast<std::uint64_t>(terminal_now_unix_ms());
    record->instance_id = instance_id;
    retain_runtime_terminal(record);

    // The closing flag is shared by the session and the pump context.
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto session = std::make_unique<PtySession>();
    session->project_path = request.project_path;
    auto normalized = normalize_project_path(request.project_path);
    // The raw path is the key when normalization fails.
    session->project_key = normalized ? *normalized : request.project_path;
    session->agent_id = agent_id;
    session->closing = closing;
    session->input = input;
    session->instance_id = instance_id;
    session->connection = console;
    session->pid = pid;
    session->teardowns = teardowns_;
    // From here the session is in the map, so each later failure undoes the start with close_pty.
    insert_session(request.session_id, std::move(session));

    const AgentProfile* agent = terminal_agent_profile(request.agent_id);
    // The usage watcher gets only a weak reference, so it does not keep the manager alive.
    if (agent && agent->quirks.watches_usage && services.start_claude_usage_watcher)
        services.start_claude_usage_watcher(app, request.session_id, request.project_path, weak_from_this());

    emit_session_event_to_app(session_start_event(request));

    // The context ties the pump to this instance id, terminal record, closing flag and window.
    PumpContext context{request.session_id, display_name, record, closing, instance_id, request.window_label};
    if (auto started = start_session_threads(request.session_id, instance_id, console, std::move(context)); !started) {
        close_pty(request.session_id);
        return fail_with("启动终端输出线程失败: ", started.error());
    }
    // The control step runs only after all threads are up; if it fails, the new session is closed.
    if (opencode_control) {
        if (auto controlled = run_opencode_control(*opencode_control); !controlled) {
            close_pty(request.session_id);
            return fail_with("OpenCode 无法接收完整初始提问: ", controlled.error());
        }
    }
    return {};
}

}  // namespace mivora
