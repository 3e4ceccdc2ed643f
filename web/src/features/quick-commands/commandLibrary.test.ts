import { describe, expect, it } from "vitest";
import { draftFromForm, emptyCommandForm, filterCommands, pageOf, splitTags, stripTerminalEscapes } from "./commandLibrary";
import type { CommandInfo } from "./commands";

function info(name: string, extra: Partial<CommandInfo> = {}): CommandInfo {
    return {
        id: name, name, description: "", template: "echo", commandPreview: "echo", shell: "default", cwdMode: "project", cwdPath: null, tags: [],
        requiresConfirm: true, runInNewSession: false, filePath: `/p/.claude/commands/${name}.md`, sourceDir: "/p/.claude/commands", supportsTestRun: true, ...extra,
    };
}

describe("the command library form", () => {
    it("splits tags at both commas and drops blanks", () => {
        expect(splitTags("build， test ,, , deploy")).toEqual(["build", "test", "deploy"]);
    });

    it("refuses a draft before any call and keeps the folder only for the custom mode", () => {
        const form = { ...emptyCommandForm(), name: " Build ", template: " make \n", cwdPath: "sub" };
        expect(draftFromForm({ ...form, name: " " })).toBe("请输入命令名称");
        expect(draftFromForm({ ...form, template: "  " })).toBe("请输入命令模板");
        expect(draftFromForm({ ...form, cwdMode: "custom", cwdPath: "  " })).toBe("请输入自定义工作目录");
        expect(draftFromForm(form)).toMatchObject({ name: "Build", template: "make", cwdPath: null, requiresConfirm: true });
        expect(draftFromForm({ ...form, cwdMode: "custom" })).toMatchObject({ cwdMode: "custom", cwdPath: "sub" });
    });
});

describe("the command list", () => {
    it("searches every shown field and pages by five", () => {
        const list = [info("a", { tags: ["Release"] }), info("b", { description: "Runs lint" }), ...["c", "d", "e", "f", "g"].map((n) => info(n))];
        expect(filterCommands(list, "release").map((c) => c.id)).toEqual(["a"]);
        expect(filterCommands(list, " LINT").map((c) => c.id)).toEqual(["b"]);
        expect(pageOf(list, 1).map((c) => c.id)).toEqual(["f", "g"]);
        expect(pageOf(list, 9).map((c) => c.id)).toEqual(["f", "g"]);
    });

    it("shows test output without escape sequences", () => {
        expect(stripTerminalEscapes("\u001b[31mred\u001b[0m \u001b]0;title\u0007done\u001b]133;D;0\u001b\\")).toBe("red done");
    });
});
