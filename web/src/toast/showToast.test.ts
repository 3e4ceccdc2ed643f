import { describe, expect, it } from "vitest";
import { bindToastSink, buildToastRequest, recentToastKeys, showToast, type ToastRequest } from "./showToast";
import { cleanToastText, collapseToastText } from "./toastText";

describe("toast texts", () => {
    it.each([
        ["\u001b[31mred\u001b[0m text", "red text"],
        ["\u001b]0;title\u0007after", "after"],
        ["\u001b]8;;http://x\u001b\\link\u001b]8;;\u001b\\", "link"],
        ["keep\u001bMthis", "keepthis"],
        ["\u009b1;2Hcsi", "csi"],
        ["plain 文字", "plain 文字"],
    ])("cleans %j", (input, expected) => {
        expect(cleanToastText(input)).toBe(expected);
    });

    it("shortens a text longer than 300 characters to 299 and an ellipsis", () => {
        expect(collapseToastText("a".repeat(300))).toEqual({ text: "a".repeat(300), truncated: false });
        const long = collapseToastText("b".repeat(301));
        expect(long.truncated).toBe(true);
        expect(long.text).toBe(`${"b".repeat(299)}…`);
        expect(collapseToastText(`${"c".repeat(297)}  ${"d".repeat(10)}`).text).toBe(`${"c".repeat(297)}…`);
    });
});

describe("showToast", () => {
    it("gives durations and roles by kind, keys by content, and keeps 0 for lasting toasts", () => {
        const error = buildToastRequest("error", { title: "T", description: "\u001b[1mD" });
        expect(error).toMatchObject({ duration: 8, role: "alert", title: "T", description: "D", key: 'mivora-toast:["error","T","D"]' });
        expect(buildToastRequest("success", "done")).toMatchObject({ duration: 3, role: "status", key: 'mivora-toast:["success","done",null]' });
        expect(buildToastRequest("info", { content: "c" })).toMatchObject({ duration: 5, description: "c" });
        expect(buildToastRequest("warning", { title: "w", duration: 0, key: "k" })).toMatchObject({ duration: 0, key: "k" });
    });

    it("holds toasts until the host is up, shows equal toasts under one key, and remembers three keys", () => {
        const opened: ToastRequest[] = [];
        const destroyed: string[] = [];
        showToast.error({ title: "Same", description: "text" });
        showToast.error({ title: "Same", description: "text" });
        const unbind = bindToastSink({ open: (request) => opened.push(request), destroy: (key) => destroyed.push(key) });
        expect(opened.map((request) => request.key)).toEqual(['mivora-toast:["error","Same","text"]', 'mivora-toast:["error","Same","text"]']);
        for (const n of [1, 2, 3, 4]) showToast.info(`n${n}`);
        expect(recentToastKeys()).toEqual(['mivora-toast:["info","n2",null]', 'mivora-toast:["info","n3",null]', 'mivora-toast:["info","n4",null]']);
        showToast.destroy('mivora-toast:["info","n4",null]');
        expect(destroyed).toEqual(['mivora-toast:["info","n4",null]']);
        expect(recentToastKeys()).toHaveLength(2);
        unbind();
    });
});
