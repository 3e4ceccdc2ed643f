import { describe, expect, it } from "vitest";
import { configFromForm, emptyForm, filterServers, formFromServer, maskValue, scopeCounts, validateForm, withSavedServer, type McpServerInfo } from "./mcpServers";

function server(name: string, scope: string, patch: Partial<McpServerInfo> = {}): McpServerInfo {
    return { name, serverType: "stdio", command: "c", args: [], env: {}, headers: {}, scope, configPath: "/x", ...patch };
}

describe("the MCP server form", () => {
    it("sends a stdio config with trimmed command, argument lines and the later of two same-key rows", () => {
        const form = {
            ...emptyForm(),
            name: " docs ",
            command: "  npx ",
            args: " -y \n\n  @scope/srv  \n",
            cwd: "  ",
            env: [
                { key: " TOKEN ", value: " first " },
                { key: "", value: "dropped" },
                { key: "TOKEN", value: "second " },
            ],
            headers: [{ key: "  ", value: "x" }],
        };
        expect(validateForm(form)).toBeNull();
        expect(configFromForm(form)).toEqual({ command: "npx", args: ["-y", "@scope/srv"], env: { TOKEN: "second " } });
    });

    it("sends a remote config with its type and trimmed address, and refuses an empty one", () => {
        const form = { ...emptyForm(), name: "r", type: "sse" as const, url: "  https://h/sse ", cwd: " /w ", headers: [{ key: "A", value: "1" }, { key: "A", value: "2" }] };
        expect(configFromForm(form)).toEqual({ type: "sse", url: "https://h/sse", headers: { A: "2" }, cwd: "/w" });
        expect(validateForm({ ...form, url: "   " })).toBe("urlRequired");
        expect(validateForm({ ...form, name: " " })).toBe("nameRequired");
        expect(validateForm({ ...emptyForm(), name: "s", command: " " })).toBe("commandRequired");
    });

    it("round-trips a listed server through the form", () => {
        const listed = server("w", "user", { serverType: "http", command: undefined, url: "https://h", headers: { Authorization: "Bearer t" } });
        expect(configFromForm(formFromServer(listed))).toEqual({ type: "http", url: "https://h", headers: { Authorization: "Bearer t" } });
        expect(formFromServer(server("s", "user", { serverType: "grpc" })).type).toBe("stdio");
    });
});

describe("the MCP server list", () => {
    it("filters by scope and name and counts after the search", () => {
        const servers = [server("Alpha", "user"), server("beta", "user"), server("alphabet", "project")];
        expect(filterServers(servers, "all", " ALPHA ").map((s) => s.name)).toEqual(["Alpha", "alphabet"]);
        expect(filterServers(servers, "project", "").map((s) => s.name)).toEqual(["alphabet"]);
        expect(scopeCounts(servers, "alpha")).toEqual({ user: 1, project: 1 });
    });

    it("replaces a saved server of the same scope and name and never shows secret characters", () => {
        const servers = [server("a", "user"), server("a", "project")];
        const saved = server("a", "project", { command: "new" });
        expect(withSavedServer(servers, saved)).toEqual([servers[0], saved]);
        expect(withSavedServer(servers, server("b", "user"))).toHaveLength(3);
        expect(maskValue("sk-secret")).not.toContain("s");
        expect(maskValue("")).toBe("");
    });
});
