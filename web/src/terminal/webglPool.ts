// At most one terminal of the window keeps a WebGL renderer (browsers cap the number of live WebGL
// contexts, and every one costs memory). The view shown most recently gets it; the least recently
// shown one falls back to the standard renderer. A view whose context was lost, or whose renderer
// failed to start, keeps the standard renderer for good.
//
// "auto", the default, is the faster of the two where the view runs: WebGL when the web view draws
// WebGL on a graphics card; the standard (DOM) renderer when WebGL2 is missing or drawn by a
// software rasteriser (SwiftShader, llvmpipe), which paints a flooding terminal several times
// slower than the DOM renderer does.

export const WEBGL_FALLBACK_LOG = "WebGL renderer fallback";

/** How a terminal draws: through the WebGL renderer (while the pool grants it one), the standard
 * one, or whichever of them is faster here ("auto"). */
export type TerminalRenderer = "auto" | "webgl" | "standard";

/** Whether a view with the renderer setting `renderer` asks the pool for WebGL. */
export function wantsWebgl(renderer: TerminalRenderer, probe: () => WebglSupport = webglSupport): boolean {
    if (renderer === "standard") return false;
    const support = probe();
    return renderer === "webgl" ? support.webgl2 : support.webgl2 && !support.software;
}

export interface WebglRendererHost {
    /** Starts the WebGL renderer; false (or a throw) when it could not start. */
    activate(): boolean;
    /** Goes back to the standard renderer. */
    deactivate(): void;
}

export interface WebglPoolEntry {
    /** The view became visible. */
    shown(): void;
    /** The renderer lost its context. */
    contextLost(): void;
    readonly active: boolean;
    readonly failed: boolean;
    dispose(): void;
}

interface Member {
    host: WebglRendererHost;
    label: string;
    active: boolean;
    failed: boolean;
    shownAt: number;
}

export class WebglPool {
    private readonly members = new Set<Member>();
    private clock = 0;

    constructor(
        private readonly options: { capacity?: number; supported: () => boolean; logger?: Pick<Console, "warn"> } = {
            supported: webgl2Supported,
        },
    ) {}

    register(host: WebglRendererHost, label = ""): WebglPoolEntry {
        const member: Member = { host, label, active: false, failed: false, shownAt: 0 };
        this.members.add(member);
        const pool = this;
        return {
            shown: () => pool.shown(member),
            contextLost: () => pool.fail(member, "context lost"),
            get active() {
                return member.active;
            },
            get failed() {
                return member.failed;
            },
            dispose: () => {
                if (!pool.members.delete(member)) return;
                if (member.active) pool.deactivate(member);
            },
        };
    }

    private shown(member: Member): void {
        if (!this.members.has(member)) return;
        member.shownAt = ++this.clock;
        if (member.active || member.failed || !this.options.supported()) return;
        const capacity = this.options.capacity ?? 1;
        const active = [...this.members].filter((other) => other.active);
        active.sort((a, b) => a.shownAt - b.shownAt);
        while (active.length >= capacity) this.deactivate(active.shift()!);
        let started = false;
        try {
            started = member.host.activate();
        } catch (error) {
            this.log(member, error);
            member.failed = true;
            return;
        }
        if (started) member.active = true;
        else this.fail(member, "activation failed");
    }

    private fail(member: Member, reason: unknown): void {
        if (member.failed) return;
        member.failed = true;
        this.log(member, reason);
        if (member.active) this.deactivate(member);
    }

    private deactivate(member: Member): void {
        member.active = false;
        try {
            member.host.deactivate();
        } catch (error) {
            (this.options.logger ?? console).warn(WEBGL_FALLBACK_LOG, member.label, error);
        }
    }

    private log(member: Member, reason: unknown): void {
        (this.options.logger ?? console).warn(WEBGL_FALLBACK_LOG, member.label, reason);
    }
}

export interface WebglSupport {
    webgl2: boolean;
    /** WebGL is drawn by a software rasteriser rather than a graphics card. */
    software: boolean;
    /** The renderer the web view reports, when it tells ("" otherwise). */
    renderer: string;
}

const SOFTWARE_RENDERERS = /swiftshader|llvmpipe|softpipe|software|basic render/i;

/** Whether a reported WebGL renderer name is a software rasteriser. */
export function isSoftwareRenderer(name: string): boolean {
    return SOFTWARE_RENDERERS.test(name);
}

let support: WebglSupport | null = null;

/** What this page's WebGL2 is (asked once, with a context that is released again). */
export function webglSupport(): WebglSupport {
    if (support === null) {
        support = { webgl2: false, software: false, renderer: "" };
        try {
            const canvas = typeof document === "undefined" ? null : document.createElement("canvas");
            const gl = canvas !== null && typeof WebGL2RenderingContext !== "undefined" ? canvas.getContext("webgl2") : null;
            if (gl) {
                const info = gl.getExtension("WEBGL_debug_renderer_info");
                const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL) ?? "") : "";
                support = { webgl2: true, software: isSoftwareRenderer(renderer), renderer };
                gl.getExtension("WEBGL_lose_context")?.loseContext();
            }
        } catch {
            support = { webgl2: false, software: false, renderer: "" };
        }
    }
    return support;
}

/** Whether this page can make a WebGL2 context (asked once). */
export function webgl2Supported(): boolean {
    return webglSupport().webgl2;
}

let windowPool: WebglPool | null = null;

/** The window's pool. */
export function webglPool(): WebglPool {
    windowPool ??= new WebglPool({ supported: webgl2Supported });
    return windowPool;
}
