// A Mermaid diagram: the library loads on first use and runs with securityLevel "strict" (no
// script, no HTML labels, no click handlers in the drawing). Formulas in diagrams are typeset by
// the diagram library's own KaTeX; its style sheet loads with it.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";

type MermaidApi = {
    initialize(config: Record<string, unknown>): void;
    render(id: string, text: string): Promise<{ svg: string }>;
};

let mermaidModule: Promise<MermaidApi> | null = null;
let renderCounter = 0;

function loadMermaid(): Promise<MermaidApi> {
    mermaidModule ??= Promise.all([import("mermaid"), import("katex/dist/katex.min.css")]).then(([module]) => module.default as unknown as MermaidApi);
    return mermaidModule;
}

/** "dark" while the page shows a dark theme ("dark", "dark-…"), else "default". */
export function mermaidTheme(): "dark" | "default" {
    const theme = document.documentElement.dataset.theme ?? "";
    return theme === "dark" || theme.startsWith("dark-") ? "dark" : "default";
}

/** Puts a drawing into `host`. Its style elements are made again by the page's own script, so
 * they carry the page's style nonce (markup parsed from text never does, and the policy would
 * drop them); the drawing's text itself was sanitised by the diagram library. */
export function mountDrawing(host: HTMLElement, svg: string): void {
    host.innerHTML = svg;
    for (const style of host.querySelectorAll("style")) {
        const replacement = document.createElement("style");
        replacement.textContent = style.textContent;
        style.replaceWith(replacement);
    }
}

function Drawing({ svg, className, onClick }: { svg: string; className: string; onClick?: (event: React.MouseEvent) => void }) {
    const host = useRef<HTMLDivElement>(null);
    useEffect(() => {
        if (host.current !== null) mountDrawing(host.current, svg);
    }, [svg]);
    return <div ref={host} className={className} onClick={onClick} />;
}

/** The configuration every render uses. */
export function mermaidConfig(theme: "dark" | "default"): Record<string, unknown> {
    return { startOnLoad: false, securityLevel: "strict", theme };
}

// Renders are serialised: the library keeps one configuration, and two diagrams rendering at once
// with different themes would see each other's.
let queue: Promise<unknown> = Promise.resolve();

export function renderMermaid(source: string): Promise<string> {
    const run = queue.then(async () => {
        const mermaid = await loadMermaid();
        mermaid.initialize(mermaidConfig(mermaidTheme()));
        renderCounter += 1;
        const { svg } = await mermaid.render(`mermaid-${renderCounter}`, source);
        return svg;
    });
    queue = run.catch(() => undefined);
    return run;
}

export function MermaidDiagram({ source }: { source: string }) {
    const { t } = useTranslation();
    const [svg, setSvg] = useState<string | null>(null);
    const [failure, setFailure] = useState<string | null>(null);
    const [fullScreen, setFullScreen] = useState(false);
    useEffect(() => {
        let live = true;
        setSvg(null);
        setFailure(null);
        renderMermaid(source).then(
            (text) => live && setSvg(text),
            (error: unknown) => live && setFailure(errorText(error)),
        );
        return () => {
            live = false;
        };
    }, [source]);

    useEffect(() => {
        if (!fullScreen) return;
        const onKey = (event: KeyboardEvent) => event.key === "Escape" && setFullScreen(false);
        window.addEventListener("keydown", onKey);
        return () => window.removeEventListener("keydown", onKey);
    }, [fullScreen]);

    if (failure !== null) {
        return (
            <div className="app-mermaid app-mermaid-failed" role="alert">
                <div>{`${t("fileTabs.mermaidRenderFailed")}: ${failure}`}</div>
                <details>
                    <summary>{t("fileTabs.mermaidViewSource")}</summary>
                    <pre><code>{source}</code></pre>
                </details>
            </div>
        );
    }
    if (svg === null) return <div className="app-mermaid app-mermaid-loading" aria-busy="true" />;
    const drawing = <Drawing svg={svg} className="app-mermaid-drawing" />;
    return (
        <div className="app-mermaid">
            <div className="app-mermaid-actions">
                <button type="button" onClick={() => setFullScreen(true)}>{t("fileTabs.mermaidFullScreen")}</button>
                <button type="button" onClick={() => void navigator.clipboard?.writeText(svg)}>{t("fileTabs.mermaidCopy")}</button>
            </div>
            {drawing}
            {fullScreen && (
                <div className="app-mermaid-fullscreen" role="dialog" onClick={() => setFullScreen(false)}>
                    <Drawing svg={svg} className="app-mermaid-fullscreen-drawing" onClick={(event) => event.stopPropagation()} />
                </div>
            )}
        </div>
    );
}
