// A render failure inside the boundary shows what went wrong and a way on, instead of a blank
// window. It stands outside the component kit's provider, so it uses plain elements only.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { i18next } from "../i18n";
import { errorText } from "../core/errorText";
import "./errorBoundary.css";

export interface ErrorBoundaryProps {
    /** Names the boundary in the log: "[Mivora:" + scope + "]". */
    scope: string;
    /** Set when the boundary wraps a tab: offers to close it instead of reloading the window. */
    onCloseTab?: () => void;
    /** Reloads the page; the default reloads the window's document. */
    onReload?: () => void;
    children?: ReactNode;
}

interface ErrorBoundaryState {
    error: unknown;
    failed: boolean;
    attempt: number;
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
    state: ErrorBoundaryState = { error: null, failed: false, attempt: 0 };

    static getDerivedStateFromError(error: unknown): Partial<ErrorBoundaryState> {
        return { error, failed: true };
    }

    componentDidCatch(error: unknown, info: ErrorInfo): void {
        console.error(`[Mivora:${this.props.scope}]`, error, info.componentStack ?? "");
    }

    private retry = () => {
        this.setState((state) => ({ error: null, failed: false, attempt: state.attempt + 1 }));
    };

    private reload = () => {
        if (this.props.onReload) this.props.onReload();
        else window.location.reload();
    };

    render(): ReactNode {
        if (!this.state.failed) {
            // A new key after a retry renders the subtree afresh rather than reusing what failed.
            return <ErrorBoundaryChildren key={this.state.attempt}>{this.props.children}</ErrorBoundaryChildren>;
        }
        const t = i18next.t.bind(i18next);
        const { onCloseTab } = this.props;
        return (
            <div className="mivora-error-boundary" role="alert">
                <h2 className="mivora-error-boundary-title">{t("errorBoundary.title")}</h2>
                <p className="mivora-error-boundary-description">{t("errorBoundary.description")}</p>
                <pre className="mivora-error-boundary-error">{errorText(this.state.error)}</pre>
                <div className="mivora-error-boundary-actions">
                    <button type="button" className="mivora-error-boundary-primary" onClick={this.retry}>
                        {t("errorBoundary.retry")}
                    </button>
                    {onCloseTab ? (
                        <button type="button" onClick={onCloseTab}>
                            {t("errorBoundary.closeTab")}
                        </button>
                    ) : (
                        <button type="button" onClick={this.reload}>
                            {t("errorBoundary.reload")}
                        </button>
                    )}
                </div>
            </div>
        );
    }
}

function ErrorBoundaryChildren({ children }: { children?: ReactNode }) {
    return <>{children}</>;
}
