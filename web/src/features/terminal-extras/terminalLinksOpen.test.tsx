// @vitest-environment jsdom
// The links of a terminal view over a stand-in emulator: what a click on a printed address, a
// compiler error and a program's own hyperlink opens.
import { afterEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => {
    const calls: Array<[string, unknown]> = [];
    return {
        calls,
        invoke: vi.fn(async (cmd: string, args?: unknown) => {
            calls.push([cmd, args]);
            if (cmd === "resolve_terminal_link") {
                const path = (args as { path: string }).path;
                if (path === "src/a.c" || path === "/p/src/a.c")
                    return { targets: [{ path: "/p/src/a.c", kind: "file", inProject: true, projectRelativePath: "src/a.c" }], truncated: false };
                return { targets: [], truncated: false };
            }
            return null;
        }),
    };
});

vi.mock("../../bridge", () => ({ invoke: bridge.invoke }));
vi.mock("antd", () => ({ Modal: { confirm: (options: { onOk?: () => unknown }) => void options.onOk?.(), info: () => ({ destroy() {}, update() {} }) } }));

import type { ILinkProvider, ILink } from "@xterm/xterm";
import type { TerminalInputQueue } from "../../terminal/inputQueue";
import type { TerminalMount } from "../../terminal/terminalMount";
import { registerProjectFileOpener } from "./linkOpening";
import { installTerminalExtras } from "./terminalExtras";

const callsOf = (name: string) => bridge.calls.filter(([cmd]) => cmd === name).map(([, args]) => args);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function standIn(lines: string[]) {
    let provider: ILinkProvider | null = null;
    const options: { linkHandler?: { activate(event: MouseEvent, uri: string): void } | null } = {};
    const term = {
        options,
        cols: 80,
        modes: { bracketedPasteMode: false },
        hasSelection: () => false,
        registerLinkProvider: (p: ILinkProvider) => {
            provider = p;
            return { dispose() {} };
        },
        buffer: { active: { getLine: (y: number) => (y < lines.length ? { isWrapped: false, translateToString: () => lines[y]! } : undefined) } },
    };
    const teardowns: Array<() => void> = [];
    const mount = {
        term,
        container: document.createElement("div"),
        sessionId: "s-1",
        props: { projectPath: "/p" },
        disposed: false,
        session: () => ({ agentId: "claude", isActive: true, status: "running" }),
        acceptsInput: () => true,
        onDispose: (fn: () => void) => teardowns.push(fn),
    } as unknown as TerminalMount;
    const queue = { enqueue: vi.fn(async () => true) } as unknown as TerminalInputQueue;
    installTerminalExtras(mount, queue);
    const links = (row: number) =>
        new Promise<ILink[]>((resolve) => provider!.provideLinks(row + 1, (found) => resolve(found ?? [])));
    return { links, options, dispose: () => teardowns.forEach((fn) => fn()) };
}

const click = (patch: Partial<MouseEvent> = {}) => ({ button: 0, altKey: false, ctrlKey: false, metaKey: false, ...patch }) as MouseEvent;

afterEach(() => {
    bridge.calls.length = 0;
    registerProjectFileOpener(null);
});

describe("opening terminal links", () => {
    it("an address printed by echo opens in the browser after the confirmation", async () => {
        const view = standIn(["$ echo https://example.com/docs?q=1."]);
        const [link] = await view.links(0);
        expect(link!.text).toBe("https://example.com/docs?q=1");
        expect(link!.range).toEqual({ start: { x: 8, y: 1 }, end: { x: 35, y: 1 } });
        link!.activate(click(), link!.text);
        await settle();
        expect(callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/docs?q=1" }]);
        view.dispose();
    });

    it("a compiler error opens the project file at its line and column; a missing file gets no link", async () => {
        const opened: unknown[] = [];
        registerProjectFileOpener(async (request) => {
            opened.push(request);
            return true;
        });
        const view = standIn(["src/a.c:12:5: error: expected ';' in gone/b.c:3"]);
        const links = await view.links(0);
        expect(links.map((link) => link.text)).toEqual(["src/a.c:12:5"]);
        links[0]!.activate(click({ ctrlKey: true }), links[0]!.text);
        for (let i = 0; i < 5; i++) await settle();
        expect(opened).toEqual([{ projectPath: "/p", path: "/p/src/a.c", line: 12, column: 5 }]);
        view.dispose();
    });

    it("a hyperlink opens its address or its local file; a file URI naming another host is refused", async () => {
        const view = standIn([""]);
        const handler = view.options.linkHandler!;
        handler.activate(click(), "https://example.com/osc8");
        await settle();
        expect(callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/osc8" }]);

        handler.activate(click(), "file://fileserver/share/a.c");
        handler.activate(click(), "smb://fileserver/share/a.c");
        await settle();
        expect(callsOf("resolve_terminal_link")).toEqual([]);

        handler.activate(click(), "file:///p/src/a.c");
        for (let i = 0; i < 5; i++) await settle();
        expect(callsOf("resolve_terminal_link")).toEqual([{ projectPath: "/p", workingDirectory: "", path: "/p/src/a.c" }]);
        // No file view registered: the system opens it.
        expect(callsOf("open_in_associated_application")).toEqual([{ path: "/p/src/a.c" }]);
        view.dispose();
    });
});
