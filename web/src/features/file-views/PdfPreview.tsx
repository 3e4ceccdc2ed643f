// The PDF viewer: pages render lazily (only within 150 % of the viewport around the visible area)
// on canvases sized by the device pixel ratio; zoom 0.25–4 by buttons or Ctrl+wheel (keeping the
// point under the cursor), fit to page (default) or width; the current page is the most visible.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";
import { ReadingProgressBar } from "./ReadingProgressBar";

type PdfModule = typeof import("pdfjs-dist");
type PdfDocument = Awaited<ReturnType<PdfModule["getDocument"]>["promise"]>;

let pdfModule: Promise<PdfModule> | null = null;

function loadPdf(): Promise<PdfModule> {
    pdfModule ??= Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]).then(([module, worker]) => {
        module.GlobalWorkerOptions.workerSrc = worker.default;
        return module;
    });
    return pdfModule;
}

export const clampPdfZoom = (value: number) => Math.round(Math.min(4, Math.max(0.25, value)) * 100) / 100;

export type FitMode = "page" | "width" | "manual";

export function fitZoom(mode: "page" | "width", box: { width: number; height: number }, page: { width: number; height: number }): number {
    const width = (box.width - 48) / page.width;
    if (mode === "width") return clampPdfZoom(width);
    return clampPdfZoom(Math.min(width, (box.height - 48) / page.height));
}

function PdfPage({ document, number, zoom, size, near, onError }: { document: PdfDocument; number: number; zoom: number; size: { width: number; height: number }; near: boolean; onError: (text: string) => void }) {
    const canvas = useRef<HTMLCanvasElement>(null);
    useEffect(() => {
        if (!near || canvas.current === null) return;
        let cancelled = false;
        let task: { cancel(): void; promise: Promise<unknown> } | null = null;
        void document.getPage(number).then((page) => {
            if (cancelled || canvas.current === null) return;
            const ratio = window.devicePixelRatio || 1;
            const viewport = page.getViewport({ scale: zoom * ratio });
            const element = canvas.current;
            element.width = Math.floor(viewport.width);
            element.height = Math.floor(viewport.height);
            task = page.render({ canvas: element, viewport });
            task.promise.catch((error: unknown) => {
                if (!cancelled && (error as { name?: string })?.name !== "RenderingCancelledException") onError(errorText(error));
            });
        });
        return () => {
            cancelled = true;
            task?.cancel();
        };
    }, [document, number, zoom, near, onError]);
    return (
        <div className="app-pdf-page" data-page={number} style={{ width: size.width * zoom, height: size.height * zoom }}>
            <canvas ref={canvas} style={{ width: "100%", height: "100%" }} />
        </div>
    );
}

export function PdfPreview({ data, onOpenExternal }: { data: Uint8Array; onOpenExternal?: () => void }) {
    const { t } = useTranslation();
    const [document, setDocument] = useState<PdfDocument | null>(null);
    const [failure, setFailure] = useState<string | null>(null);
    const [renderFailure, setRenderFailure] = useState<string | null>(null);
    const [pageSize, setPageSize] = useState({ width: 612, height: 792 });
    const [zoom, setZoom] = useState(1);
    const [mode, setMode] = useState<FitMode>("page");
    const [visible, setVisible] = useState<Set<number>>(new Set([1]));
    const [current, setCurrent] = useState(1);
    const box = useRef<HTMLDivElement>(null);
    const lastWheel = useRef(0);

    useEffect(() => {
        let live = true;
        let opened: PdfDocument | null = null;
        setDocument(null);
        setFailure(null);
        loadPdf()
            .then((pdf) => pdf.getDocument({ data: data.slice(), isEvalSupported: false, enableXfa: false }).promise)
            .then(async (loaded) => {
                opened = loaded;
                const first = await loaded.getPage(1);
                const viewport = first.getViewport({ scale: 1 });
                if (!live) return;
                setPageSize({ width: viewport.width, height: viewport.height });
                setDocument(loaded);
            })
            .catch((error: unknown) => live && setFailure(errorText(error)));
        return () => {
            live = false;
            void opened?.destroy();
        };
    }, [data]);

    const refit = useCallback(() => {
        const element = box.current;
        if (element === null || mode === "manual") return;
        setZoom(fitZoom(mode, { width: element.clientWidth, height: element.clientHeight }, pageSize));
    }, [mode, pageSize]);

    useLayoutEffect(() => {
        refit();
        const element = box.current;
        if (element === null || typeof ResizeObserver === "undefined") return;
        const observer = new ResizeObserver(refit);
        observer.observe(element);
        return () => observer.disconnect();
    }, [refit, document]);

    const updateVisible = useCallback(() => {
        const element = box.current;
        if (element === null) return;
        const top = element.scrollTop - element.clientHeight * 1.5;
        const bottom = element.scrollTop + element.clientHeight * 2.5;
        const near = new Set<number>();
        let best = 1;
        let bestHeight = -1;
        for (const page of element.querySelectorAll<HTMLElement>(".app-pdf-page")) {
            const start = page.offsetTop;
            const end = start + page.offsetHeight;
            if (end >= top && start <= bottom) near.add(Number(page.dataset.page));
            const shown = Math.min(end, element.scrollTop + element.clientHeight) - Math.max(start, element.scrollTop);
            if (shown > bestHeight) {
                bestHeight = shown;
                best = Number(page.dataset.page);
            }
        }
        setVisible(near);
        setCurrent(best);
    }, []);

    useEffect(updateVisible, [document, zoom, updateVisible]);

    const goTo = (page: number) => {
        const element = box.current?.querySelector<HTMLElement>(`.app-pdf-page[data-page="${page}"]`);
        if (element && box.current) box.current.scrollTop = element.offsetTop - 24;
    };

    const zoomTo = (next: number, anchor?: { x: number; y: number }) => {
        const element = box.current;
        const value = clampPdfZoom(next);
        setMode("manual");
        if (element && anchor) {
            const factor = value / zoom;
            const x = element.scrollLeft + anchor.x;
            const y = element.scrollTop + anchor.y;
            requestAnimationFrame(() => {
                element.scrollLeft = x * factor - anchor.x;
                element.scrollTop = y * factor - anchor.y;
            });
        }
        setZoom(value);
    };

    if (failure !== null) {
        return (
            <div className="app-file-notice" role="alert">
                <p>{failure || t("fileTabs.pdfLoadFailed")}</p>
                {onOpenExternal && <button type="button" onClick={onOpenExternal}>{t("common.openInAssociatedApp")}</button>}
            </div>
        );
    }
    const pages = document?.numPages ?? 0;
    return (
        <div className="app-pdf">
            <div className="app-pdf-toolbar">
                <button type="button" onClick={() => goTo(Math.max(1, current - 1))} disabled={current <= 1}>‹</button>
                <span className="app-pdf-position">{`${current} / ${pages}`}</span>
                <button type="button" onClick={() => goTo(Math.min(pages, current + 1))} disabled={current >= pages}>›</button>
                <button type="button" onClick={() => zoomTo(zoom - 0.25)}>−</button>
                <span>{`${Math.round(zoom * 100)}%`}</span>
                <button type="button" onClick={() => zoomTo(zoom + 0.25)}>+</button>
                <button type="button" aria-pressed={mode === "page"} onClick={() => setMode("page")}>{t("fileTabs.pdfFitPage")}</button>
                <button type="button" aria-pressed={mode === "width"} onClick={() => setMode("width")}>{t("fileTabs.pdfFitWidth")}</button>
                {onOpenExternal && <button type="button" onClick={onOpenExternal}>{t("common.openInAssociatedApp")}</button>}
            </div>
            {renderFailure !== null && (
                <div className="app-file-banner" role="alert">
                    {t("fileTabs.pdfRenderFailed")}: {renderFailure}
                    <button type="button" onClick={() => setRenderFailure(null)}>×</button>
                </div>
            )}
            <div className="app-pdf-body">
            <div
                ref={box}
                className="app-pdf-pages"
                data-pages={pages}
                onScroll={updateVisible}
                onWheel={(event) => {
                    if (!event.ctrlKey && !event.metaKey) return;
                    event.preventDefault();
                    const now = performance.now();
                    if (now - lastWheel.current < 50) return;
                    lastWheel.current = now;
                    const rect = event.currentTarget.getBoundingClientRect();
                    zoomTo(zoom + (event.deltaY < 0 ? 0.25 : -0.25), { x: event.clientX - rect.left, y: event.clientY - rect.top });
                }}
            >
                {document !== null &&
                    Array.from({ length: pages }, (_, index) => (
                        <PdfPage key={index + 1} document={document} number={index + 1} zoom={zoom} size={pageSize} near={visible.has(index + 1)} onError={setRenderFailure} />
                    ))}
            </div>
            <ReadingProgressBar target={box} label={t("fileTabs.pdfReadingProgress")} />
            </div>
        </div>
    );
}

export default PdfPreview;
