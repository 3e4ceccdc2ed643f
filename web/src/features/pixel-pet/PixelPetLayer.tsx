// The pet on the main window's chrome: a full-window canvas above the page that lets the pointer
// through, and an invisible button over the sprite for clicks. One animation-frame loop, running
// only while the window has focus and is visible; layout is measured at most every 500 ms; only the
// areas drawn last are cleared, and an unchanged frame is not drawn again.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../app/appStores";
import type { PetConfig } from "./petConfig";
import { drawFrame } from "./petDraw";
import { frameAt } from "./petFrames";
import { resolvePetConfig } from "./petPresets";
import {
    clickPet,
    computePlatforms,
    createPetState,
    doubleClickPet,
    moodOf,
    spriteSize,
    stepPet,
    toggleSleep,
    type MoodSession,
    type PetPlatform,
    type PetState,
    type PetWorld,
    type Rect,
} from "./petSimulation";
import { bubbleLayout, type BubbleLayout } from "./petBubble";
import "./pixelPet.css";

const MEASURE_MS = 500;

function rectOf(selector: string): Rect | null {
    const element = document.querySelector(selector);
    if (element === null) return null;
    const box = element.getBoundingClientRect();
    return box.width === 0 && box.height === 0 ? null : { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
}

function measurePlatforms(config: PetConfig): PetPlatform[] {
    const workspace = document.querySelector("[data-project-path]");
    let workspaceTop: number | null = null;
    if (workspace !== null) {
        const box = workspace.getBoundingClientRect();
        workspaceTop = box.top + (Number.parseFloat(getComputedStyle(workspace).paddingTop) || 0);
    }
    return computePlatforms({
        width: window.innerWidth,
        height: window.innerHeight,
        spriteHeight: spriteSize(config).height,
        statusBar: rectOf("[data-status-bar]"),
        titleBlank: rectOf(".mivora-titlebar [data-drag-area]"),
        workspaceTop,
    });
}

export interface PixelPetLayerProps {
    current: MoodSession | null;
    sessions: readonly MoodSession[];
}

export function PixelPetLayer(props: PixelPetLayerProps) {
    const { t } = useTranslation();
    const stored = useAppStore((state) => state.pixelPetConfig);
    const canvas = useRef<HTMLCanvasElement | null>(null);
    const button = useRef<HTMLButtonElement | null>(null);
    const configRef = useRef<PetConfig>(resolvePetConfig(stored));
    const moodInput = useRef(props);
    moodInput.current = props;
    const world = useRef<PetWorld | null>(null);
    const state = useRef<PetState | null>(null);

    // A new figure takes effect at the next platform update, keeping the pet where it is.
    useEffect(() => {
        configRef.current = resolvePetConfig(stored);
    }, [stored]);

    useEffect(() => {
        const element = canvas.current;
        const context = element?.getContext("2d");
        if (!element || !context) return;
        let frameHandle: number | null = null;
        let last: number | null = null;
        let measuredAt = -Infinity;
        let drawn: Array<{ x: number; y: number; w: number; h: number }> = [];
        let drawnKey = "";
        let ratio = 1;

        const resize = () => {
            ratio = Math.min(3, Math.max(1, window.devicePixelRatio || 1));
            element.width = Math.round(window.innerWidth * ratio);
            element.height = Math.round(window.innerHeight * ratio);
            element.style.width = `${window.innerWidth}px`;
            element.style.height = `${window.innerHeight}px`;
            context.setTransform(ratio, 0, 0, ratio, 0, 0);
            context.imageSmoothingEnabled = false;
            drawn = [];
            drawnKey = "";
            measuredAt = -Infinity;
        };

        const measure = (now: number) => {
            const config = configRef.current;
            const platforms = measurePlatforms(config);
            if (world.current === null) world.current = { config, platforms, width: window.innerWidth, random: Math.random };
            else Object.assign(world.current, { config, platforms, width: window.innerWidth });
            if (state.current === null) state.current = createPetState(world.current);
            measuredAt = now;
        };

        const draw = () => {
            const pet = state.current!;
            const config = world.current!.config;
            const { width, height } = spriteSize(config);
            const pixel = Math.max(1, Math.round(config.pixelSize));
            const climbing = pet.climb !== null;
            const top = pet.groundY - height + (climbing ? 0 : config.submergeRows * pixel) - pet.y;
            const { frame, index } = frameAt(config, pet.clip, pet.clipElapsedMs);
            const bubble: BubbleLayout | null = pet.bubble === null ? null : bubbleLayout(context, pet.bubble.text, { x: pet.x, top, width, height }, config.pixelSize, window.innerWidth, window.innerHeight);
            const key = `${pet.clip}:${index}:${Math.round(pet.x)}:${Math.round(top)}:${pet.facing}:${pet.platformId}:${climbing}:${pet.bubble?.text ?? ""}:${bubble?.box.x ?? ""}`;
            if (key === drawnKey) return;
            for (const area of drawn) context.clearRect(area.x - 1, area.y - 1, area.w + 2, area.h + 2);
            drawFrame(context, config, frame, { x: Math.round(pet.x), top: Math.round(top), facing: pet.facing, pixel, groundY: climbing ? null : pet.groundY });
            drawn = [{ x: Math.round(pet.x), y: Math.round(top), w: width, h: height }];
            if (bubble !== null) {
                bubble.paint();
                drawn.push(bubble.bounds);
            }
            drawnKey = key;
            if (button.current !== null) {
                Object.assign(button.current.style, { left: `${Math.round(pet.x)}px`, top: `${Math.round(top)}px`, width: `${width}px`, height: `${height}px` });
            }
        };

        const tick = (now: number) => {
            frameHandle = null;
            if (!running()) return;
            if (now - measuredAt >= MEASURE_MS) measure(now);
            const elapsed = last === null ? 0 : now - last;
            last = now;
            const input = moodInput.current;
            stepPet(state.current!, world.current!, moodOf(input.current, input.sessions, world.current!.config.behavior.reactToCodingMood), elapsed);
            draw();
            frameHandle = requestAnimationFrame(tick);
        };

        const running = () => document.visibilityState === "visible" && document.hasFocus();
        const follow = () => {
            const on = running();
            element.style.visibility = on ? "visible" : "hidden";
            if (button.current !== null) button.current.style.visibility = on ? "visible" : "hidden";
            if (on && frameHandle === null) {
                // Time in the background does not pass.
                last = null;
                frameHandle = requestAnimationFrame(tick);
            } else if (!on && frameHandle !== null) {
                cancelAnimationFrame(frameHandle);
                frameHandle = null;
            }
        };
        const onResize = () => {
            resize();
            follow();
        };

        resize();
        measure(performance.now());
        draw();
        follow();
        window.addEventListener("focus", follow);
        window.addEventListener("blur", follow);
        document.addEventListener("visibilitychange", follow);
        window.addEventListener("resize", onResize);
        return () => {
            if (frameHandle !== null) cancelAnimationFrame(frameHandle);
            window.removeEventListener("focus", follow);
            window.removeEventListener("blur", follow);
            document.removeEventListener("visibilitychange", follow);
            window.removeEventListener("resize", onResize);
            // Hiding the pet drops its state: showing it again starts fresh.
            state.current = null;
            world.current = null;
        };
    }, []);

    const act = (what: (pet: PetState, w: PetWorld) => void) => {
        if (state.current !== null && world.current !== null) what(state.current, world.current);
    };

    return (
        <>
            <canvas ref={canvas} className="mivora-pixel-pet-canvas" data-pixel-pet-canvas="" aria-hidden="true" />
            <button
                ref={button}
                type="button"
                className="mivora-pixel-pet-button"
                data-pixel-pet-button=""
                title={t("statusBar.pixelPet.trackHint")}
                aria-label={t("statusBar.pixelPet.trackHint")}
                onClick={(event) => {
                    if (event.detail >= 2) act(doubleClickPet);
                    else act(clickPet);
                }}
                onContextMenu={(event) => {
                    event.preventDefault();
                    act(toggleSleep);
                }}
            />
        </>
    );
}
