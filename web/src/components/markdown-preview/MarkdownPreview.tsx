// The Markdown preview: renders Markdown with the renderer's own grammar into page elements, with
// links and images resolved against the project, sanitised HTML, diagrams, lazily highlighted code
// and numbered footnotes. With `onEditBlock` each block can be edited on its own.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { MarkdownCodeBlock } from "./MarkdownCodeBlock";
import { HtmlFragment } from "./HtmlFragment";
import { ImageViewer } from "./ImageViewer";
import { MermaidDiagram } from "./MermaidDiagram";
import { applyFormat, type FormatAction } from "./blockFormatting";
import { footnoteNumbers, splitMarkdownBlocks, type MarkdownBlock } from "./editableBlocks";
import { isReadmePath, parseMarkdown, type ListRun, type ParsedMarkdown, type RenderBlock } from "./markdownBlocks";
import { renderInlineMarkdown, type InlineContext } from "./markdownInline";
import "./markdownPreview.css";

export { isLikelyMarkdownPath } from "./markdownLinks";
export { renderInlineMarkdown } from "./markdownInline";
export { renderMarkdownCodeTree } from "./MarkdownCodeBlock";
export type { MarkdownBlock } from "./editableBlocks";

export interface MarkdownEditLabels {
    editBlock: string;
    finish: string;
    cancel: string;
    formatMenu: string;
    heading: string;
    bold: string;
    italic: string;
    inlineCode: string;
    link: string;
    bulletList: string;
    orderedList: string;
}

export const DEFAULT_EDIT_LABELS: MarkdownEditLabels = {
    editBlock: "Edit block",
    finish: "Done",
    cancel: "Cancel",
    formatMenu: "Format",
    heading: "Heading",
    bold: "Bold",
    italic: "Italic",
    inlineCode: "Inline code",
    link: "Link",
    bulletList: "Bullet list",
    orderedList: "Ordered list",
};

export interface MarkdownPreviewProps {
    content: string;
    emptyText?: string;
    className?: string;
    filePath?: string;
    projectPath?: string;
    enableImagePreview?: boolean;
    onOpenExternalLink?: (url: string) => void;
    onOpenProjectPath?: (path: string) => void;
    footnoteIndices?: ReadonlyMap<string, number>;
    renderFootnotes?: boolean;
    showFootnoteDefinitions?: boolean;
    onEditBlock?: (block: MarkdownBlock, newSource: string) => void;
    editLabels?: Partial<MarkdownEditLabels>;
}

const HIGHLIGHT_MS = 1_500;

function ListView({ runs, context }: { runs: ListRun[]; context: InlineContext }): ReactNode {
    return runs.map((run, runIndex) => {
        const items = run.items.map((item, itemIndex) => (
            <li key={itemIndex} className={item.task ? "app-markdown-task" : undefined}>
                {item.task && <input type="checkbox" checked={item.checked} readOnly disabled />}
                {renderInlineMarkdown(item.text, context)}
                {item.children.length > 0 && <ListView runs={groupChildren(item.children)} context={context} />}
            </li>
        ));
        return run.ordered ? <ol key={runIndex}>{items}</ol> : <ul key={runIndex}>{items}</ul>;
    });
}

function groupChildren(items: ListRun["items"]): ListRun[] {
    const runs: ListRun[] = [];
    for (const item of items) {
        const last = runs[runs.length - 1];
        if (last !== undefined && last.ordered === item.ordered) last.items.push(item);
        else runs.push({ ordered: item.ordered, items: [item] });
    }
    return runs;
}

function renderBlock(block: RenderBlock, index: number, parsed: ParsedMarkdown, context: InlineContext): ReactNode {
    switch (block.kind) {
        case "paragraph":
            return <p key={index}>{renderInlineMarkdown(block.text, context)}</p>;
        case "heading": {
            const Tag = `h${block.level}` as "h1";
            return <Tag key={index} id={block.id}>{renderInlineMarkdown(block.text, context)}</Tag>;
        }
        case "code":
            return block.language.trim().split(/\s+/)[0]?.toLowerCase() === "mermaid"
                ? <MermaidDiagram key={index} source={block.code} />
                : <MarkdownCodeBlock key={index} language={block.language} code={block.code} />;
        case "rule":
            return <hr key={index} />;
        case "table":
            return (
                <div key={index} className="app-markdown-table">
                    <table>
                        <thead>
                            <tr>{block.header.map((cell, column) => <th key={column} style={{ textAlign: block.align[column] ?? "left" }}>{renderInlineMarkdown(cell, context)}</th>)}</tr>
                        </thead>
                        <tbody>
                            {block.rows.map((row, rowIndex) => (
                                <tr key={rowIndex}>{row.map((cell, column) => <td key={column} style={{ textAlign: block.align[column] ?? "left" }}>{renderInlineMarkdown(cell, context)}</td>)}</tr>
                            ))}
                        </tbody>
                    </table>
                </div>
            );
        case "html":
            return <HtmlFragment key={index} html={block.html} filePath={context.filePath} projectPath={context.projectPath} />;
        case "list":
            return <ListView key={index} runs={block.runs} context={context} />;
        case "quote":
            return <blockquote key={index}>{renderInlineMarkdown(block.text, context)}</blockquote>;
        case "toc":
            return (
                <nav key={index} className="app-markdown-toc">
                    <ol>
                        {parsed.headings.map((heading, headingIndex) => (
                            <li key={headingIndex} className={`app-markdown-toc-level-${heading.level}`}>
                                <a href={`#${heading.id}`}>{heading.text}</a>
                            </li>
                        ))}
                    </ol>
                </nav>
            );
    }
}

function scrollToAnchor(root: HTMLElement, id: string): void {
    const scope = root.closest(".app-markdown-editable") ?? root;
    const target = [...scope.querySelectorAll<HTMLElement>("[id]")].find((element) => element.id === id) ?? document.getElementById(id);
    if (target === null) return;
    target.scrollIntoView?.({ behavior: "smooth", block: "start" });
    target.classList.add("app-markdown-anchor-highlight");
    window.setTimeout(() => target.classList.remove("app-markdown-anchor-highlight"), HIGHLIGHT_MS);
}

/** The article's click handling: anchors scroll, project links open files, other links go out;
 * default navigation never happens. */
function useArticleClicks(onOpenExternalLink?: (url: string) => void, onOpenProjectPath?: (path: string) => void) {
    return useCallback(
        (event: MouseEvent<HTMLElement>) => {
            const anchor = (event.target as Element).closest?.("a");
            if (anchor === null || anchor === undefined || !event.currentTarget.contains(anchor)) return;
            event.preventDefault();
            const href = anchor.getAttribute("href") ?? "";
            const projectPath = anchor.getAttribute("data-markdown-project-path");
            if (href.startsWith("#")) scrollToAnchor(event.currentTarget, decodeURIComponent(href.slice(1)));
            else if (projectPath !== null) onOpenProjectPath?.(projectPath);
            else if (href !== "") onOpenExternalLink?.(href);
        },
        [onOpenExternalLink, onOpenProjectPath],
    );
}

function PlainMarkdown(props: MarkdownPreviewProps & { interactive?: boolean }) {
    const { content, emptyText = "", className, filePath, projectPath, enableImagePreview = true, footnoteIndices, renderFootnotes = true, showFootnoteDefinitions = false } = props;
    const [viewer, setViewer] = useState<{ src: string; alt: string } | null>(null);
    const onClick = useArticleClicks(props.onOpenExternalLink, props.onOpenProjectPath);
    const parsed = useMemo(() => parseMarkdown(content), [content]);

    // Numbers are handed out during this render, in order of first reference.
    const numbers = new Map<string, number>();
    const context: InlineContext = {
        filePath,
        projectPath,
        footnoteNumber(id) {
            const given = footnoteIndices?.get(id);
            if (given !== undefined) {
                if (!numbers.has(id)) numbers.set(id, given);
                return given;
            }
            let number = numbers.get(id);
            if (number === undefined) {
                number = numbers.size + 1;
                numbers.set(id, number);
            }
            return number;
        },
        onOpenImage: enableImagePreview ? (src, alt) => setViewer({ src, alt }) : undefined,
    };
    const body = parsed.blocks.map((block, index) => renderBlock(block, index, parsed, context));
    let footnotes: Array<[string, string, number]> = [];
    if (renderFootnotes) {
        footnotes = [...numbers].filter(([id]) => parsed.footnotes.has(id)).map(([id, number]) => [id, parsed.footnotes.get(id)!, number] as [string, string, number]);
        if (showFootnoteDefinitions && numbers.size === 0) {
            footnotes = [...parsed.footnotes].map(([id, text]) => [id, text, footnoteIndices?.get(id) ?? 0] as [string, string, number]);
        }
        footnotes.sort((a, b) => a[2] - b[2]);
    }
    if (body.length === 0 && footnotes.length === 0) {
        return <div className={["app-markdown-empty", className].filter(Boolean).join(" ")}>{emptyText}</div>;
    }
    const classes = ["app-markdown", isReadmePath(filePath) ? "app-markdown-readme" : "", className ?? ""].filter(Boolean).join(" ");
    return (
        <article className={classes} onClick={onClick}>
            {body}
            {footnotes.length > 0 && (
                <section className="app-markdown-footnotes">
                    <h2>Footnotes</h2>
                    <ol>
                        {footnotes.map(([id, text, number]) => (
                            <li key={id} id={`markdown-footnote-${id}`} value={number > 0 ? number : undefined}>
                                {renderInlineMarkdown(text, { ...context, footnoteNumber: (inner) => footnoteIndices?.get(inner) ?? numbers.get(inner) ?? 0 })}
                            </li>
                        ))}
                    </ol>
                </section>
            )}
            {viewer !== null && <ImageViewer src={viewer.src} alt={viewer.alt} onClose={() => setViewer(null)} />}
        </article>
    );
}

const FORMAT_ITEMS: Array<[FormatAction, keyof MarkdownEditLabels]> = [
    ["heading", "heading"], ["bold", "bold"], ["italic", "italic"], ["code", "inlineCode"], ["link", "link"], ["bulletList", "bulletList"], ["orderedList", "orderedList"],
];

function BlockEditor({ block, labels, onCommit, onCancel }: { block: MarkdownBlock; labels: MarkdownEditLabels; onCommit: (source: string) => void; onCancel: () => void }) {
    const [value, setValue] = useState(block.source);
    const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
    const area = useRef<HTMLTextAreaElement>(null);

    useEffect(() => {
        const element = area.current;
        if (element === null) return;
        element.focus();
        element.setSelectionRange(element.value.length, element.value.length);
    }, []);

    useEffect(() => {
        const element = area.current;
        if (element === null) return;
        element.style.height = "auto";
        element.style.height = `${Math.max(96, element.scrollHeight)}px`;
    }, [value]);

    const format = (action: FormatAction) => {
        const element = area.current;
        if (element === null) return;
        const result = applyFormat(element.value, element.selectionStart, element.selectionEnd, action);
        setValue(result.value);
        setMenu(null);
        requestAnimationFrame(() => {
            element.focus();
            element.setSelectionRange(result.selectionStart, result.selectionEnd);
        });
    };

    return (
        <div className="app-markdown-block-editor">
            <textarea
                ref={area}
                value={value}
                aria-label={labels.editBlock}
                onChange={(event) => setValue(event.target.value)}
                onKeyDown={(event) => {
                    const mod = event.ctrlKey || event.metaKey;
                    if (event.key === "Escape") {
                        event.preventDefault();
                        onCancel();
                    } else if (mod && event.key === "Enter") {
                        event.preventDefault();
                        onCommit(value);
                    } else if (mod && (event.key === "b" || event.key === "B")) {
                        event.preventDefault();
                        format("bold");
                    } else if (mod && (event.key === "i" || event.key === "I")) {
                        event.preventDefault();
                        format("italic");
                    }
                }}
                onContextMenu={(event) => {
                    event.preventDefault();
                    setMenu({ x: event.clientX, y: event.clientY });
                }}
            />
            {menu !== null && (
                <div className="app-markdown-format-menu" role="menu" aria-label={labels.formatMenu} style={{ left: menu.x, top: menu.y }} onMouseLeave={() => setMenu(null)}>
                    {FORMAT_ITEMS.map(([action, label]) => (
                        <button key={action} type="button" role="menuitem" onMouseDown={(event) => event.preventDefault()} onClick={() => format(action)}>{labels[label]}</button>
                    ))}
                </div>
            )}
            <div className="app-markdown-block-editor-actions">
                <button type="button" onClick={() => onCommit(value)}>{labels.finish}</button>
                <button type="button" onClick={onCancel}>{labels.cancel}</button>
            </div>
        </div>
    );
}

function EditableMarkdown(props: MarkdownPreviewProps & { onEditBlock: NonNullable<MarkdownPreviewProps["onEditBlock"]> }) {
    const { content, emptyText = "", className, onEditBlock } = props;
    const labels = { ...DEFAULT_EDIT_LABELS, ...props.editLabels };
    const blocks = useMemo(() => splitMarkdownBlocks(content), [content]);
    const numbers = useMemo(() => footnoteNumbers(content), [content]);
    const [editing, setEditing] = useState<string | null>(null);
    const editedBlock = editing === null ? undefined : blocks.find((block) => block.id === editing);

    useEffect(() => {
        if (editing !== null && editedBlock === undefined) setEditing(null);
    }, [editing, editedBlock]);

    if (blocks.length === 0) return <div className={["app-markdown-empty", className].filter(Boolean).join(" ")}>{emptyText}</div>;
    const classes = ["app-markdown-editable", isReadmePath(props.filePath) ? "app-markdown-readme" : "", className ?? ""].filter(Boolean).join(" ");
    return (
        <div className={classes}>
            {blocks.map((block) => (
                <div
                    key={block.id}
                    className="app-markdown-block"
                    data-block-kind={block.kind}
                    onDoubleClick={(event) => {
                        if ((event.target as Element).closest?.("a, button, img, input, textarea")) return;
                        if (editing !== block.id) setEditing(block.id);
                    }}
                >
                    {editing === block.id ? (
                        <BlockEditor
                            block={block}
                            labels={labels}
                            onCancel={() => setEditing(null)}
                            onCommit={(source) => {
                                setEditing(null);
                                if (source !== block.source) onEditBlock(block, source);
                            }}
                        />
                    ) : (
                        <>
                            <button type="button" className="app-markdown-block-edit" title={labels.editBlock} aria-label={labels.editBlock} onClick={() => setEditing(block.id)}>✎</button>
                            <PlainMarkdown
                                {...props}
                                content={block.source}
                                className={undefined}
                                footnoteIndices={numbers}
                                renderFootnotes={block.kind === "footnotes"}
                                showFootnoteDefinitions={block.kind === "footnotes"}
                            />
                        </>
                    )}
                </div>
            ))}
        </div>
    );
}

export function MarkdownPreview(props: MarkdownPreviewProps) {
    if (props.onEditBlock !== undefined) return <EditableMarkdown {...props} onEditBlock={props.onEditBlock} />;
    return <PlainMarkdown {...props} />;
}

export default MarkdownPreview;
