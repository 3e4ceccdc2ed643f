// Drawing a frame on a 2D canvas: one filled square per palette pixel, mirrored when facing left,
// rows below the ground line faded.
import type { PetConfig, PetFrame } from "./petConfig";

export interface DrawFrameOptions {
    x: number;
    top: number;
    facing: 1 | -1;
    pixel: number;
    /** Rows whose top is at or below this y are drawn faint (the submerged part); null draws all alike. */
    groundY: number | null;
}

export function drawFrame(context: CanvasRenderingContext2D, config: PetConfig, frame: PetFrame, options: DrawFrameOptions): void {
    const columns = Math.max(...frame.map((row) => [...row].length));
    frame.forEach((row, rowIndex) => {
        const y = options.top + rowIndex * options.pixel;
        context.globalAlpha = options.groundY !== null && y >= options.groundY ? 0.22 : 1;
        [...row].forEach((ch, column) => {
            const colour = ch === "." ? undefined : config.palette[ch];
            if (colour === undefined) return;
            const col = options.facing === 1 ? column : columns - 1 - column;
            context.fillStyle = colour;
            context.fillRect(options.x + col * options.pixel, y, options.pixel, options.pixel);
        });
    });
    context.globalAlpha = 1;
}
