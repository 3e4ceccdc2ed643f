// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { nonceScriptCreatedStyles, pageStyleNonce } from "./cspNonce";
import { windowRoleFromQuery } from "./windowRole";

describe("window roles", () => {
    it.each([
        ["", "main"],
        ["?overlay=voice", "overlay"],
        ["?worker=voice", "worker"],
        ["?overlay=video", "main"],
        ["?worker=voice&overlay=voice", "overlay"],
        ["?storageDiagnostics=1&worker=voice", "worker"],
    ])("%j is the %s page", (search, role) => {
        expect(windowRoleFromQuery(search)).toBe(role);
    });
});

describe("the page's style nonce", () => {
    const page = (element: { nonce?: string; attribute?: string } | null) => ({
        getElementById: (id: string) =>
            element === null || id !== "mivora-style-nonce"
                ? null
                : { nonce: element.nonce, getAttribute: (name: string) => (name === "nonce" ? (element.attribute ?? null) : null) },
    });

    it.each([
        ["the property the browser keeps", page({ nonce: "123", attribute: "" }), "123"],
        ["the attribute where no policy hid it", page({ attribute: "456" }), "456"],
        ["a placeholder nobody replaced", page({ attribute: "__MIVORA_STYLE_NONCE__" }), undefined],
        ["no nonce element", page(null), undefined],
    ])("%s", (_name, doc, expected) => {
        expect(pageStyleNonce(doc as unknown as Document)).toBe(expected);
    });
});

describe("style elements the page's scripts create", () => {
    it("carry the page's nonce; parsed markup and other elements do not", () => {
        const holder = document.head.appendChild(document.createElement("style"));
        holder.id = "mivora-style-nonce";
        holder.setAttribute("nonce", "n-42");
        const undo = nonceScriptCreatedStyles(document);
        try {
            expect(document.createElement("style").nonce).toBe("n-42");
            expect(document.createElement("div").nonce).toBe("");
            const box = document.createElement("div");
            box.innerHTML = "<style>p{}</style>";
            expect(box.querySelector("style")!.nonce).toBe("");
        } finally {
            undo();
            holder.remove();
        }
        expect(document.createElement("style").nonce).toBe("");
    });
});
