// One Markdown image: project images are read as data URLs (with a placeholder while loading and a
// notice with retry when reading or showing fails); other addresses show directly.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../core/errorText";
import { isBadgeImage } from "./markdownHtml";
import { resolveMarkdownLink } from "./markdownLinks";
import { forgetProjectImage, readProjectImageDataUrl } from "./projectImages";

interface Props {
    src: string;
    alt: string;
    filePath?: string;
    projectPath?: string;
    onOpenViewer?: (src: string, alt: string) => void;
}

type State = { phase: "loading" } | { phase: "ready"; url: string } | { phase: "failed"; notice: "readFailed" | "displayFailed"; detail: string };

export function MarkdownImage({ src, alt, filePath, projectPath, onOpenViewer }: Props) {
    const { t } = useTranslation();
    const resolved = resolveMarkdownLink(src, filePath, projectPath);
    const local = resolved.projectPath !== undefined && projectPath !== undefined ? resolved.projectPath : null;
    const [attempt, setAttempt] = useState(0);
    const [state, setState] = useState<State>(() => (local === null ? { phase: "ready", url: resolved.displayUrl } : { phase: "loading" }));
    const badge = isBadgeImage(src, alt);

    useEffect(() => {
        if (local === null || projectPath === undefined) {
            setState({ phase: "ready", url: resolved.displayUrl });
            return;
        }
        let live = true;
        setState({ phase: "loading" });
        readProjectImageDataUrl(projectPath, local, filePath).then(
            (url) => live && setState({ phase: "ready", url }),
            (error: unknown) => live && setState({ phase: "failed", notice: "readFailed", detail: errorText(error) }),
        );
        return () => {
            live = false;
        };
    }, [local, projectPath, filePath, resolved.displayUrl, attempt]);

    const retry = () => {
        if (local !== null && projectPath !== undefined) forgetProjectImage(projectPath, local, filePath);
        setAttempt((value) => value + 1);
    };

    if (state.phase === "loading") {
        return <span className="app-markdown-image-loading" role="img" aria-label={alt || t("markdownImage.loading")}>{alt || t("markdownImage.loading")}</span>;
    }
    if (state.phase === "failed") {
        return (
            <span className="app-markdown-image-failed" role="alert">
                {alt !== "" && <strong>{alt}</strong>}
                <span>{t(`markdownImage.${state.notice}`)}</span>
                <code>{src}</code>
                {state.detail !== "" && <span className="app-markdown-image-detail">{state.detail}</span>}
                <button type="button" onClick={retry}>{t("common.retry")}</button>
            </span>
        );
    }
    return (
        <img
            className={badge ? "app-markdown-badge" : "app-markdown-image"}
            src={state.url}
            alt={alt}
            onError={() => setState({ phase: "failed", notice: "displayFailed", detail: "" })}
            onClick={badge || onOpenViewer === undefined ? undefined : () => onOpenViewer(state.url, alt)}
        />
    );
}
