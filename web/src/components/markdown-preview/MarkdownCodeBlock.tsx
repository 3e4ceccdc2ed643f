// A fenced code block: a framed block with its language and a copy button; highlighted once the
// grammar has loaded (plain until then, and for good when the language is unknown or too large).
import { Fragment, useEffect, useState, type ReactNode } from "react";
import { highlightCode, type CodeToken } from "./markdownHighlight";

const COPIED_MS = 1_600;

/** The highlighted lines as page elements: one span per token with "app-code-" + its kind. */
export function renderMarkdownCodeTree(lines: readonly CodeToken[][]): ReactNode {
    return lines.map((tokens, lineIndex) => (
        <Fragment key={lineIndex}>
            {lineIndex > 0 && "\n"}
            {tokens.map((token, tokenIndex) =>
                token.kind === null ? <Fragment key={tokenIndex}>{token.text}</Fragment> : <span key={tokenIndex} className={`app-code-${token.kind}`}>{token.text}</span>,
            )}
        </Fragment>
    ));
}

export function MarkdownCodeBlock({ language, code }: { language: string; code: string }) {
    const [tokens, setTokens] = useState<CodeToken[][] | null>(null);
    const [copied, setCopied] = useState(false);

    useEffect(() => {
        let live = true;
        setTokens(null);
        void highlightCode(code, language).then((result) => live && setTokens(result));
        return () => {
            live = false;
        };
    }, [code, language]);

    useEffect(() => {
        if (!copied) return;
        const timer = window.setTimeout(() => setCopied(false), COPIED_MS);
        return () => window.clearTimeout(timer);
    }, [copied]);

    const copy = () => {
        void navigator.clipboard?.writeText(code).then(() => setCopied(true), () => undefined);
    };

    return (
        <div className="app-markdown-code">
            <div className="app-markdown-code-header">
                <span className="app-markdown-code-language">{language.trim() === "" ? "code" : language.trim().split(/\s+/)[0]}</span>
                <button type="button" className="app-markdown-code-copy" onClick={copy}>{copied ? "已复制" : "复制"}</button>
            </div>
            <pre><code data-highlighted={tokens !== null ? "true" : undefined}>{tokens === null ? code : renderMarkdownCodeTree(tokens)}</code></pre>
        </div>
    );
}
