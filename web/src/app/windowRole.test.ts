import { describe, expect, it } from "vitest";
import { pageStyleNonce } from "./cspNonce";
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
