import { describe, expect, it } from "vitest";
import {
    commandFromDraft,
    isUsable,
    mergeUsage,
    orderByUsage,
    sanitizeQuickCommand,
    scriptCommand,
    searchQuickCommands,
    type QuickCommand,
} from "./quickCommands";

function command(id: string, label: string, text = "echo", extra: Partial<QuickCommand> = {}): QuickCommand {
    return { id, label, action: "terminal-command", command: text, appendEnter: true, scope: { type: "repository", repositoryId: "/p" }, ...extra };
}

describe("quick command search and order", () => {
    it("ranks exact, prefix, word start and inner matches, labels before command text", () => {
        const list = [
            command("1", "rebuild all"),
            command("2", "deploy", "npm run build"),
            command("3", "Build"),
            command("4", "build  docs"),
            command("5", "prebuilds"),
            command("6", "unrelated"),
        ];
        expect(searchQuickCommands(list, "  build ").map((c) => c.id)).toEqual(["3", "4", "1", "5", "2"]);
        // White space of any kind counts as one space on both sides.
        expect(searchQuickCommands(list, "build\u3000docs").map((c) => c.id)).toEqual(["4"]);
        expect(searchQuickCommands(list, "x".repeat(2049))).toEqual([]);
        expect(searchQuickCommands(list, "中".repeat(683))).toEqual([]); // 2,049 bytes
    });

    it("lists the most recently used first and keeps the order of the rest", () => {
        const list = [command("a", "A"), command("b", "B"), command("c", "C"), command("d", "D")];
        expect(orderByUsage(list, { c: 20, a: 5 }).map((c) => c.id)).toEqual(["c", "a", "b", "d"]);
    });

    it("keeps only positive whole times and the later one per id", () => {
        expect(mergeUsage({ a: 10, b: 3 }, { a: 5, b: 7, c: -1, d: 1.5, e: "9", f: 4 })).toEqual({ a: 10, b: 7, f: 4 });
        expect(mergeUsage({ a: 1 }, null)).toEqual({ a: 1 });
    });
});

describe("quick command records", () => {
    it("reads loaded entries and refuses broken ones", () => {
        const scope = { type: "repository", repositoryId: "/p" };
        expect(sanitizeQuickCommand({ id: "x", label: "L", action: "terminal-command", command: "ls", scope })).toMatchObject({ appendEnter: true });
        expect(sanitizeQuickCommand({ id: "x", label: "L", action: "agent-prompt", command: "hi", agentId: "codex", appendEnter: false, scope })).toMatchObject({
            agentId: "codex",
            appendEnter: false,
        });
        for (const broken of [
            null,
            { id: " ", label: "L", action: "terminal-command", command: "", scope },
            { id: "x", label: "L", action: "script", command: "", scope },
            { id: "x", label: "L".repeat(81), action: "terminal-command", command: "", scope },
            { id: "x", label: "L", action: "terminal-command", command: "", scope: { type: "global" } },
        ])
            expect(sanitizeQuickCommand(broken)).toBeNull();
    });

    it("counts a command usable only with a label, a text and, for a prompt, a known agent", () => {
        expect(isUsable(command("a", "A", "ls"), [])).toBe(true);
        expect(isUsable(command("a", " ", "ls"), [])).toBe(false);
        expect(isUsable(command("a", "A", "  "), [])).toBe(false);
        const prompt = command("a", "A", "review", { action: "agent-prompt", agentId: "codex" });
        expect(isUsable(prompt, ["claude"])).toBe(false);
        expect(isUsable(prompt, ["codex"])).toBe(true);
    });

    it("builds the saved command from a draft", () => {
        const draft = { label: "  Test ", action: "terminal-command" as const, agentId: null, command: "cat <<EOF\nhi\nEOF\n\n", appendEnter: true };
        expect(commandFromDraft(draft, "/p", "id1")).toEqual({
            id: "id1",
            label: "Test",
            action: "terminal-command",
            command: "cat <<EOF\nhi\nEOF",
            appendEnter: true,
            scope: { type: "repository", repositoryId: "/p" },
        });
        expect(commandFromDraft(draft, null, "id1")).toBe("projectRequired");
        expect(commandFromDraft({ ...draft, label: " " }, "/p", "id1")).toBe("labelRequired");
        expect(commandFromDraft({ ...draft, action: "agent-prompt" }, "/p", "id1")).toBe("agentRequired");
    });

    it("writes a chosen script as a command relative to the project", () => {
        for (const [path, expected, label] of [
            ["/p/tools/x.py", "python3 ./tools/x.py", "x"],
            ["/p/run.sh", "bash ./run.sh", "run"],
            ["/p/a/b.BASH", "bash ./a/b.BASH", "b"],
            ["/p/s.ts", "node ./s.ts", "s"],
            ["/p/web/s.js", "node ./web/s.js", "s"],
            ["/p/ci/w.ps1", "powershell -ExecutionPolicy Bypass -File .\\ci\\w.ps1", "w"],
            ["/p/x.bat", ".\\x.bat", "x"],
            ["/p/tools/y.CMD", ".\\tools/y.CMD", "y"],
            ["/p/bin/tool", ".\\bin/tool", "tool"],
            ["/p/.env.sh", "bash ./.env.sh", ".env"],
            ["/p/my dir/it's.sh", "bash './my dir/it'\\''s.sh'", "it's"],
            ["/p/a;$(x).py", "python3 './a;$(x).py'", "a;$(x)"],
            ["/other/x.py", "python3 /other/x.py", "x"],
            ["/pp/run.sh", "bash /pp/run.sh", "run"],
            ["/other/w.ps1", "powershell -ExecutionPolicy Bypass -File /other/w.ps1", "w"],
            ["/other/x.bat", "/other/x.bat", "x"],
        ] as const) {
            expect(scriptCommand("/p/", path), path).toEqual({ command: expected, label });
        }
    });
});
