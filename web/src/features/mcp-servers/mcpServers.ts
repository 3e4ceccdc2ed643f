// The MCP servers page's model: the agents and their scopes, the list's filters, the form and the
// config it sends, and the masking of secret values. Pure; the page renders it.
//
// Invariants:
// - A config sent for "stdio" has a trimmed command and trimmed, non-empty argument lines; any other
//   type has its type and a trimmed URL. "env" and "headers" appear only with at least one row whose
//   trimmed key is not blank; keys are trimmed, values kept as typed, and a later row of the same
//   key wins. "cwd" appears only when the trimmed folder is not empty.
// - Values of "env" and "headers" are never shown in the list (maskValue), only in the form, and
//   there only once the user asks for them.

export type McpAgent = "claude" | "codex" | "qoder" | "antigravity" | "opencode";
export type McpServerType = "stdio" | "http" | "sse" | "ws";

export interface McpServerConfig {
    type?: string;
    command?: string;
    args?: string[];
    env?: Record<string, string>;
    url?: string;
    headers?: Record<string, string>;
    cwd?: string;
}

export interface McpServerInfo {
    name: string;
    serverType: string;
    command?: string;
    args: string[];
    env: Record<string, string>;
    url?: string;
    headers: Record<string, string>;
    cwd?: string;
    scope: string;
    configPath: string;
}

export interface McpServerCatalog {
    servers: McpServerInfo[];
    scopeConfigPaths: Record<string, string>;
    workspaceConfigPath: string | null;
    userConfigPath: string;
}

export interface McpServerTestResult {
    success: boolean;
    message: string;
}

/** The agents with MCP management (every one but Pi), in the switch's order. */
export const MCP_AGENTS: readonly McpAgent[] = ["claude", "codex", "qoder", "antigravity", "opencode"];

/** The scopes of an agent; the project scopes need an open project. */
export function mcpScopes(agent: McpAgent): readonly string[] {
    return agent === "claude" || agent === "qoder" ? ["user", "local", "project"] : ["user", "workspace"];
}

export function scopeNeedsProject(scope: string): boolean {
    return scope !== "user";
}

/** The transports the agent accepts (the back end checks again). */
export function mcpTypes(agent: McpAgent): readonly McpServerType[] {
    return agent === "claude" || agent === "qoder" ? ["stdio", "http", "sse", "ws"] : ["stdio", "http"];
}

export type ScopeFilter = "all" | string;

export function filterServers(servers: readonly McpServerInfo[], scope: ScopeFilter, search: string): McpServerInfo[] {
    const needle = search.trim().toLowerCase();
    return servers.filter((server) => (scope === "all" || server.scope === scope) && (needle === "" || server.name.toLowerCase().includes(needle)));
}

export function scopeCounts(servers: readonly McpServerInfo[], search: string): Record<string, number> {
    const counts: Record<string, number> = {};
    for (const server of filterServers(servers, "all", search)) counts[server.scope] = (counts[server.scope] ?? 0) + 1;
    return counts;
}

/** How a secret value stands in the list: never any of its characters. */
export function maskValue(value: string): string {
    return value === "" ? "" : "••••••";
}

export interface KeyValueRow {
    key: string;
    value: string;
}

export interface McpServerForm {
    name: string;
    type: McpServerType;
    command: string;
    /** One argument per line. */
    args: string;
    cwd: string;
    url: string;
    env: KeyValueRow[];
    headers: KeyValueRow[];
}

export function emptyForm(): McpServerForm {
    return { name: "", type: "stdio", command: "", args: "", cwd: "", url: "", env: [], headers: [] };
}

function rowsOf(map: Record<string, string>): KeyValueRow[] {
    return Object.entries(map).map(([key, value]) => ({ key, value }));
}

export function formFromServer(server: McpServerInfo): McpServerForm {
    const type = (["stdio", "http", "sse", "ws"] as const).find((t) => t === server.serverType) ?? "stdio";
    return {
        name: server.name,
        type,
        command: server.command ?? "",
        args: server.args.join("\n"),
        cwd: server.cwd ?? "",
        url: server.url ?? "",
        env: rowsOf(server.env),
        headers: rowsOf(server.headers),
    };
}

function mapOf(rows: readonly KeyValueRow[]): Record<string, string> | undefined {
    const out: Record<string, string> = {};
    let any = false;
    for (const row of rows) {
        const key = row.key.trim();
        if (key === "") continue;
        out[key] = row.value;
        any = true;
    }
    return any ? out : undefined;
}

export type FormError = "nameRequired" | "commandRequired" | "urlRequired";

/** The form's first problem, or null. */
export function validateForm(form: McpServerForm): FormError | null {
    if (form.name.trim() === "") return "nameRequired";
    if (form.type === "stdio" ? form.command.trim() === "" : form.url.trim() === "") return form.type === "stdio" ? "commandRequired" : "urlRequired";
    return null;
}

/** The config the form sends. */
export function configFromForm(form: McpServerForm): McpServerConfig {
    const config: McpServerConfig =
        form.type === "stdio"
            ? {
                  command: form.command.trim(),
                  args: form.args
                      .split("\n")
                      .map((line) => line.trim())
                      .filter((line) => line !== ""),
              }
            : { type: form.type, url: form.url.trim() };
    const env = mapOf(form.env);
    if (env) config.env = env;
    const headers = mapOf(form.headers);
    if (headers) config.headers = headers;
    const cwd = form.cwd.trim();
    if (cwd !== "") config.cwd = cwd;
    return config;
}

/** The list after a save: the returned server replaces the one of the same scope and name, or joins. */
export function withSavedServer(servers: readonly McpServerInfo[], saved: McpServerInfo): McpServerInfo[] {
    const at = servers.findIndex((s) => s.scope === saved.scope && s.name === saved.name);
    if (at < 0) return [...servers, saved];
    const next = servers.slice();
    next[at] = saved;
    return next;
}

export function withoutServer(servers: readonly McpServerInfo[], scope: string, name: string): McpServerInfo[] {
    return servers.filter((s) => !(s.scope === scope && s.name === name));
}

/** The key of a row's test result. */
export function serverKey(server: Pick<McpServerInfo, "scope" | "name">): string {
    return `${server.scope}\u0000${server.name}`;
}
