// Embedded HTML, sanitised and resolved; local images inside it are then shown from data URLs read
// with read_project_image (a failed read keeps the address).
import { useEffect, useMemo, useRef } from "react";
import { prepareMarkdownHtml } from "./markdownHtml";
import { readProjectImageDataUrl } from "./projectImages";

interface Props {
    html: string;
    inline?: boolean;
    filePath?: string;
    projectPath?: string;
}

export function HtmlFragment({ html, inline = false, filePath, projectPath }: Props) {
    const prepared = useMemo(() => prepareMarkdownHtml(html, filePath, projectPath).html, [html, filePath, projectPath]);
    const host = useRef<HTMLElement>(null);

    useEffect(() => {
        const element = host.current;
        if (element === null || projectPath === undefined) return;
        let live = true;
        for (const image of element.querySelectorAll<HTMLImageElement>("img[data-markdown-project-path]")) {
            const path = image.getAttribute("data-markdown-project-path")!;
            readProjectImageDataUrl(projectPath, path, filePath).then(
                (url) => {
                    if (live) image.src = url;
                },
                () => undefined,
            );
        }
        return () => {
            live = false;
        };
    }, [prepared, projectPath, filePath]);

    return inline
        ? <span ref={host as React.RefObject<HTMLSpanElement>} className="app-markdown-html" dangerouslySetInnerHTML={{ __html: prepared }} />
        : <div ref={host as React.RefObject<HTMLDivElement>} className="app-markdown-html" dangerouslySetInnerHTML={{ __html: prepared }} />;
}
