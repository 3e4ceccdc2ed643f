// The speech bubble: its size from the text, its place around the sprite (above with a tail when
// there is room, else right, left or below), kept 2 px inside the window, and its painting.

export interface SpriteBox {
    x: number;
    top: number;
    width: number;
    height: number;
}

export interface BubbleBox {
    x: number;
    y: number;
    w: number;
    h: number;
}

export interface BubbleLayout {
    box: BubbleBox;
    /** The area the bubble covers, tail included, for clearing. */
    bounds: BubbleBox;
    lines: string[];
    paint(): void;
}

const PADDING = 6;
const MARGIN = 2;
const TAIL = 5;

export interface TextMeasure {
    measureText(text: string): { width: number };
}

/** The text split into lines that fit `maxWidth`, by characters. */
export function wrapByCharacters(measure: TextMeasure, text: string, maxWidth: number): string[] {
    const lines: string[] = [];
    let line = "";
    for (const ch of [...text]) {
        if (line !== "" && measure.measureText(line + ch).width > maxWidth) {
            lines.push(line);
            line = ch;
        } else line += ch;
    }
    if (line !== "") lines.push(line);
    return lines.length === 0 ? [""] : lines;
}

/** Where the bubble goes; pure apart from the text measure. */
export function placeBubble(
    measure: TextMeasure,
    text: string,
    sprite: SpriteBox,
    pixelSize: number,
    windowWidth: number,
    windowHeight: number,
): { box: BubbleBox; lines: string[]; tail: boolean; fontSize: number; lineHeight: number } {
    const fontSize = 12 + 2 * Math.min(4, Math.max(1, Math.round(pixelSize)));
    const lineHeight = fontSize + 4;
    const maxText = Math.max(1, windowWidth - 2 * MARGIN - 2 * PADDING);
    const lines = wrapByCharacters(measure, text, maxText);
    const w = Math.min(windowWidth - 2 * MARGIN, Math.max(...lines.map((line) => measure.measureText(line).width)) + 2 * PADDING);
    const h = lines.length * lineHeight + 2 * PADDING;
    const clampX = (x: number) => Math.min(Math.max(MARGIN, x), Math.max(MARGIN, windowWidth - MARGIN - w));
    const clampY = (y: number) => Math.min(Math.max(MARGIN, y), Math.max(MARGIN, windowHeight - MARGIN - h));
    const aboveY = sprite.top - TAIL - h;
    if (aboveY >= MARGIN) return { box: { x: clampX(sprite.x + sprite.width / 2 - w / 2), y: aboveY, w, h }, lines, tail: true, fontSize, lineHeight };
    const sideY = clampY(sprite.top + sprite.height / 2 - h / 2);
    if (sprite.x + sprite.width + 4 + w <= windowWidth - MARGIN) return { box: { x: sprite.x + sprite.width + 4, y: sideY, w, h }, lines, tail: false, fontSize, lineHeight };
    if (sprite.x - 4 - w >= MARGIN) return { box: { x: sprite.x - 4 - w, y: sideY, w, h }, lines, tail: false, fontSize, lineHeight };
    return { box: { x: clampX(sprite.x + sprite.width / 2 - w / 2), y: clampY(sprite.top + sprite.height + 4), w, h }, lines, tail: false, fontSize, lineHeight };
}

export function bubbleLayout(
    context: CanvasRenderingContext2D,
    text: string,
    sprite: SpriteBox,
    pixelSize: number,
    windowWidth: number,
    windowHeight: number,
): BubbleLayout {
    const fontSize = 12 + 2 * Math.min(4, Math.max(1, Math.round(pixelSize)));
    context.font = `600 ${fontSize}px sans-serif`;
    const placed = placeBubble(context, text, sprite, pixelSize, windowWidth, windowHeight);
    const { box } = placed;
    const bounds = { x: box.x - 1, y: box.y - 1, w: box.w + 2, h: box.h + 2 + (placed.tail ? TAIL : 0) };
    return {
        box,
        bounds,
        lines: placed.lines,
        paint() {
            context.font = `600 ${placed.fontSize}px sans-serif`;
            context.fillStyle = "#fffdf5";
            context.strokeStyle = "#2b2520";
            context.lineWidth = 1;
            context.fillRect(box.x, box.y, box.w, box.h);
            context.strokeRect(box.x + 0.5, box.y + 0.5, box.w - 1, box.h - 1);
            if (placed.tail) {
                const cx = Math.min(Math.max(box.x + 6, sprite.x + sprite.width / 2), box.x + box.w - 6);
                context.beginPath();
                context.moveTo(cx - 4, box.y + box.h - 0.5);
                context.lineTo(cx, box.y + box.h + TAIL - 0.5);
                context.lineTo(cx + 4, box.y + box.h - 0.5);
                context.closePath();
                context.fill();
                context.stroke();
            }
            context.fillStyle = "#1e1b18";
            context.textBaseline = "top";
            placed.lines.forEach((line, index) => context.fillText(line, box.x + PADDING, box.y + PADDING + index * placed.lineHeight + 2));
        },
    };
}
