// Office documents shown in the page from the file's bytes: word-processing files by the Word
// viewer library (visual pagination, no external resources, links inert), spreadsheets as
// tables, presentations as slides of text, OpenDocument text as paragraphs. Formats no reader
// here understands show a notice that offers the system application.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";
import { extensionOf } from "./fileDocument";
import { readOfficePreview } from "./fileCommands";
import { officeViewerFor, readOdt, readPresentation, readSpreadsheet, type OdtBlock, type Sheet, type Slide } from "./officeReaders";

type Loaded =
    | { kind: "word"; bytes: Uint8Array }
    | { kind: "sheet"; sheets: Sheet[] }
    | { kind: "slides"; slides: Slide[] }
    | { kind: "odt"; blocks: OdtBlock[] };

function WordDocument({ bytes, onError }: { bytes: Uint8Array; onError: (text: string) => void }) {
    const body = useRef<HTMLDivElement>(null);
    const styles = useRef<HTMLDivElement>(null);
    useEffect(() => {
        let live = true;
        const container = body.current;
        if (container === null || styles.current === null) return;
        container.replaceChildren();
        void import("docx-preview")
            .then((library) =>
                library.renderAsync(bytes, container, styles.current ?? undefined, {
                    inWrapper: true,
                    breakPages: true,
                    ignoreLastRenderedPageBreak: false,
                    experimental: false,
                    useBase64URL: true,
                    renderAltChunks: false,
                    renderComments: false,
                    trimXmlDeclaration: true,
                }),
            )
            .then(() => {
                if (!live) return;
                // External resources stay out: only the document's own embedded pictures show.
                for (const image of container.querySelectorAll("img")) if (!/^data:image\//.test(image.getAttribute("src") ?? "")) image.removeAttribute("src");
            })
            .catch((error: unknown) => live && onError(errorText(error)));
        return () => {
            live = false;
        };
    }, [bytes, onError]);
    return (
        <div className="app-office-word" onClick={(event) => (event.target as Element).closest?.("a") && event.preventDefault()}>
            <div ref={styles} />
            <div ref={body} />
        </div>
    );
}

function SheetView({ sheets }: { sheets: Sheet[] }) {
    const [index, setIndex] = useState(0);
    const sheet = sheets[Math.min(index, sheets.length - 1)];
    if (sheet === undefined) return null;
    const width = Math.max(0, ...sheet.rows.map((row) => row.length));
    return (
        <div className="app-office-sheet">
            {sheets.length > 1 && (
                <div className="app-office-sheet-tabs" role="tablist">
                    {sheets.map((entry, position) => (
                        <button key={position} type="button" role="tab" aria-selected={position === index} onClick={() => setIndex(position)}>{entry.name}</button>
                    ))}
                </div>
            )}
            <table>
                <tbody>
                    {sheet.rows.map((row, rowIndex) => (
                        <tr key={rowIndex}>
                            <th>{rowIndex + 1}</th>
                            {Array.from({ length: width }, (_, column) => <td key={column}>{row[column] ?? ""}</td>)}
                        </tr>
                    ))}
                </tbody>
            </table>
        </div>
    );
}

export function OfficeFilePreview({ projectPath, path, modifiedAtMs, sizeBytes, onOpenExternal }: { projectPath: string; path: string; modifiedAtMs: number | null; sizeBytes: number | null; onOpenExternal: () => void }) {
    const { t } = useTranslation();
    const extension = extensionOf(path);
    const viewer = officeViewerFor(extension);
    const [loaded, setLoaded] = useState<Loaded | null>(null);
    const [failure, setFailure] = useState<string | null>(null);
    const [attempt, setAttempt] = useState(0);
    const [zoom, setZoom] = useState(1);
    const lastWheel = useRef(0);

    useEffect(() => {
        if (viewer === "unsupported") return;
        let live = true;
        setLoaded(null);
        setFailure(null);
        readOfficePreview(projectPath, path)
            .then(async (raw) => {
                const bytes = raw instanceof Uint8Array ? raw : new Uint8Array(raw as ArrayBuffer);
                if (viewer === "word") return { kind: "word", bytes } as Loaded;
                if (viewer === "sheet") return { kind: "sheet", sheets: await readSpreadsheet(bytes, extension) } as Loaded;
                if (viewer === "slides") return { kind: "slides", slides: await readPresentation(bytes, extension) } as Loaded;
                return { kind: "odt", blocks: await readOdt(bytes) } as Loaded;
            })
            .then((value) => live && setLoaded(value), (error: unknown) => live && setFailure(errorText(error)));
        return () => {
            live = false;
        };
    }, [projectPath, path, modifiedAtMs, sizeBytes, attempt, viewer, extension]);

    if (viewer === "unsupported") {
        return (
            <div className="app-file-notice" data-office-notice="unsupported">
                <p>{t("fileTabs.officeFormatUnsupported")}</p>
                <button type="button" onClick={onOpenExternal}>{t("common.openInAssociatedApp")}</button>
            </div>
        );
    }
    if (failure !== null) {
        return (
            <div className="app-file-notice" role="alert">
                <p>{failure || t("fileTabs.officePreviewUnavailable")}</p>
                <button type="button" onClick={() => setAttempt((value) => value + 1)}>{t("common.retry")}</button>
                <button type="button" onClick={onOpenExternal}>{t("common.openInAssociatedApp")}</button>
            </div>
        );
    }
    if (loaded === null) return <div className="app-file-loading" aria-busy="true" />;
    return (
        <div
            className="app-office"
            data-office-viewer={loaded.kind}
            onWheel={(event) => {
                if (!event.ctrlKey && !event.metaKey) return;
                event.preventDefault();
                const now = performance.now();
                if (now - lastWheel.current < 80) return;
                lastWheel.current = now;
                setZoom((value) => Math.min(3, Math.max(0.5, Math.round((value + (event.deltaY < 0 ? 0.1 : -0.1)) * 10) / 10)));
            }}
        >
            <div className="app-office-content" style={{ zoom }}>
                {loaded.kind === "word" && <WordDocument bytes={loaded.bytes} onError={setFailure} />}
                {loaded.kind === "sheet" && <SheetView sheets={loaded.sheets} />}
                {loaded.kind === "slides" &&
                    loaded.slides.map((slide, index) => (
                        <section key={index} className="app-office-slide" aria-label={`${index + 1}`}>
                            <span className="app-office-slide-number">{index + 1}</span>
                            {slide.paragraphs.map((paragraph, line) => (line === 0 ? <h3 key={line}>{paragraph}</h3> : <p key={line}>{paragraph}</p>))}
                        </section>
                    ))}
                {loaded.kind === "odt" && (
                    <article className="app-office-odt">
                        {loaded.blocks.map((block, index) => (block.heading ? <h3 key={index}>{block.text}</h3> : <p key={index}>{block.text}</p>))}
                    </article>
                )}
            </div>
        </div>
    );
}

export default OfficeFilePreview;
