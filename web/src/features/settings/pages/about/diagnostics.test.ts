import { describe, expect, it } from "vitest";
import { diagnosticsText } from "./diagnostics";

describe("copy diagnostics", () => {
    it("puts the five lines on the clipboard, the time in ISO 8601 UTC", () => {
        expect(diagnosticsText("Mozilla/5.0 (X11; Linux x86_64)", new Date(Date.UTC(2026, 11, 16, 15, 4, 5, 6))).split("\n")).toEqual([
            "Application: Mivora",
            "Version: v1.8.38",
            "App ID: com.mivora.desktop",
            "Platform: Mozilla/5.0 (X11; Linux x86_64)",
            "Timestamp: 2026-12-16T15:04:05.006Z",
        ]);
    });
});
