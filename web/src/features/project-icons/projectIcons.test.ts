import { beforeEach, describe, expect, it } from "vitest";
import { hashColorIndex, iconProjectKey, isValidEmoji, shownIcon, SWATCH_COLOURS } from "./projectIconModel";
import { takePreference, useProjectIcons } from "./projectIconStore";

function fnvReference(text: string): number {
    // The same hash computed with BigInt, so the 32-bit arithmetic above is checked independently.
    let hash = 2166136261n;
    for (let index = 0; index < text.length; index += 1) hash = ((hash ^ BigInt(text.charCodeAt(index))) * 16777619n) & 0xffffffffn;
    return Number((hash ^ (hash >> 16n)) % 6n);
}

describe("project icons", () => {
    beforeEach(() => useProjectIcons.setState({ preferences: {}, detected: {}, loaded: false }));

    it.each(["/work/alpha", "C:\\Users\\me\\proj", "/srv/项目", ""])("hash colour of %j matches the reference and is one of six", (path) => {
        expect(hashColorIndex(path)).toBe(fnvReference(path));
        expect(hashColorIndex(path)).toBeLessThan(6);
    });

    it("shows the chosen image, the detected one in auto mode, an emoji, two initials or a folder", () => {
        const base = { color: 2, revision: 1 };
        expect(shownIcon("alpha", "/a", { ...base, mode: "image", image: "data:image/png;base64,AA" }, "data:det")).toEqual({ kind: "image", src: "data:image/png;base64,AA" });
        expect(shownIcon("alpha", "/a", { ...base, mode: "auto" }, "data:det")).toEqual({ kind: "image", src: "data:det" });
        expect(shownIcon("alpha", "/a", { ...base, mode: "initials" }, "data:det")).toEqual({ kind: "initials", text: "AL", color: SWATCH_COLOURS.blue });
        expect(shownIcon("alpha", "/a", { ...base, mode: "emoji", emoji: "🚀" }, null)).toEqual({ kind: "emoji", text: "🚀", color: SWATCH_COLOURS.blue });
        expect(shownIcon("_tmp", "/a", { ...base, mode: "auto" }, null)).toEqual({ kind: "folder", color: SWATCH_COLOURS.blue });
        expect(shownIcon("中文项目", "/a", undefined, null).kind).toBe("initials");
    });

    it.each([["🚀", true], ["👨‍👩‍👧", true], ["🇨🇳", true], ["1️⃣", true], ["#⃣", true], ["a", false], ["🚀🚀", false], ["", false], ["  ", false], ["ab", false]])("emoji %j valid: %s", (text, valid) => {
        expect(isValidEmoji(text)).toBe(valid);
    });

    it("keeps the newer revision when updates arrive out of order, keyed like the back end", () => {
        takePreference("C:\\Proj\\", { color: 1, mode: "initials", revision: 5 });
        takePreference("c:/proj", { color: 3, mode: "auto", revision: 4 });
        expect(useProjectIcons.getState().preferences[iconProjectKey("C:\\Proj")]).toEqual({ color: 1, mode: "initials", revision: 5 });
        takePreference("c:/proj", { color: 7, mode: "emoji", emoji: "🚀", revision: 6 });
        expect(useProjectIcons.getState().preferences["c:/proj"]!.revision).toBe(6);
        expect(iconProjectKey("/Work/App/")).toBe("/Work/App");
    });
});
