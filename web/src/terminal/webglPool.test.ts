import { describe, expect, it, vi } from "vitest";
import { isSoftwareRenderer, wantsWebgl, WEBGL_FALLBACK_LOG, WebglPool, type TerminalRenderer, type WebglRendererHost } from "./webglPool";

function host(options: { fails?: "false" | "throw" } = {}) {
    const events: string[] = [];
    const renderer: WebglRendererHost & { events: string[] } = {
        events,
        activate: () => {
            events.push("on");
            if (options.fails === "throw") throw new Error("no context");
            return options.fails !== "false";
        },
        deactivate: () => void events.push("off"),
    };
    return renderer;
}

function pool(supported = true) {
    const logger = { warn: vi.fn() };
    return { pool: new WebglPool({ supported: () => supported, logger }), logger };
}

describe("WebglPool", () => {
    it("keeps one WebGL renderer, taking it from the least recently shown view", () => {
        const { pool: webgl } = pool();
        const a = host();
        const b = host();
        const c = host();
        const [ea, eb, ec] = [webgl.register(a, "a"), webgl.register(b, "b"), webgl.register(c, "c")];
        ea.shown();
        eb.shown();
        expect([ea.active, eb.active]).toEqual([false, true]);
        expect(a.events).toEqual(["on", "off"]);
        // Showing the active view again changes nothing.
        eb.shown();
        expect(b.events).toEqual(["on"]);
        ec.shown();
        ea.shown();
        expect([ea.active, eb.active, ec.active]).toEqual([true, false, false]);
        expect(c.events).toEqual(["on", "off"]);
    });

    it("with room for two, the least recently shown of the active ones falls back", () => {
        const webgl = new WebglPool({ capacity: 2, supported: () => true, logger: { warn: vi.fn() } });
        const entries = [host(), host(), host()].map((h) => webgl.register(h));
        entries[0].shown();
        entries[1].shown();
        entries[0].shown();
        entries[2].shown();
        expect(entries.map((e) => e.active)).toEqual([true, false, true]);
    });

    it.each([
        ["returns false", "false" as const],
        ["throws", "throw" as const],
    ])("falls back for good when activation %s", (_name, fails) => {
        const { pool: webgl, logger } = pool();
        const broken = host({ fails });
        const entry = webgl.register(broken, "broken");
        entry.shown();
        entry.shown();
        expect(entry.failed).toBe(true);
        expect(entry.active).toBe(false);
        expect(broken.events).toEqual(["on"]);
        expect(logger.warn).toHaveBeenCalledWith(WEBGL_FALLBACK_LOG, "broken", expect.anything());
    });

    it("falls back for good on a lost context and lets the next view have the renderer", () => {
        const { pool: webgl, logger } = pool();
        const a = host();
        const b = host();
        const ea = webgl.register(a, "a");
        const eb = webgl.register(b, "b");
        ea.shown();
        ea.contextLost();
        expect(a.events).toEqual(["on", "off"]);
        ea.shown();
        expect(a.events).toEqual(["on", "off"]);
        eb.shown();
        expect(eb.active).toBe(true);
        expect(logger.warn).toHaveBeenCalledWith(WEBGL_FALLBACK_LOG, "a", "context lost");
    });

    it("starts no renderer without WebGL2, and releases a disposed view's", () => {
        const unsupported = pool(false).pool;
        const plain = host();
        unsupported.register(plain).shown();
        expect(plain.events).toEqual([]);

        const { pool: webgl } = pool();
        const a = host();
        const ea = webgl.register(a);
        ea.shown();
        ea.dispose();
        ea.shown();
        expect(a.events).toEqual(["on", "off"]);
    });
});

describe("the renderer a view asks for", () => {
    const hardware = { webgl2: true, software: false, renderer: "ANGLE (AMD, Radeon RX 6600)" };
    const software = { webgl2: true, software: true, renderer: "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)" };
    const none = { webgl2: false, software: false, renderer: "" };
    it.each<[TerminalRenderer, typeof hardware, boolean]>([
        ["auto", hardware, true],
        ["auto", software, false],
        ["auto", none, false],
        ["webgl", hardware, true],
        ["webgl", software, true],
        ["webgl", none, false],
        ["standard", hardware, false],
    ])("%s with %j asks for WebGL: %s", (renderer, support, expected) => {
        expect(wantsWebgl(renderer, () => support)).toBe(expected);
    });

    it.each([
        ["ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true],
        ["llvmpipe (LLVM 15.0.6, 256 bits)", true],
        ["Mesa/X.org softpipe", true],
        ["Microsoft Basic Render Driver", true],
        ["Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false],
        ["", false],
    ])("%j is a software rasteriser: %s", (name, expected) => {
        expect(isSoftwareRenderer(name)).toBe(expected);
    });
});
