// Wrappers of the MCP server commands of the settings page.
import { invoke } from "../../bridge";
import type { McpAgent, McpServerCatalog, McpServerConfig, McpServerInfo, McpServerTestResult } from "./mcpServers";

export const mcpServerCommands = {
    list: (agent: McpAgent, projectPath: string | null) => invoke<McpServerCatalog>("list_mcp_servers", { agent, projectPath }),
    add: (agent: McpAgent, scope: string, name: string, config: McpServerConfig, projectPath: string | null) =>
        invoke<McpServerInfo>("add_mcp_server", { agent, scope, name, config, projectPath }),
    update: (agent: McpAgent, scope: string, name: string, config: McpServerConfig, projectPath: string | null) =>
        invoke<McpServerInfo>("update_mcp_server", { agent, scope, name, config, projectPath }),
    remove: (agent: McpAgent, scope: string, name: string, projectPath: string | null) =>
        invoke<null>("delete_mcp_server", { agent, scope, name, projectPath }),
    test: (agent: McpAgent, scope: string, name: string, projectPath: string | null) =>
        invoke<McpServerTestResult>("test_mcp_server", { agent, scope, name, projectPath }),
    openPath: (path: string) => invoke<null>("open_in_explorer", { path }),
};

export type McpServerCommands = typeof mcpServerCommands;
