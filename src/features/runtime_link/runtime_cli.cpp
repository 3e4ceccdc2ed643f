/*
 * Runs one `mivora cli` invocation from start to finish. It parses the arguments and selects a
 * command, answers help, path and install locally, and for a call reads the descriptor, sends one
 * loopback POST and turns the answer into output. Any failure on the way is an error code string
 * in the Result's error. finish turns that code into an error envelope with a localized message
 * and exit code 1 or 2. run_runtime_cli then writes the output to standard output itself and
 * derives the final exit code from how that write went.
 */
#include "features/runtime_link/runtime_cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "agents/agent_config/agent_config_files.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime_paths.hpp"
#include "features/runtime_link/runtime_cli_args.hpp"
#include "features/runtime_link/runtime_cli_texts.hpp"
#include "terminal/pty_spawn.hpp"

namespace mivora {

namespace fs = std::filesystem;

namespace {

// A descriptor is refused once more than 32768 bytes have been read; the HTTP client is capped at
// 1 MiB of response body.
constexpr std::size_t kDescriptorLimit = 32768;
constexpr std::size_t kResponseLimit = 1048576;
// Counted in UTF-8 characters by utf8_length, not in bytes.
constexpr std::size_t kMinimumTokenLength = 16;
// Deep enough for every answer of the runtime; deeper nesting is not one of its answers.
constexpr std::size_t kResponseDepthLimit = 128;

// The codes this file produces itself; finish finds their message text by these exact strings.
constexpr std::string_view kRuntimeUnavailable = "runtime_unavailable";
constexpr std::string_view kInvalidDescriptor = "invalid_runtime_descriptor";
constexpr std::string_view kInvalidResponse = "invalid_runtime_response";

// Failures below are error codes: they become the envelope's "error.code".
using Coded = std::unexpected<std::string>;
Coded coded(std::string_view code) { return fail(std::string(code)); }

// protocolVersion 1 matches the only version call_runtime accepts from the runtime, so local and
// remote envelopes have the same shape.
json ok_envelope(json data) {
    json envelope = json::object();
    envelope["data"] = std::move(data);
    envelope["ok"] = true;
    envelope["protocolVersion"] = 1;
    return envelope;
}

json error_envelope(std::string_view code) {
    json envelope = json::object();
    envelope["error"] = json{{"code", code}};
    envelope["ok"] = false;
    envelope["protocolVersion"] = 1;
    return envelope;
}

// Counts every byte that is not a continuation byte (10xxxxxx), so "é" (two bytes) counts as one;
// malformed UTF-8 is not rejected here.
std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Any C0 control or DEL, so a token holding one is refused before it could reach a request header.
bool has_control_character(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The descriptor at `path`. A file that cannot be opened means no application wrote one here.
Result<RuntimeDescriptor> read_descriptor(const fs::path& path) {
    // Never waits on a pipe put in the file's place.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Any open failure, a missing file as well as a permission error, reads as no running
    // application.
    if (fd < 0) return coded(kRuntimeUnavailable);
    std::string text;
    struct stat st{};
    // Only a regular file is read; a directory, FIFO or device leaves readable false and ends as
    // invalid_runtime_descriptor.
    bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    // Reading stops as soon as the text passes the limit; e.g. a 40000-byte file is at 32768 after
    // four reads, not yet over, so a fifth read brings it to 40000 and it is refused.
    while (readable && text.size() <= kDescriptorLimit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; any other error clears readable, while end of file keeps
        // it true.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            readable = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!readable || text.size() > kDescriptorLimit) return coded(kInvalidDescriptor);

    // Nesting deeper than 16 fails the parse, and a top level that is not an object is refused.
    auto value = parse_json_tracking_duplicates(text, 16);
    if (!value || !value->is_object()) return coded(kInvalidDescriptor);
    auto descriptor = read_json_as<RuntimeDescriptor>(*value);
    // Every check maps to the same code: protocol version 1, a nonzero port, and a token of at
    // least 16 characters without control characters.
    if (!descriptor || descriptor->protocol_version != 1 || descriptor->port == 0 ||
        utf8_length(descriptor->token) < kMinimumTokenLength || has_control_character(descriptor->token))
        return coded(kInvalidDescriptor);
    return descriptor;
}

// One POST of {"method","params"} to the runtime; the answer's envelope as it came.
Result<json> call_runtime(const RuntimeDescriptor& descriptor, const std::string& method, const json& params,
                          const RuntimeCliServices& services) {
    // A new client per call, with no redirects, both timeouts from services and the 1 MiB body
    // cap; if it cannot be built, the runtime counts as unavailable.
    auto client = http::HttpClientBuilder()
                      .loopback()
                      .max_redirects(0)
                      .connect_timeout(services.connect_timeout)
                      .timeout(services.timeout)
                      .max_response_bytes(kResponseLimit)
                      .build();
    if (!client) return coded(kRuntimeUnavailable);
    json body = json::object();
    body["method"] = method;
    body["params"] = params;
    // The port comes from the descriptor and the token goes in the x-mivora-token header; the body
    // is serialized with sorted members.
    auto outcome = client->post(fmt::format("http://127.0.0.1:{}/api/v1/runtime", descriptor.port),
                                {{"x-mivora-token", descriptor.token}, {"Content-Type", "application/json"}},
                                to_json_text(sorted_json(std::move(body))));
    if (!outcome) {
        // A body that broke off or ran over the limit after an answer began is a bad answer; no
        // answer at all, or one that took too long, is no runtime.
        const auto& error = outcome.error();
        // A Request error that carries a status means an answer had begun, so the runtime is there
        // but its answer is bad.
        if (error.kind == http::ErrorKind::Request && error.status) return coded(kInvalidResponse);
        return coded(kRuntimeUnavailable);
    }
    auto envelope = parse_json_tracking_duplicates(outcome->body, kResponseDepthLimit);
    if (!envelope || !envelope->is_object()) return coded(kInvalidResponse);
    // Duplicate markers are removed only after a successful parse, so the checks below and every
    // caller see plain values.
    strip_duplicate_markers(*envelope);
    auto version = envelope->find("protocolVersion");
    auto ok = envelope->find("ok");
    // Only these two members are checked; data and error pass on exactly as they came.
    if (version == envelope->end() || !version->is_number_integer() || *version != 1) return coded(kInvalidResponse);
    if (ok == envelope->end() || !ok->is_boolean()) return coded(kInvalidResponse);
    return std::move(*envelope);
}

// Both forms sort members first and end with a newline; the indented form replaces invalid UTF-8
// instead of throwing.
std::string render(const json& envelope, bool compact) {
    const json sorted = sorted_json(envelope);
    if (compact) return to_json_text(sorted) + "\n";
    return sorted.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The envelope printed with its message, and the exit code it stands for.
RuntimeCliRun finish(json envelope, const RuntimeCliTexts& texts, bool compact) {
    RuntimeCliRun run;
    // Only ok equal to true prints as a success; envelopes from call_runtime and error_envelope
    // always carry a boolean ok.
    if (envelope.value("ok", false) == true) {
        run.output = render(envelope, compact);
        return run;
    }
    // Every failure starts at exit code 1, and only invalid_arguments raises it to 2.
    run.exit_code = 1;
    auto error = envelope.find("error");
    if (error != envelope.end() && error->is_object()) {
        auto code = error->find("code");
        if (code != error->end() && code->is_string()) {
            // The message is added to the error object in place before rendering, so runtime error
            // codes get a localized message too; an unlisted code gets the "unknown" text.
            const std::string text = code->get<std::string>();
            (*error)["message"] = runtime_cli_error_message(texts, text);
            if (text == kInvalidArguments) run.exit_code = 2;
        }
    }
    // Exit 2 is fixed so that a failed write cannot turn an argument fault into 0 or 1.
    run.exit_code_fixed = run.exit_code == 2;
    run.output = render(envelope, compact);
    return run;
}

RuntimeCliRun finish_error(std::string_view code, const RuntimeCliTexts& texts, bool compact) {
    return finish(error_envelope(code), texts, compact);
}

// When set, services.environment replaces the process environment for every lookup.
std::optional<std::string> variable(const RuntimeCliServices& services, std::string_view name) {
    return services.environment ? services.environment(name) : process_environment(name);
}

Result<fs::path> default_cli_shim_path() {
    auto data = runtime_data_dir();
    if (!data) return data;
    return terminal_cli_shim_path(*data);
}

// Precedence is --runtime-file, then a nonempty MIVORA_RUNTIME_FILE, then the injected or default
// descriptor path; an empty variable is ignored.
Result<fs::path> descriptor_path_for(const RuntimeCliArguments& arguments, const RuntimeCliServices& services) {
    if (arguments.runtime_file) return fs::path(*arguments.runtime_file);
    if (auto file = variable(services, "MIVORA_RUNTIME_FILE"); file && !file->empty()) return fs::path(*file);
    return services.descriptor_path ? services.descriptor_path() : runtime_descriptor_path();
}

// "path": where the launcher and the default descriptor are, whether or not they exist.
Result<json> local_paths(const RuntimeCliServices& services) {
    // Unlike a call, this reports the injected or default descriptor path and ignores
    // --runtime-file and MIVORA_RUNTIME_FILE.
    auto shim = services.cli_shim_path ? services.cli_shim_path() : default_cli_shim_path();
    if (!shim) return fail(shim.error());
    auto descriptor = services.descriptor_path ? services.descriptor_path() : runtime_descriptor_path();
    if (!descriptor) return fail(descriptor.error());
    json data = json::object();
    data["cliPath"] = display_path(*shim);
    data["runtimeFile"] = display_path(*descriptor);
    return data;
}

Result<json> install_kit(const RuntimeCliServices& services) {
    // This code has no entry in the message tables, so its message becomes the "unknown" text.
    if (!services.install_cli_kit) return fail("cli_kit_unavailable");
    auto shim = services.install_cli_kit();
    if (!shim) return fail(shim.error());
    return json{{"cliPath", display_path(*shim)}};
}

}  // namespace

// The order is fixed: parse, choose language, select command, answer local commands, then read the
// descriptor and call; each failure returns at once through finish_error.
RuntimeCliRun run_runtime_cli_command(const std::vector<std::string>& cli_args, const RuntimeCliServices& services) {
    auto arguments = parse_runtime_cli_arguments(cli_args);
    if (!arguments) {
        // The command line itself is at fault: "--lang" may be what is wrong, so only the
        // environment chooses the language.
        const auto& texts = runtime_cli_texts(runtime_cli_language(
            std::nullopt, variable(services, "MIVORA_CLI_LANGUAGE"), variable(services, "LANG")));
        // Whether to answer in JSON comes from scanning the raw arguments, because the failed
        // parse never set the flag.
        return finish_error(arguments.error(), texts, runtime_cli_wants_json(cli_args));
    }
    const auto& texts = runtime_cli_texts(runtime_cli_language(
        arguments->language, variable(services, "MIVORA_CLI_LANGUAGE"), variable(services, "LANG")));
    const bool compact = arguments->json;

    auto command = select_runtime_cli_command(*arguments);
    if (!command) return finish_error(command.error(), texts, compact);

    switch (command->kind) {
        case RuntimeCliCommandKind::Help: {
            std::string help = runtime_cli_help(texts);
            RuntimeCliRun run;
            // Help keeps exit code 0 even if writing it fails.
            run.exit_code_fixed = true;
            // Without --json the help text is printed bare, with no envelope.
            run.output = compact ? render(ok_envelope(json{{"help", std::move(help)}}), true) : std::move(help);
            return run;
        }
        case RuntimeCliCommandKind::Path:
        case RuntimeCliCommandKind::Install: {
            auto data = command->kind == RuntimeCliCommandKind::Path ? local_paths(services) : install_kit(services);
            if (!data) return finish_error(data.error(), texts, compact);
            return finish(ok_envelope(std::move(*data)), texts, compact);
        }
        case RuntimeCliCommandKind::Call: break;
    }

    // Only Call reaches this point; the descriptor is read again on every run, nothing is cached.
    auto path = descriptor_path_for(*arguments, services);
    if (!path) return finish_error(path.error(), texts, compact);
    auto descriptor = read_descriptor(*path);
    if (!descriptor) return finish_error(descriptor.error(), texts, compact);
    auto envelope = call_runtime(*descriptor, command->method, command->params, services);
    if (!envelope) return finish_error(envelope.error(), texts, compact);

    // A runtime error, or any answer under --json, is printed as an envelope like every other
    // call.
    if (command->prints_text && !compact && envelope->value("ok", false) == true) {
        // The output itself, byte for byte, with nothing added.
        auto data = envelope->find("data");
        // An ok answer without a string data.text is treated as invalid_runtime_response rather
        // than printed.
        if (data == envelope->end() || !data->is_object() || !data->contains("text") || !(*data)["text"].is_string())
            return finish_error(kInvalidResponse, texts, compact);
        RuntimeCliRun run;
        // The exit code stays 0 and no newline is added.
        run.output = (*data)["text"].get<std::string>();
        return run;
    }
    return finish(std::move(*envelope), texts, compact);
}

// E.g. EPIPE after a runtime error (code 1) still exits 0, ENOSPC exits 1, and a fixed code (help
// or 2) is returned whatever the write did.
int runtime_cli_exit_after_write(const RuntimeCliRun& run, int write_errno) {
    if (write_errno == 0 || run.exit_code_fixed) return run.exit_code;
    return write_errno == EPIPE ? 0 : 1;
}

std::optional<int> run_runtime_cli(const std::vector<std::string>& args, const RuntimeCliServices& services) {
    // Any other argument list returns nothing and leaves the SIGPIPE disposition untouched.
    if (args.size() < 2 || args[1] != "cli") return std::nullopt;
    // A reader that went away shows as EPIPE on the write, not as a signal that ends the process.
    ::signal(SIGPIPE, SIG_IGN);
    const RuntimeCliRun run =
        run_runtime_cli_command(std::vector<std::string>(args.begin() + 2, args.end()), services);
    std::string_view left = run.output;
    int write_errno = 0;
    while (!left.empty()) {
        // Partial writes loop until everything is written; a zero-byte write counts as EIO so the
        // loop cannot spin.
        ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_errno = n < 0 ? errno : EIO;
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return runtime_cli_exit_after_write(run, write_errno);
}

}  // namespace mivora
