// The full-window image viewer: zoom 0.25–5 (buttons and +/=/- keys step 0.25, the wheel 0.1),
// rotation in 90-degree steps (r), 0 resets, dragging pans, Escape or a click outside closes.
import { useEffect, useRef, useState } from "react";

const clampZoom = (value: number) => Math.min(5, Math.max(0.25, Math.round(value * 100) / 100));

export function ImageViewer({ src, alt, onClose }: { src: string; alt: string; onClose: () => void }) {
    const [zoom, setZoom] = useState(1);
    const [rotation, setRotation] = useState(0);
    const [offset, setOffset] = useState({ x: 0, y: 0 });
    const drag = useRef<{ x: number; y: number } | null>(null);

    useEffect(() => {
        const onKey = (event: KeyboardEvent) => {
            if (event.key === "Escape") onClose();
            else if (event.key === "+" || event.key === "=") setZoom((value) => clampZoom(value + 0.25));
            else if (event.key === "-") setZoom((value) => clampZoom(value - 0.25));
            else if (event.key === "r" || event.key === "R") setRotation((value) => (value + 90) % 360);
            else if (event.key === "0") {
                setZoom(1);
                setRotation(0);
                setOffset({ x: 0, y: 0 });
            } else return;
            event.preventDefault();
        };
        window.addEventListener("keydown", onKey);
        return () => window.removeEventListener("keydown", onKey);
    }, [onClose]);

    return (
        <div
            className="app-image-viewer"
            role="dialog"
            aria-label={alt}
            onClick={onClose}
            onWheel={(event) => setZoom((value) => clampZoom(value + (event.deltaY < 0 ? 0.1 : -0.1)))}
            onPointerMove={(event) => {
                if (drag.current === null) return;
                const start = drag.current;
                setOffset((value) => ({ x: value.x + event.clientX - start.x, y: value.y + event.clientY - start.y }));
                drag.current = { x: event.clientX, y: event.clientY };
            }}
            onPointerUp={() => {
                drag.current = null;
            }}
        >
            <div className="app-image-viewer-tools" onClick={(event) => event.stopPropagation()}>
                <button type="button" onClick={() => setZoom((value) => clampZoom(value - 0.25))}>−</button>
                <span>{`${Math.round(zoom * 100)}%`}</span>
                <button type="button" onClick={() => setZoom((value) => clampZoom(value + 0.25))}>+</button>
                <button type="button" onClick={() => setRotation((value) => (value + 90) % 360)}>⟳</button>
                <button type="button" onClick={onClose}>×</button>
            </div>
            <img
                src={src}
                alt={alt}
                draggable={false}
                style={{ transform: `translate(${offset.x}px, ${offset.y}px) scale(${zoom}) rotate(${rotation}deg)` }}
                onClick={(event) => event.stopPropagation()}
                onPointerDown={(event) => {
                    if (event.button === 0) drag.current = { x: event.clientX, y: event.clientY };
                }}
            />
        </div>
    );
}
