// At most one terminal of the window keeps a WebGL renderer (browsers cap the number of live WebGL
// contexts, and every one costs memory). The view shown most recently gets it; the least recently
// shown one falls back to the standard renderer. A view whose context was lost, or whose renderer
// failed to start, keeps the standard renderer for good.

export const WEBGL_FALLBACK_LOG = "WebGL renderer fallback";

/** How a terminal draws: through the WebGL renderer (while the pool grants it one) or the
 * standard one. */
export type TerminalRenderer = "webgl" | "standard";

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

let webgl2: boolean | null = null;

/** Whether this page can make a WebGL2 context (asked once). */
export function webgl2Supported(): boolean {
    if (webgl2 === null) {
        try {
            const canvas = typeof document === "undefined" ? null : document.createElement("canvas");
            webgl2 = canvas !== null && typeof WebGL2RenderingContext !== "undefined" && canvas.getContext("webgl2") !== null;
        } catch {
            webgl2 = false;
        }
    }
    return webgl2;
}

let windowPool: WebglPool | null = null;

/** The window's pool. */
export function webglPool(): WebglPool {
    windowPool ??= new WebglPool({ supported: webgl2Supported });
    return windowPool;
}
