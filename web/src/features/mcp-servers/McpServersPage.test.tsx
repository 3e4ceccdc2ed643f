// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

import { appStore } from "../../app/appStores";
import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import type { McpServerCommands } from "./commands";
import type { McpServerCatalog, McpServerInfo } from "./mcpServers";
import { McpServersView } from "./McpServersPage";

beforeAll(async () => {
    initI18n();
    installBrowserStubs();
    await changeInterfaceLanguage("en-US");
});
afterEach(cleanup);

function fakeCommands(servers: McpServerInfo[]) {
    const catalog: McpServerCatalog = { servers, scopeConfigPaths: { user: "/h/.claude.json" }, workspaceConfigPath: null, userConfigPath: "/h/.claude.json" };
    return {
        list: vi.fn(async () => catalog),
        add: vi.fn(async (_agent, scope: string, name: string, config) => ({ name, scope, serverType: config.type ?? "stdio", command: config.command, args: config.args ?? [], env: config.env ?? {}, headers: config.headers ?? {}, url: config.url, configPath: "/h/.claude.json" }) as McpServerInfo),
        update: vi.fn(),
        remove: vi.fn(async () => null),
        test: vi.fn(async () => ({ success: false, message: "Failed to start MCP server: exited with status 1" })),
        openPath: vi.fn(async () => null),
    } satisfies Record<keyof McpServerCommands, unknown>;
}

describe("the MCP servers page", () => {
    it("lists servers with masked secrets, tests one and adds a remote server through the form", async () => {
        appStore.setState({ currentProjectPath: null });
        const commands = fakeCommands([
            { name: "docs", serverType: "stdio", command: "npx", args: ["-y"], env: { TOKEN: "sk-very-secret" }, headers: {}, scope: "user", configPath: "/h/.claude.json" },
        ]);
        const { container } = render(<McpServersView commands={commands as unknown as McpServerCommands} />);
        await waitFor(() => expect(container.querySelector('[data-mcp-server="docs"]')).not.toBeNull());
        expect(commands.list).toHaveBeenCalledWith("claude", null);
        expect(container.textContent).toContain("TOKEN=");
        expect(container.textContent).not.toContain("sk-very-secret");

        await act(async () => fireEvent.click(container.querySelector('[data-mcp-action="test"]')!));
        await waitFor(() => expect(container.querySelector('[data-mcp-test-result="failure"]')?.textContent).toBe("Failed to start MCP server: exited with status 1"));

        await act(async () => fireEvent.click(container.querySelector('[data-mcp-action="add"]')!));
        const form = await waitFor(() => {
            const found = document.querySelector('[data-mcp-form="add"]');
            expect(found).not.toBeNull();
            return found as HTMLElement;
        });
        fireEvent.change(screen.getByLabelText("name"), { target: { value: " web " } });
        await act(async () => fireEvent.click(screen.getByText("sse")));
        // An empty address is refused before anything is sent.
        await act(async () => fireEvent.click(screen.getByText("Save")));
        expect(form.querySelector('[data-form-error="urlRequired"]')).not.toBeNull();
        expect(commands.add).not.toHaveBeenCalled();
        fireEvent.change(screen.getByLabelText("url"), { target: { value: " https://h/sse " } });
        await act(async () => fireEvent.click(screen.getByText("Save")));
        await waitFor(() => expect(commands.add).toHaveBeenCalledWith("claude", "user", "web", { type: "sse", url: "https://h/sse" }, null));
        await waitFor(() => expect(container.querySelector('[data-mcp-server="web"]')).not.toBeNull());
    });
});
