// The workspace's split tree: panes side by side or stacked, with a divider between the two
// children of every split. The panes themselves are drawn by the caller.
import { useRef, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { clampRatio, dividerKeyRatio, dragRatio, MAX_SPLIT_RATIO, MIN_SPLIT_RATIO, type LayoutNode } from "../../workspace/workspace";
import { usePointerDrag } from "../../components/usePointerDrag";
import "./splitLayout.css";

/** Child indexes from the root to a split: 0 = first child, 1 = second child. */
export type SplitPath = Array<0 | 1>;

/** The divider's thickness in pixels (see splitLayout.css); the two children share the rest. */
export const DIVIDER_PX = 4;

/** The ratio a pointer at `offset` pixels into a container of `size` pixels asks for: within 0.2
 * to 0.8, and leaving each side at least 320 px once the container is wider than 640 px. */
export function pointerRatio(offset: number, size: number): number {
    if (!(size > 0)) return 0.5;
    return clampRatio(dragRatio(offset / size, size));
}

/** The ratio a key on a focused divider asks for, or null when the key does not move it. */
export function keyRatio(ratio: number, key: string, shift: boolean): number | null {
    const next = dividerKeyRatio(ratio, key, shift);
    return next === null ? null : clampRatio(next);
}

export interface SplitLayoutProps {
    root: LayoutNode;
    /** Draws one pane's tab bar and content; it is placed inside `.mivora-pane[data-pane-id]`. */
    renderPane(paneId: string): ReactNode;
    onRatioChange(path: SplitPath, ratio: number): void;
    activePaneId?: string | null;
}

export function SplitLayout(props: SplitLayoutProps) {
    return (
        <div className="mivora-split-root">
            <LayoutBranch {...props} node={props.root} path={[]} />
        </div>
    );
}

interface BranchProps extends SplitLayoutProps {
    node: LayoutNode;
    path: SplitPath;
}

function LayoutBranch(props: BranchProps) {
    const { node } = props;
    if (node.type === "pane") {
        return (
            <div className="mivora-pane" data-pane-id={node.paneId} data-active={props.activePaneId === node.paneId ? "true" : undefined}>
                {props.renderPane(node.paneId)}
            </div>
        );
    }
    return <SplitBranch {...props} node={node} />;
}

function SplitBranch(props: BranchProps & { node: Extract<LayoutNode, { type: "split" }> }) {
    const { node, path, onRatioChange } = props;
    const box = useRef<HTMLDivElement | null>(null);
    const horizontal = node.direction === "horizontal";
    const ratio = clampRatio(node.ratio);
    const beginDrag = usePointerDrag("mivora-split-dragging");

    const ratioAt = (clientX: number, clientY: number): number | null => {
        const element = box.current;
        if (element === null) return null;
        const rect = element.getBoundingClientRect();
        // The pointer holds the divider by its middle; the children share what the divider leaves.
        const half = DIVIDER_PX / 2;
        return horizontal
            ? pointerRatio(clientX - rect.left - half, rect.width - DIVIDER_PX)
            : pointerRatio(clientY - rect.top - half, rect.height - DIVIDER_PX);
    };

    const startDrag = (event: ReactPointerEvent<HTMLDivElement>) => {
        if (event.button !== 0 || box.current === null) return;
        beginDrag(event, (x, y) => {
            const next = ratioAt(x, y);
            if (next !== null) onRatioChange(path, next);
        });
    };

    const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
        const next = keyRatio(ratio, event.key, event.shiftKey);
        if (next === null) return;
        event.preventDefault();
        if (next !== ratio) onRatioChange(path, next);
    };

    return (
        <div ref={box} className={`mivora-split mivora-split-${node.direction}`}>
            <div className="mivora-split-child" style={{ flexBasis: `calc((100% - ${DIVIDER_PX}px) * ${ratio})` }}>
                <LayoutBranch {...props} node={node.first} path={[...path, 0]} />
            </div>
            <div
                className="mivora-split-divider"
                role="separator"
                aria-orientation={horizontal ? "vertical" : "horizontal"}
                aria-valuemin={MIN_SPLIT_RATIO * 100}
                aria-valuemax={MAX_SPLIT_RATIO * 100}
                aria-valuenow={Math.round(ratio * 100)}
                tabIndex={0}
                onPointerDown={startDrag}
                onKeyDown={onKeyDown}
            />
            <div className="mivora-split-child" style={{ flexBasis: `calc((100% - ${DIVIDER_PX}px) * ${1 - ratio})` }}>
                <LayoutBranch {...props} node={node.second} path={[...path, 1]} />
            </div>
        </div>
    );
}
