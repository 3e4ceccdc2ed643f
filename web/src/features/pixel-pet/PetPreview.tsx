// A still of a character's first idle frame, for the preset cards and the status bar's switch.
import { useEffect, useRef } from "react";
import { actionFrames, spriteGrid, type PetConfig } from "./petConfig";
import { drawFrame } from "./petDraw";

export function PetPreview({ config, pixel = 2 }: { config: PetConfig; pixel?: number }) {
    const canvas = useRef<HTMLCanvasElement | null>(null);
    const grid = spriteGrid(config);
    useEffect(() => {
        const context = canvas.current?.getContext("2d");
        const frame = actionFrames(config, "idle")[0];
        if (!context || frame === undefined) return;
        context.clearRect(0, 0, grid.columns * pixel, grid.rows * pixel);
        drawFrame(context, config, frame, { x: 0, top: 0, facing: 1, pixel, groundY: null });
    }, [config, pixel, grid.columns, grid.rows]);
    return <canvas ref={canvas} className="mivora-pet-preview" width={grid.columns * pixel} height={grid.rows * pixel} style={{ imageRendering: "pixelated" }} />;
}
