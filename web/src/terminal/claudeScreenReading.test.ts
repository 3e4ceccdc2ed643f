import { describe, expect, it } from "vitest";
import { ClaudeScreenReader, readScreenLine, screenLines, tidyModelName } from "./claudeScreenReading";

describe("reading Claude's screen", () => {
    it.each([
        ["Model: opus", { model: "Opus" }],
        ["  current model = claude-sonnet-4.5 [1m]", { model: "Claude-Sonnet-4.5 [1M]" }],
        ["Using haiku 4.5 | fast", { model: "Haiku 4.5" }],
        ["● Switched to Sonnet 4 (1m) for this session", { model: "Sonnet 4 (1M)" }],
        ["model: gpt-5", {}],
        ["the sonnet model is nice", {}],
        ["⏵⏵ accept edits on (shift+tab to cycle)", { mode: "acceptEdits" }],
        ["⏸ plan mode on (shift+tab to cycle)", { mode: "plan" }],
        ["⏵⏵ bypass permissions on (shift+tab to cycle)", { mode: "bypassPermissions" }],
        ["  ? for shortcuts", { mode: "default" }],
        ["Silent mode enabled", { silent: true }],
        ["silent mode: off", { silent: false }],
        ["Silent mode disabled", { silent: false }],
        ["silent mode", { silent: true }],
    ])("%j", (line, expected) => {
        expect(readScreenLine(line)).toEqual({ model: null, mode: null, silent: null, ...expected });
    });

    it("cleans escapes and cuts lines at 120 characters", () => {
        expect(screenLines("\x1b[2K\x1b[1mModel:\x1b[22m opus\r\n\x1b]0;✳ Claude\x07\x1b[3Cnext")).toEqual([" Model: opus", "  next"]);
        const long = screenLines(`${"x".repeat(119)}Model: opus`);
        expect(long).toEqual([`${"x".repeat(119)}M`, "odel: opus"]);
        expect(tidyModelName("OPUS 4.1 | 200k")).toBe("Opus 4.1");
    });

    it("reports only what changed, with the time", () => {
        let now = 10;
        const reader = new ClaudeScreenReader({ runtimeModel: "Opus" }, () => now);
        expect(reader.read("Model: opus\r\n? for shortcuts")).toEqual({ runtimeMode: "default", runtimeUpdatedAt: 10 });
        now = 20;
        expect(reader.read("? for shortcuts")).toBeNull();
        expect(reader.read("\x1b[1mSwitched to\x1b[0m sonnet\n⏸ plan mode on\nsilent mode on")).toEqual({
            runtimeModel: "Sonnet",
            runtimeMode: "plan",
            runtimeSilent: true,
            runtimeUpdatedAt: 20,
        });
        expect(reader.read("plain output without anything")).toBeNull();
    });
});
