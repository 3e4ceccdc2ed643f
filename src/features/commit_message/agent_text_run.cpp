/*
 * Runs one prompt through an agent's command-line tool and returns its cleaned text answer.
 * run_agent_text resolves the tool, builds the argument list with agent_text_command, then makes
 * up to three run_attempt calls that share one time budget, sleeping between attempts only for
 * failures worth retrying. Each attempt spawns the tool, reads stdout and stderr on capture
 * threads and polls for exit and channel events until everything has finished or the attempt is
 * abandoned. Codex output is read through parse_codex_events, failures are labelled by
 * classify_agent_failure, and answers are cleaned by clean_agent_text.
 */
#include "features/commit_message/agent_text_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "agents/agent_cli_capture.hpp"
#include "agents/agent_process.hpp"
#include "agents/agent_profiles.hpp"
#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "features/git/git_utils.hpp"
#include "platform/process.hpp"

namespace mivora {
namespace {

using namespace std::chrono;
namespace kind = agent_text_kind;

// Only ASCII letters change; every other byte is kept, so UTF-8 sequences pass through intact and
// classify_agent_failure can match its lowercase needles against any detail text.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Substring test for each needle in turn; stops at the first hit and is false for an empty list.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Each end is stripped on its own, of any mix of quote kinds, and the quotes need not pair:
// "'abc\" and \"abc both become abc.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
    return text;
}

// Never throws: a non-object, a missing key and a non-string value all give nullopt.
std::optional<std::string> string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The outcome of one attempt: the answer, or the error and whether the tool exited by itself.
struct AttemptOutcome {
    // Set only on success; when it is set, `error` is default-constructed and unused.
    std::optional<std::string> answer;
    AgentTextRunError error;
};

// Uses the hooks' clock and sleep when set, else the steady clock and a real sleep. It holds a
// reference, so the hooks must outlive it.
struct Clock {
    const AgentTextRunHooks& hooks;
    steady_clock::time_point now() const { return hooks.now ? hooks.now() : steady_clock::now(); }
    void sleep(milliseconds d) const {
        if (hooks.sleep) hooks.sleep(d);
        else std::this_thread::sleep_for(d);
    }
};

// One spawn of the tool. `time_left` is counted from just after the spawn, and any exit through
// `abandon` kills the process tree and leaves no exit code on the error.
AttemptOutcome run_attempt(std::string_view agent_id, const std::string& tool, const AgentTextCommand& command,
                           const std::string& prompt, std::string_view project_path, const ResolvedNetworkProxy& proxy,
                           milliseconds time_left, const Clock& clock) {
    const CliCommand base = cli_command_for_path(tool);
    platform::SpawnOptions options;
    options.program = base.program;
    options.args = base.args;
    // The agent's own arguments follow whatever program and arguments cli_command_for_path builds
    // for the tool's path.
    options.args.insert(options.args.end(), command.args.begin(), command.args.end());
    options.cwd = std::filesystem::path(git::canonicalize_simplified(project_path));
    options.env = platform::current_environment();
    apply_proxy_environment(*options.env, proxy);
    // Without a stdin prompt the child gets a null stdin, so a tool that reads input sees end of
    // file at once.
    options.stdin_mode = command.prompt_on_stdin ? platform::Stdio::Pipe : platform::Stdio::Null;

    auto spawned = platform::spawn_process(options);
    const auto started = clock.now();
    // A failed spawn is reported as unavailable; nothing has started yet, so there is nothing to
    // kill or detach.
    if (!spawned) return {std::nullopt, new_agent_text_error(kind::kUnavailable, spawned.error())};
    platform::ChildProcess& child = spawned->child;

    auto channel = std::make_shared<CliCaptureChannel>();
    auto out = std::make_shared<CliCaptureBuffer>();
    auto err = std::make_shared<CliCaptureBuffer>();
    std::vector<std::thread> threads;
    bool exited = false;
    std::uint32_t exit_code = 0;

    // The tool and everything it started go; threads still reading a pipe that an escaped
    // descendant keeps open finish by themselves (they share only what they own).
    auto abandon = [&](AgentTextRunError error) -> AttemptOutcome {
        kill_process_tree(child);
        const auto code = wait_for_exit_briefly(child);
        for (auto& t : threads) t.detach();
        // Captured output becomes the detail only when the error has none and the tool had exited,
        // either here or within wait_for_exit_briefly.
        if (!error.detail && (exited || code)) {
            error.detail = cli_failure_detail(CliRunOutput{read_captured_output(*out), read_captured_output(*err), 0});
        }
        error.exit_code.reset();
        return {std::nullopt, std::move(error)};
    };

    auto out_thread = spawn_cli_output_capture(std::move(spawned->stdout_pipe), out, channel, CliStream::Stdout);
    if (!out_thread) return abandon(new_agent_text_error(kind::kProcessFailed, out_thread.error()));
    threads.push_back(std::move(*out_thread));
    auto err_thread = spawn_cli_output_capture(std::move(spawned->stderr_pipe), err, channel, CliStream::Stderr);
    if (!err_thread) return abandon(new_agent_text_error(kind::kProcessFailed, err_thread.error()));
    threads.push_back(std::move(*err_thread));
    // With no writer thread no InputWritten event will come, so stdin counts as done from the
    // start.
    bool stdout_done = false, stderr_done = false, stdin_done = !command.prompt_on_stdin;
    std::optional<std::string> write_error;
    if (command.prompt_on_stdin) {
        auto writer = spawn_cli_input_writer(std::move(spawned->stdin_pipe), prompt, channel);
        if (!writer) return abandon(new_agent_text_error(kind::kProcessFailed, writer.error()));
        threads.push_back(std::move(*writer));
    }

    while (!(exited && stdout_done && stderr_done && stdin_done)) {
        if (!exited) {
            auto status = child.try_wait();
            if (!status) return abandon(new_agent_text_error(kind::kProcessFailed, status.error()));
            if (*status) {
                exited = true;
                exit_code = (*status)->exit_code();
                // What the tool left running would keep its pipes open: it ends with the tool.
                kill_process_tree(child);
            }
        }
        // Checked on every pass, even after the tool exited, so pipes that never close still end
        // in a timeout.
        const auto elapsed = duration_cast<milliseconds>(clock.now() - started);
        if (elapsed >= time_left) {
            AgentTextRunError e{std::string(kind::kTimeout), std::nullopt, std::nullopt, 1};
            return abandon(e);
        }
        // Stops as soon as the last event arrives instead of waiting for one more receive.
        if (exited && stdout_done && stderr_done && stdin_done) break;
        // Waits at most 20 ms so that try_wait is polled often, and never past the budget: with
        // 1000 ms left and 990 ms elapsed it waits 10 ms.
        const auto wait = std::min(milliseconds(20), time_left - elapsed);
        auto event = channel->receive_for(wait);
        if (!event) continue;
        switch (event->kind) {
            case CliCaptureEvent::Kind::StdoutFinished:
            case CliCaptureEvent::Kind::StderrFinished:
                // A read error on either stream abandons the attempt; a clean finish only marks
                // that stream done.
                if (event->error) return abandon(new_agent_text_error(kind::kProcessFailed, *event->error));
                (event->kind == CliCaptureEvent::Kind::StdoutFinished ? stdout_done : stderr_done) = true;
                break;
            case CliCaptureEvent::Kind::InputWritten:
                stdin_done = true;
                // A failed write is recorded but does not stop the loop; it matters only after a
                // zero exit.
                if (event->error) write_error = event->error;
                break;
            case CliCaptureEvent::Kind::OutputTruncated: {
                AgentTextRunError e{std::string(kind::kOutputLimit), std::nullopt, std::nullopt, 1};
                return abandon(e);
            }
        }
    }
    // Every thread has reported finishing by now, so these joins do not block for long.
    for (auto& t : threads) t.join();

    const std::string out_bytes = read_captured_output(*out);
    const std::string err_bytes = read_captured_output(*err);
    // A zero exit after a failed prompt write is processFailed with the write error as detail;
    // after a nonzero exit the write error is ignored and classification decides.
    if (exit_code == 0 && write_error) return {std::nullopt, new_agent_text_error(kind::kProcessFailed, *write_error)};
    std::optional<std::string> codex_error;
    // Codex's answer comes only from its event stream: a zero exit, a completed turn and a final
    // message that is not blank after trimming. Its error message goes on to classification.
    if (agent_id == "codex") {
        CodexEvents events = parse_codex_events(out_bytes);
        if (exit_code == 0 && events.completed && events.final_message) {
            const std::string text(trim_unicode_space(*events.final_message));
            if (!text.empty()) return {text, {}};
        }
        codex_error = events.error_message;
    } else if (exit_code == 0) {
        const std::string text(trim_unicode_space(decode_utf8_lossy(out_bytes)));
        if (!text.empty()) return {text, {}};
    }
    // Reached for a nonzero exit, or for a zero exit whose answer was empty.
    return {std::nullopt, classify_agent_failure(agent_id, exit_code, out_bytes, err_bytes, codex_error)};
}

}  // namespace

// No exit code and one attempt; callers such as run_agent_text overwrite the attempt count.
AgentTextRunError new_agent_text_error(std::string_view kind, std::optional<std::string_view> text) {
    AgentTextRunError error{std::string(kind), std::nullopt, std::nullopt, 1};
    if (text) error.detail = summarize_cli_output(*text);
    return error;
}

AgentTextRunError invalid_input_error(std::string_view text) { return new_agent_text_error(kind::kInvalidInput, text); }

// Every supported agent listed here takes the prompt on stdin; run_agent_text adds the prompt as
// the last argument only when prompt_on_stdin is false.
AgentTextResult<AgentTextCommand> agent_text_command(std::string_view agent_id, const std::string& prompt) {
    if (agent_id == "claude")
        return AgentTextCommand{{"-p", "--output-format", "text", "--max-turns", "8", "--tools", "", "--strict-mcp-config"}, true};
    if (agent_id == "codex")
        return AgentTextCommand{{"exec", "--disable", "apps", "--disable", "plugins", "--disable", "hooks", "--sandbox",
                                 "read-only", "--ephemeral", "--color", "never", "--json", "-"},
                                true};
    if (agent_id == "qoder")
        return AgentTextCommand{{"-p", "--input-format", "text", "--output-format", "text", "--permission-mode",
                                 "dont_ask", "--tools", "", "--no-session-persistence"},
                                true};
    if (agent_id == "pi")
        return AgentTextCommand{{"-p", "--no-tools", "--no-extensions", "--no-skills", "--no-prompt-templates",
                                 "--no-context-files", "--no-session", "--no-approve"},
                                true};
    // Refused before any process starts, with invalidInput, which the retry loop never retries.
    if (agent_id == "antigravity" || agent_id == "opencode") {
        (void)prompt;
        return std::unexpected(invalid_input_error(
            fmt::format("{} 没有可关闭其工具的启动开关，不能用于生成提交信息", agent_display_name(agent_id))));
    }
    return std::unexpected(invalid_input_error(fmt::format("不支持的智能体: {}", agent_id)));
}

// Reads one JSON object per line; blank or unparsable lines and objects without a string "type"
// are skipped, and a final line without a line break is still read.
CodexEvents parse_codex_events(std::string_view output) {
    CodexEvents events;
    const std::string text = decode_utf8_lossy(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const json value = json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        const auto type = string_member(value, "type");
        if (!type) continue;
        // A new turn clears all three fields, so only the last turn's outcome counts.
        if (*type == "turn.started") {
            events.final_message.reset();
            events.error_message.reset();
            events.completed = false;
        } else if (*type == "turn.completed") {
            events.completed = true;
        } else if (*type == "turn.failed") {
            events.completed = false;
            const json& error = value.contains("error") ? value["error"] : json();
            events.error_message = string_member(error, "message");
            // The error's "message" is taken first; an "error" that is itself a string is used as
            // it is.
            if (!events.error_message && error.is_string()) events.error_message = error.get<std::string>();
        } else if (*type == "error") {
            events.error_message = string_member(value, "message");
        } else if (*type == "item.completed" && value.contains("item")) {
            const json& item = value["item"];
            // Only agent messages outside the commentary phase count, and a later one replaces an
            // earlier one.
            if (string_member(item, "type") != "agent_message" || string_member(item, "phase") == "commentary") continue;
            auto message = string_member(item, "text");
            // A blank message clears the final message instead of keeping an older one.
            if (message && !trim_unicode_space(*message).empty()) events.final_message = std::move(message);
            else events.final_message.reset();
        }
    }
    return events;
}

// The default code is emptyOutput for a zero exit and processFailed otherwise; without any detail
// that default is returned unchanged.
AgentTextRunError classify_agent_failure(std::string_view agent_id, std::uint32_t exit_code, std::string_view out,
                                         std::string_view err, const std::optional<std::string>& codex_error) {
    std::optional<std::string> detail;
    // A codex error message takes the place of the captured output as the detail.
    if (codex_error) detail = summarize_cli_output(*codex_error);
    else detail = cli_failure_detail(CliRunOutput{std::string(out), std::string(err), exit_code});
    AgentTextRunError error{std::string(exit_code == 0 ? kind::kEmptyOutput : kind::kProcessFailed), detail,
                            static_cast<std::int64_t>(exit_code), 1};
    if (!detail) return error;
    const std::string lower = lower_ascii(*detail);
    std::string_view found = kind::kProcessFailed;
    // Groups are tried in order and the first match wins, so a text naming both a usage limit and
    // a rate limit counts as quota.
    if (contains_any(lower, {"insufficient_quota", "credit_balance_exhausted", "usage_limit_reached", "usage limit",
                             "spend limit", "no credits", "out of credits"}))
        found = kind::kQuota;
    else if (contains_any(lower, {"invalid_api_key", "authentication failed", "authentication_error", "not logged in",
                                  "unauthorized", "401 unauthorized"}))
        found = kind::kAuthentication;
    else if (contains_any(lower, {"selected model is at capacity", "server_is_overloaded", "server_overloaded",
                                  "temporarily overloaded"}))
        found = kind::kCapacity;
    else if (contains_any(lower, {"rate_limit_exceeded", "rate limit reached", "too many requests"}))
        found = kind::kRateLimited;
    else if (contains_any(lower, {"connection reset", "connection refused", "dns error", "failed to lookup address",
                                  "error sending request", "stream disconnected before completion"}))
        found = kind::kNetwork;
    const bool codex_reported = agent_id == "codex" && codex_error.has_value();
    // A zero exit stays emptyOutput unless codex reported an error: codex exiting 0 with a
    // turn.failed "Rate limit reached" is labelled rateLimited and so is retried.
    error.code = std::string(exit_code == 0 && !codex_reported ? kind::kEmptyOutput : found);
    return error;
}

// Only a carriage return directly before a line feed is dropped; a lone one is kept.
AgentTextResult<std::string> clean_agent_text(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text.push_back(raw[i]);
    }
    const std::string_view whole = strip_quotes(trim_unicode_space(text));
    if (whole.empty()) return std::unexpected(AgentTextRunError{std::string(kind::kEmptyOutput), std::nullopt, std::nullopt, 1});
    std::vector<std::string_view> kept;
    std::string_view rest = whole;
    while (true) {
        const auto end = rest.find('\n');
        const std::string_view line = strip_quotes(trim_unicode_space(rest.substr(0, end)));
        // A blank line is kept only after a non-blank one, so there are no leading blanks and each
        // run shrinks to one: "\"a\"\r\n\r\n\r\n`b`" becomes "a\n\nb".
        if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    while (!kept.empty() && kept.back().empty()) kept.pop_back();
    // Also covers an answer made only of quotes and line breaks, which is not empty before the
    // lines are split.
    if (kept.empty()) return std::unexpected(AgentTextRunError{std::string(kind::kEmptyOutput), std::nullopt, std::nullopt, 1});
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += kept[i];
    }
    return joined;
}

AgentTextResult<std::string> run_agent_text(std::string_view agent_id, const std::string& prompt,
                                            std::string_view project_path, const ResolvedNetworkProxy& proxy,
                                            const AgentTextRunHooks& hooks) {
    const Clock clock{hooks};
    const auto start = clock.now();
    // A resolve hook replaces resolve_agent_cli; a tool that cannot be found is unavailable.
    auto tool = hooks.resolve ? hooks.resolve(agent_id) : resolve_agent_cli(agent_id);
    if (!tool) return std::unexpected(new_agent_text_error(kind::kUnavailable, tool.error()));
    auto command = agent_text_command(agent_id, prompt);
    if (!command) return std::unexpected(command.error());
    if (!command->prompt_on_stdin) command->args.push_back(prompt);
    // Time spent resolving and building the command is taken off the budget before the first
    // attempt.
    const milliseconds budget = hooks.budget - duration_cast<milliseconds>(clock.now() - start);
    const auto attempts_start = clock.now();
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        const auto left = budget - duration_cast<milliseconds>(clock.now() - attempts_start);
        // A spent budget reports timeout with the number of attempts already run, which is zero
        // before the first.
        if (left <= milliseconds(0))
            return std::unexpected(AgentTextRunError{std::string(kind::kTimeout), std::nullopt, std::nullopt, attempt - 1});
        AttemptOutcome outcome = run_attempt(agent_id, *tool, *command, prompt, project_path, proxy, left, clock);
        // A non-blank raw answer ends the loop even if cleaning then turns it into emptyOutput.
        if (outcome.answer) return clean_agent_text(*outcome.answer);
        AgentTextRunError error = std::move(outcome.error);
        error.attempts = attempt;
        // Only capacity, rate-limit and network failures are retried; every other kind returns at
        // once.
        const bool retryable =
            error.code == kind::kCapacity || error.code == kind::kRateLimited || error.code == kind::kNetwork;
        const milliseconds delay = attempt == 1 ? seconds(1) : seconds(2);
        const auto remaining = budget - duration_cast<milliseconds>(clock.now() - attempts_start);
        // No retry when the wait would use up the budget: with 90 s and 88.5 s spent after two
        // attempts, 1.5 s is left, not more than 2 s, so the error is returned.
        if (attempt >= 3 || !retryable || remaining <= delay) return std::unexpected(error);
        clock.sleep(delay);
    }
    return std::unexpected(AgentTextRunError{std::string(kind::kTimeout), std::nullopt, std::nullopt, 3});
}

}  // namespace mivora
