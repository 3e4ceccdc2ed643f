import { describe, expect, it } from "vitest";
import { collapseBreadcrumb } from "./breadcrumb";
import { MIN_THUMB, progressPercent, scrollForKey, scrollForTrackPoint, thumbGeometry } from "./readingProgress";

const tall = { scrollTop: 0, scrollHeight: 10_000, clientHeight: 500 };

describe("the reading-progress bar", () => {
    it("keeps the thumb at least 32 px and moves it with the scroll position", () => {
        expect(thumbGeometry(tall, 500)).toEqual({ size: MIN_THUMB, top: 0 });
        expect(thumbGeometry({ ...tall, scrollTop: 9_500 }, 500)).toEqual({ size: MIN_THUMB, top: 500 - MIN_THUMB });
        expect(thumbGeometry({ scrollTop: 250, scrollHeight: 1_000, clientHeight: 500 }, 400)).toEqual({ size: 200, top: 100 });
        expect(thumbGeometry({ scrollTop: 0, scrollHeight: 300, clientHeight: 500 }, 400)).toEqual({ size: 400, top: 0 });
    });

    it("shows the percentage read, 100 for content that fits", () => {
        expect([0, 4_750, 9_500, 20_000].map((scrollTop) => progressPercent({ ...tall, scrollTop }))).toEqual([0, 50, 100, 100]);
        expect(progressPercent({ scrollTop: 0, scrollHeight: 100, clientHeight: 500 })).toBe(100);
    });

    it("jumps so that the thumb's middle lands on the point clicked, clamped to the ends", () => {
        expect(scrollForTrackPoint(tall, 500, 250)).toBe(4_750);
        expect(scrollForTrackPoint(tall, 500, 0)).toBe(0);
        expect(scrollForTrackPoint(tall, 500, 10_000)).toBe(9_500);
    });

    it.each([
        ["ArrowDown", 1_000, 1_040],
        ["ArrowUp", 1_000, 960],
        ["ArrowUp", 10, 0],
        ["PageDown", 1_000, 1_450],
        ["PageUp", 1_000, 550],
        ["Home", 1_000, 0],
        ["End", 1_000, 9_500],
        ["a", 1_000, null],
    ])("%s from %d scrolls to %s", (key, scrollTop, expected) => {
        expect(scrollForKey({ ...tall, scrollTop }, key)).toBe(expected);
    });

    it("pages by at least 40 px in a small box", () => {
        expect(scrollForKey({ scrollTop: 0, scrollHeight: 1_000, clientHeight: 20 }, "PageDown")).toBe(40);
    });
});

describe("the file breadcrumb", () => {
    const items = (labels: string[]) => labels.map((label) => ({ label, path: `/p/${label}` }));
    it("shows up to four items; more keep the first and the last two around a menu of the rest", () => {
        expect(collapseBreadcrumb(items(["a", "b", "c", "d"])).map((part) => part.kind)).toEqual(["item", "item", "item", "item"]);
        expect(collapseBreadcrumb(items(["a", "b", "c", "d", "e", "f"]))).toEqual([
            { kind: "item", item: { label: "a", path: "/p/a" } },
            { kind: "hidden", items: items(["b", "c", "d"]) },
            { kind: "item", item: { label: "e", path: "/p/e" } },
            { kind: "item", item: { label: "f", path: "/p/f" } },
        ]);
    });
});
