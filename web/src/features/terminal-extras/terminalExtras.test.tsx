// @vitest-environment jsdom
// A terminal view with a fake back end: what a screenshot paste and a file drop type into the
// session's input.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import type { WorkspaceSession } from "../sessions/sessionTypes";

const bridge = vi.hoisted(() => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    HTMLCanvasElement.prototype.getContext = (() => null) as unknown as typeof HTMLCanvasElement.prototype.getContext;
    const calls: Array<[string, unknown]> = [];
    return {
        calls,
        invoke: vi.fn(async (cmd: string, args?: unknown) => {
            calls.push([cmd, args]);
            if (cmd === "pty_get_size") return { rows: 24, cols: 80, instanceId: 1 };
            if (cmd === "save_terminal_clipboard_image") return { path: "/cache/terminal-paste-images/ab12.png", referenceId: "ref-1" };
            return null;
        }),
    };
});

vi.mock("../../bridge", () => ({
    invoke: bridge.invoke,
    onWebMessage: () => () => {},
    listen: async () => () => {},
    emit: async () => {},
    onBridgeReconnect: () => () => {},
    onBridgeConnectionState: () => () => {},
}));

import { TerminalView } from "../../terminal/TerminalView";
import { AGENT_FILES_MIME } from "./insertedText";

const until = async (check: () => boolean) => {
    for (let i = 0; i < 300 && !check(); i += 1) await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(check()).toBe(true);
};
const callsOf = (name: string) => bridge.calls.filter(([cmd]) => cmd === name).map(([, args]) => args);
const typed = () => callsOf("pty_input").map((args) => (args as { data: string }).data);

function session(patch: Partial<WorkspaceSession> = {}): WorkspaceSession {
    return { id: "s-1", path: "/p", name: "agent", createdAt: 1, agentId: "claude", isActive: true, status: "running", statusRevision: 1, ...patch };
}

function screen(container: HTMLElement): HTMLElement {
    return container.querySelector("[data-mivora-terminal]")!;
}

function pasteImage(target: HTMLElement, bytes: Uint8Array<ArrayBuffer>, type = "image/png") {
    const file = new File([bytes], "shot.png", { type });
    const event = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "clipboardData", { value: { items: [{ kind: "file", type, getAsFile: () => file }] } });
    target.dispatchEvent(event);
    return event;
}

function drop(target: HTMLElement, data: Record<string, string>) {
    const event = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "dataTransfer", { value: { types: Object.keys(data), getData: (type: string) => data[type] ?? "" } });
    target.dispatchEvent(event);
}

beforeAll(() => {
    initI18n();
});

afterEach(() => {
    cleanup();
    bridge.calls.length = 0;
});

describe("screenshots and drops in a terminal", () => {
    it("a 10 MiB screenshot pasted into an agent is saved, kept and typed as its file reference", async () => {
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session()} />);
        await until(() => callsOf("pty_output_subscribe").length > 0);
        const bytes = new Uint8Array(10 * 1024 * 1024);
        bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        const event = pasteImage(screen(view.container), bytes);
        expect(event.defaultPrevented).toBe(true);
        await until(() => typed().length > 0);
        const [save] = callsOf("save_terminal_clipboard_image") as Array<{ sessionId: string; dataBase64: string; mimeType: string }>;
        expect(save!.sessionId).toBe("s-1");
        expect(save!.mimeType).toBe("image/png");
        expect(save!.dataBase64.length).toBe(13_981_016);
        expect(callsOf("retain_clipboard_image")).toEqual([{ sessionId: "s-1", referenceId: "ref-1" }]);
        expect(typed()).toEqual([" @/cache/terminal-paste-images/ab12.png "]);
    });

    it("a screenshot pasted into a plain shell is refused and nothing is saved", async () => {
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ agentId: "powershell" })} />);
        await until(() => callsOf("pty_output_subscribe").length > 0);
        pasteImage(screen(view.container), new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
        await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
        expect(callsOf("save_terminal_clipboard_image")).toEqual([]);
        expect(typed()).toEqual([]);
    });

    const entries = [
        { path: "/p/my dir", kind: "directory" },
        { path: "/p/it's $(rm -rf ~)\n.txt", kind: "file" },
    ];
    const payload = JSON.stringify({ type: "mivora-agent-files", projectPath: "/p", entries });

    it("files dropped on a shell arrive as single-quoted words", async () => {
        const shell = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ agentId: "powershell" })} />);
        await until(() => callsOf("pty_output_subscribe").length > 0);
        drop(screen(shell.container), { [AGENT_FILES_MIME]: payload });
        await until(() => typed().length > 0);
        expect(typed()).toEqual([`'/p/my dir' '/p/it'\\''s $(rm -rf ~)'$'\\012''.txt'`]);
    });

    it("files dropped on Codex arrive as its references", async () => {
        const codex = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session({ agentId: "codex" })} />);
        await until(() => callsOf("pty_output_subscribe").length > 0);
        drop(screen(codex.container), { [AGENT_FILES_MIME]: payload });
        await until(() => typed().length > 0);
        expect(typed()).toEqual([`"/p/my dir" (directory) "/p/it's $(rm -rf ~) .txt"`]);
    });

    it("a desktop drop naming another host inserts nothing", async () => {
        const view = render(<TerminalView sessionId="s-1" projectPath="/p" active session={session()} />);
        await until(() => callsOf("pty_output_subscribe").length > 0);
        drop(screen(view.container), { "text/uri-list": "file://fileserver/share/a.txt\r\n" });
        await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
        expect(callsOf("resolve_terminal_link")).toEqual([]);
        expect(typed()).toEqual([]);
    });
});
