import { describe, expect, it } from "vitest";
import { bridgeUrl, CREDENTIAL_STORAGE_KEY, takeCredential } from "./credential";
import { base64ToBytes, bytesToBase64, decodeBinaryFrame, encodeBinaryFrame } from "./frames";

function environment(hash: string, stored: string | null = null, search = "") {
    const storage = new Map<string, string>();
    if (stored !== null) storage.set(CREDENTIAL_STORAGE_KEY, stored);
    const replaced: string[] = [];
    return {
        storage,
        replaced,
        env: {
            location: { hash, pathname: "/index.html", search },
            storage: {
                getItem: (key: string) => storage.get(key) ?? null,
                setItem: (key: string, value: string) => void storage.set(key, value),
            },
            history: { state: null, replaceState: (_s: unknown, _t: string, url?: string | URL | null) => void replaced.push(String(url)) },
        },
    };
}

describe("takeCredential", () => {
    it.each([
        { name: "fragment", hash: "#w=0123abcd", stored: null, search: "", want: "0123abcd", replacedWith: ["/index.html"] },
        {
            name: "fragment with a role query kept",
            hash: "#w=ff00",
            stored: null,
            search: "?window=settings",
            want: "ff00",
            replacedWith: ["/index.html?window=settings"],
        },
        { name: "fragment wins over a stored one", hash: "#w=new", stored: "old", search: "", want: "new", replacedWith: ["/index.html"] },
        { name: "reload after the fragment was removed", hash: "", stored: "kept", search: "", want: "kept", replacedWith: [] },
        { name: "fragment without w", hash: "#other=1", stored: "kept", search: "", want: "kept", replacedWith: [] },
        { name: "nothing at all", hash: "", stored: null, search: "", want: null, replacedWith: [] },
    ])("$name", ({ hash, stored, search, want, replacedWith }) => {
        const { env, storage, replaced } = environment(hash, stored, search);
        expect(takeCredential(env)).toBe(want);
        expect(replaced).toEqual(replacedWith);
        expect(storage.get(CREDENTIAL_STORAGE_KEY) ?? null).toBe(want);
    });
});

describe("bridgeUrl", () => {
    it.each([
        { protocol: "http:", host: "127.0.0.1:5123", credential: "abc", want: "ws://127.0.0.1:5123/bridge?w=abc" },
        { protocol: "http:", host: "localhost:5123", credential: "a&b=c", want: "ws://localhost:5123/bridge?w=a%26b%3Dc" },
        { protocol: "https:", host: "localhost:1", credential: "x", want: "wss://localhost:1/bridge?w=x" },
        { protocol: "http:", host: "127.0.0.1:5123", credential: null, want: "ws://127.0.0.1:5123/bridge" },
    ])("$host $credential", ({ protocol, host, credential, want }) => {
        expect(bridgeUrl({ protocol, host }, credential)).toBe(want);
    });
});

describe("frames", () => {
    it("round-trips every byte value through base64", () => {
        const all = new Uint8Array(256).map((_, i) => i);
        expect(bytesToBase64(all)).toBe(Buffer.from(all).toString("base64"));
        expect([...base64ToBytes(bytesToBase64(all))]).toEqual([...all]);
    });

    it("lays out a binary frame as big-endian header length, header, body", () => {
        const frame = encodeBinaryFrame({ t: "message" }, new Uint8Array([9, 8]));
        const header = new TextEncoder().encode('{"t":"message"}');
        expect([...frame]).toEqual([0, 0, 0, header.length, ...header, 9, 8]);
        const decoded = decodeBinaryFrame(frame.buffer as ArrayBuffer);
        expect(decoded.header).toEqual({ t: "message" });
        expect([...decoded.body]).toEqual([9, 8]);
    });

    it("decodes a header whose length needs more than one byte", () => {
        const header = { t: "result", id: 1, ok: true, pad: "x".repeat(70_000) };
        const decoded = decodeBinaryFrame(encodeBinaryFrame(header, new Uint8Array([1])));
        expect(decoded.header).toEqual(header);
        expect([...decoded.body]).toEqual([1]);
    });
});
