// The inline rules: one pattern whose alternatives are tried in order (HTML link around an image,
// img and br tags, images, links, footnote references, code, bold italic, bold, strike, italic and
// bare web addresses); text between tokens stays plain.
import { Fragment, type ReactNode } from "react";
import { MarkdownImage } from "./MarkdownImage";
import { HtmlFragment } from "./HtmlFragment";
import { isLikelyMarkdownPath, resolveMarkdownLink } from "./markdownLinks";

export interface InlineContext {
    filePath?: string;
    projectPath?: string;
    /** The number of a footnote reference (assigned on first reference when not known). */
    footnoteNumber(id: string): number;
    onOpenImage?: (src: string, alt: string) => void;
}

const INLINE = new RegExp(
    [
        /(<a\b[^>]*>\s*<img\b[^>]*>\s*<\/a>)/.source, // 1 link wrapping an image
        /(<img\b[^>]*>)/.source, // 2
        /(<br\s*\/?>)/.source, // 3
        /!\[([^\]]*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)/.source, // 4 alt, 5 src
        /\[([^\]]+)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)/.source, // 6 text, 7 href
        /\[\^([^\]\s]+)\]/.source, // 8 footnote
        /`([^`]+)`/.source, // 9 code
        /\*\*\*(.+?)\*\*\*|___(.+?)___/.source, // 10, 11 bold italic
        /\*\*(.+?)\*\*|__(.+?)__/.source, // 12, 13 bold
        /~~(.+?)~~/.source, // 14 strike
        /\*(\S(?:.*?))\*|_(\S(?:.*?))_/.source, // 15, 16 italic
        /(https?:\/\/[^\s<>"']+[^\s<>"'.,;:!?)\]])/.source, // 17
        /(www\.[^\s<>"']+[^\s<>"'.,;:!?)\]])/.source, // 18
    ].join("|"),
    "g",
);

function link(href: string, children: ReactNode, context: InlineContext, key: number): ReactNode {
    const resolved = resolveMarkdownLink(href, context.filePath, context.projectPath);
    return (
        <a key={key} href={resolved.displayUrl} data-markdown-project-path={resolved.projectPath}>
            {children}
        </a>
    );
}

/** Renders one line of inline Markdown. */
export function renderInlineMarkdown(text: string, context: InlineContext): ReactNode[] {
    const nodes: ReactNode[] = [];
    let last = 0;
    let key = 0;
    for (const match of text.matchAll(INLINE)) {
        const index = match.index ?? 0;
        if (index > last) nodes.push(<Fragment key={key++}>{text.slice(last, index)}</Fragment>);
        last = index + match[0].length;
        const g = match;
        if (g[1] !== undefined || g[2] !== undefined || g[3] !== undefined) {
            nodes.push(<HtmlFragment key={key++} inline html={match[0]} filePath={context.filePath} projectPath={context.projectPath} />);
        } else if (g[5] !== undefined) {
            nodes.push(<MarkdownImage key={key++} src={g[5]} alt={g[4] ?? ""} filePath={context.filePath} projectPath={context.projectPath} onOpenViewer={context.onOpenImage} />);
        } else if (g[7] !== undefined) {
            nodes.push(link(g[7], renderInlineMarkdown(g[6], context), context, key++));
        } else if (g[8] !== undefined) {
            const id = g[8];
            nodes.push(
                <sup key={key++} className="app-markdown-footnote-ref">
                    <a href={`#markdown-footnote-${id}`}>{`[${context.footnoteNumber(id)}]`}</a>
                </sup>,
            );
        } else if (g[9] !== undefined) {
            const code = <code key={key++}>{g[9]}</code>;
            nodes.push(isLikelyMarkdownPath(g[9]) && (context.filePath || context.projectPath) ? link(g[9], code, context, key++) : code);
        } else if (g[10] !== undefined || g[11] !== undefined) {
            nodes.push(<strong key={key++}><em>{renderInlineMarkdown(g[10] ?? g[11], context)}</em></strong>);
        } else if (g[12] !== undefined || g[13] !== undefined) {
            nodes.push(<strong key={key++}>{renderInlineMarkdown(g[12] ?? g[13], context)}</strong>);
        } else if (g[14] !== undefined) {
            nodes.push(<del key={key++}>{renderInlineMarkdown(g[14], context)}</del>);
        } else if (g[15] !== undefined || g[16] !== undefined) {
            nodes.push(<em key={key++}>{renderInlineMarkdown(g[15] ?? g[16], context)}</em>);
        } else if (g[17] !== undefined) {
            nodes.push(<a key={key++} href={g[17]}>{g[17]}</a>);
        } else if (g[18] !== undefined) {
            nodes.push(<a key={key++} href={`https://${g[18]}`}>{g[18]}</a>);
        }
    }
    if (last < text.length) nodes.push(<Fragment key={key++}>{text.slice(last)}</Fragment>);
    return nodes;
}
