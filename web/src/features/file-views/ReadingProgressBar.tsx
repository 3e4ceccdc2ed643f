// A vertical bar beside a scrolled box showing how far it is read: clicking the track or dragging
// the thumb jumps there, and the arrow, page, Home and End keys scroll the box.
import { useEffect, useRef, useState, type RefObject } from "react";
import { progressPercent, scrollForKey, scrollForTrackPoint, thumbGeometry, type ScrollMetrics } from "./readingProgress";

function metricsOf(element: HTMLElement): ScrollMetrics {
    return { scrollTop: element.scrollTop, scrollHeight: element.scrollHeight, clientHeight: element.clientHeight };
}

export function ReadingProgressBar({ target, label }: { target: RefObject<HTMLElement | null>; label: string }) {
    const track = useRef<HTMLDivElement>(null);
    const [metrics, setMetrics] = useState<ScrollMetrics>({ scrollTop: 0, scrollHeight: 0, clientHeight: 0 });
    const [trackHeight, setTrackHeight] = useState(0);

    useEffect(() => {
        const element = target.current;
        if (element === null) return;
        const update = () => {
            setMetrics(metricsOf(element));
            setTrackHeight(track.current?.clientHeight ?? 0);
        };
        update();
        element.addEventListener("scroll", update, { passive: true });
        const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
        observer?.observe(element);
        for (const child of element.children) observer?.observe(child);
        const mutations = typeof MutationObserver === "undefined" ? null : new MutationObserver(update);
        mutations?.observe(element, { childList: true, subtree: true, attributes: true, attributeFilter: ["style"] });
        return () => {
            element.removeEventListener("scroll", update);
            observer?.disconnect();
            mutations?.disconnect();
        };
    }, [target]);

    const scrollTo = (top: number) => {
        const element = target.current;
        if (element === null) return;
        element.scrollTop = top;
        setMetrics(metricsOf(element));
    };
    const trackY = (clientY: number) => clientY - (track.current?.getBoundingClientRect().top ?? 0);
    const { size, top } = thumbGeometry(metrics, trackHeight);
    const percent = progressPercent(metrics);

    return (
        <div
            ref={track}
            className="app-reading-progress"
            role="scrollbar"
            aria-orientation="vertical"
            aria-label={label}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            tabIndex={0}
            data-percent={percent}
            onKeyDown={(event) => {
                const element = target.current;
                if (element === null) return;
                const next = scrollForKey(metricsOf(element), event.key);
                if (next === null) return;
                event.preventDefault();
                scrollTo(next);
            }}
            onPointerDown={(event) => {
                const element = target.current;
                if (element === null || event.button !== 0) return;
                event.preventDefault();
                const height = track.current?.clientHeight ?? 0;
                scrollTo(scrollForTrackPoint(metricsOf(element), height, trackY(event.clientY)));
                const move = (moveEvent: PointerEvent) => scrollTo(scrollForTrackPoint(metricsOf(element), height, trackY(moveEvent.clientY)));
                const up = () => {
                    window.removeEventListener("pointermove", move);
                    window.removeEventListener("pointerup", up);
                };
                window.addEventListener("pointermove", move);
                window.addEventListener("pointerup", up);
            }}
        >
            <div className="app-reading-progress-thumb" style={{ top, height: size }} />
            <span className="app-reading-progress-percent">{`${percent}%`}</span>
        </div>
    );
}
