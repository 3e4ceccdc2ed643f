#pragma once
// `mivora cli …`: the command-line client of the running application's runtime RPC.
//
// It reads the runtime descriptor ("--runtime-file", else MIVORA_RUNTIME_FILE, else
// <data>/runtime-v1.json), sends one POST to 127.0.0.1:<port>/api/v1/runtime with the descriptor's
// token, and prints one result on standard output: the answer's envelope (indented, or compact with
// "--json"), or for "terminal read" without "--json" the output text exactly as it came. Every error
// is an envelope {"error":{"code":…,"message":…},"ok":false,"protocolVersion":1} whose message is in
// the chosen language. Exit codes: 0 success (and help), 1 a connection or runtime error, 2 a bad
// command line. The client never waits for an application to come: a missing descriptor, a dead
// process's port or a silent one end with "runtime_unavailable" within the time limits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_config/agent_config_paths.hpp"
#include "core/result.hpp"

namespace mivora {

// What the client reaches outside itself; each empty member takes the real one.
struct RuntimeCliServices {
    EnvironmentLookup environment;                                 // the process's environment
    std::function<Result<std::filesystem::path>()> descriptor_path;  // runtime_descriptor_path
    std::function<Result<std::filesystem::path>()> cli_shim_path;    // <data>/cli/mivora
    // "install": writes the command-line kit and gives the launcher's path. Empty: "install" fails
    // with "cli_kit_unavailable".
    std::function<Result<std::filesystem::path>()> install_cli_kit;
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds timeout{10000};  // the whole exchange
};

// One run of the client: what it prints and its exit code.
struct RuntimeCliRun {
    int exit_code = 0;
    std::string output;
    // Help and argument faults keep their exit code when the output cannot be written.
    bool exit_code_fixed = false;
};

// Runs the client over the arguments after "cli".
RuntimeCliRun run_runtime_cli_command(const std::vector<std::string>& cli_args, const RuntimeCliServices& services = {});

// The exit code after writing a run's output: a closed pipe still counts as success, any other
// write failure as 1 (unless the run's code is fixed).
int runtime_cli_exit_after_write(const RuntimeCliRun& run, int write_errno);

// The command-line client face: returns an exit code when the first argument after the program
// name is "cli" (the client then ran to its end and wrote its output), otherwise nothing.
std::optional<int> run_runtime_cli(const std::vector<std::string>& args, const RuntimeCliServices& services = {});

}  // namespace mivora
