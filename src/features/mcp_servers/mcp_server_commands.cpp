/*
 * Registers the MCP server commands on the command table. The list, add, update and delete rows
 * each wrap their call in queued(...) on one shared serial queue. As a result, an edit and a list
 * that follows it are handled in the order they arrived. The test row is registered as async and
 * runs through the task runtime's blocking pool instead of that queue. Each row names the request
 * members its arguments come from, such as "projectPath" for the project.
 */
#include "features/mcp_servers/mcp_server_commands.hpp"

#include "core/task_runtime.hpp"
#include "features/mcp_servers/mcp_catalog.hpp"
#include "features/mcp_servers/mcp_editing.hpp"
#include "features/mcp_servers/mcp_server_test.hpp"
#include "ipc/serial_queue.hpp"

namespace mivora {

namespace {

// The MCP rows run one after another, in arrival order, off the main thread.
ipc::SerialQueue& mcp_queue() {
    // Built on first use and returned by reference to every queued row, so all four share this one
    // queue.
    static ipc::SerialQueue queue;
    return queue;
}

Result<McpServerTestResult> test_mcp_server_command(std::string agent, std::string scope, std::string name,
                                                    OptionalProject project) {
    // The arguments are moved into the lambda so that it owns them for as long as the blocking
    // work runs; "test_mcp_server" names the task.
    return TaskRuntime::shared().run_blocking<McpServerTestResult>(
        "test_mcp_server", [agent = std::move(agent), scope = std::move(scope), name = std::move(name),
                            project = std::move(project)] { return run_mcp_server_test(agent, scope, name, project); });
}

}  // namespace

void register_mcp_server_commands(ipc::CommandTable& t) {
    using namespace ipc;
    t.sync("list_mcp_servers",
           queued(mcp_queue(), [](std::string agent, OptionalProject project) { return list_mcp_servers(agent, project); }),
           answer_later<McpServerCatalog>(), arg<std::string>("agent"), arg<OptionalProject>("projectPath"));
    t.sync("add_mcp_server",
           queued(mcp_queue(),
                  [](std::string agent, std::string scope, std::string name, McpServerConfig config,
                     OptionalProject project) { return add_mcp_server(agent, scope, name, config, project); }),
           answer_later<McpServerInfo>(), arg<std::string>("agent"), arg<std::string>("scope"),
           arg<std::string>("name"), arg<McpServerConfig>("config"), arg<OptionalProject>("projectPath"));
    t.sync("update_mcp_server",
           queued(mcp_queue(),
                  [](std::string agent, std::string scope, std::string name, McpServerConfig config,
                     OptionalProject project) { return update_mcp_server(agent, scope, name, config, project); }),
           answer_later<McpServerInfo>(), arg<std::string>("agent"), arg<std::string>("scope"),
           arg<std::string>("name"), arg<McpServerConfig>("config"), arg<OptionalProject>("projectPath"));
    t.sync("delete_mcp_server",
           queued(mcp_queue(),
                  [](std::string agent, std::string scope, std::string name, OptionalProject project) {
                      return delete_mcp_server(agent, scope, name, project);
                  }),
           answer_later<void>(), arg<std::string>("agent"), arg<std::string>("scope"), arg<std::string>("name"),
           arg<OptionalProject>("projectPath"));
    // Not queued: the test only reads the config, so it does not wait behind edits on the queue
    // and does not hold the queue during its wait.
    t.async("test_mcp_server", test_mcp_server_command, arg<std::string>("agent"), arg<std::string>("scope"),
            arg<std::string>("name"), arg<OptionalProject>("projectPath"));
}

}  // namespace mivora
