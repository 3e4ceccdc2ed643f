import { describe, expect, it } from "vitest";
import { currentProjectOf, parseWindowContext } from "./windowContext";

describe("parseWindowContext", () => {
    it.each([
        ["launcher", { windowLabel: "main", mode: "launcher", projectPath: "/ignored" }, { windowLabel: "main", mode: "launcher", projectPath: null, projectName: null }],
        ["project with name", { windowLabel: "project:1", mode: "project", projectPath: "/a/b", projectName: "B!" }, { windowLabel: "project:1", mode: "project", projectPath: "/a/b", projectName: "B!" }],
        ["project without name", { windowLabel: "main", mode: "project", projectPath: "/a/demo/", projectName: null }, { windowLabel: "main", mode: "project", projectPath: "/a/demo/", projectName: "demo" }],
        ["project without path", { windowLabel: "main", mode: "project", projectPath: null }, null],
        ["unknown mode", { windowLabel: "main", mode: "other" }, null],
        ["no label", { mode: "launcher" }, null],
        ["not an object", "main", null],
    ])("%s", (_name, value, expected) => {
        expect(parseWindowContext(value)).toEqual(expected);
    });

    it("gives the current project only in project mode", () => {
        expect(currentProjectOf(parseWindowContext({ windowLabel: "main", mode: "project", projectPath: "/x/y" }))).toEqual({ path: "/x/y", name: "y" });
        expect(currentProjectOf(parseWindowContext({ windowLabel: "main", mode: "launcher" }))).toBeNull();
    });
});
