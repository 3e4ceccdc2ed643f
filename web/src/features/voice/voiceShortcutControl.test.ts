import { describe, expect, it, vi } from "vitest";
import { VoiceShortcutControl } from "./voiceShortcutControl";

function setup(configure: (accelerator: string | null, enabled: boolean) => Promise<unknown>) {
    const controls: string[] = [];
    const warnings: [string, string][] = [];
    const control = new VoiceShortcutControl({
        configure: vi.fn(configure),
        control: (action) => controls.push(action),
        warn: (message, key) => warnings.push([message, key]),
    });
    return { control, controls, warnings };
}

const ctrlShiftV = { key: "V", code: "KeyV", ctrlKey: true, metaKey: false, altKey: false, shiftKey: true, repeat: false };

describe("voice shortcut in the main window", () => {
    it("registers the accelerator and leaves the keys to the global shortcut", async () => {
        const configure = vi.fn(async () => true);
        const { control, controls } = setup(configure);
        await control.apply("Ctrl+Shift+V");
        expect(configure).toHaveBeenCalledWith("CommandOrControl+Shift+V", true);
        expect(control.keyDown(ctrlShiftV)).toBe(false);
        expect(controls).toEqual([]);
    });

    it("falls back to the in-window shortcut with a warning; a held key presses once", async () => {
        const { control, controls, warnings } = setup(async () => Promise.reject("语音快捷键 x 注册失败: taken"));
        await control.apply("Ctrl+Shift+V");
        expect(warnings).toEqual([["语音快捷键 Ctrl+Shift+V 注册失败，已回退为窗口内快捷键", "voice-shortcut-register-failed"]]);
        expect(control.keyDown(ctrlShiftV)).toBe(true);
        expect(control.keyDown({ ...ctrlShiftV, repeat: true })).toBe(true);
        // Ctrl let go first: the key's release still ends the recording.
        expect(control.keyUp({ key: "v", code: "KeyV" })).toBe(true);
        expect(control.keyDown({ ...ctrlShiftV, shiftKey: false })).toBe(false);
        expect(controls).toEqual(["press", "release"]);
    });

    it("releases on a browser's key event, whose members live on its prototype", async () => {
        // As in a browser: `key`, `code` and the modifier flags are accessors, not own members.
        class BrowserKeyEvent {
            constructor(private readonly init: { key: string; code: string; ctrlKey: boolean; shiftKey: boolean }) {}
            get key() { return this.init.key; }
            get code() { return this.init.code; }
            get ctrlKey() { return this.init.ctrlKey; }
            get shiftKey() { return this.init.shiftKey; }
            get metaKey() { return false; }
            get altKey() { return false; }
            get repeat() { return false; }
        }
        const { control, controls } = setup(async () => Promise.reject("taken"));
        await control.apply("Ctrl+Shift+V");
        const held = new BrowserKeyEvent({ key: "V", code: "KeyV", ctrlKey: true, shiftKey: true });
        expect(control.keyDown(held)).toBe(true);
        expect(control.keyUp(held)).toBe(true);
        expect(control.keyDown(held)).toBe(true);
        expect(controls).toEqual(["press", "release", "press"]);
    });

    it("an empty shortcut disables both and warns nothing", async () => {
        const configure = vi.fn(async () => false);
        const { control, controls, warnings } = setup(configure);
        await control.apply("");
        expect(configure).toHaveBeenCalledWith(null, false);
        expect(control.keyDown(ctrlShiftV)).toBe(false);
        expect(controls).toEqual([]);
        expect(warnings).toEqual([]);
    });

    it("follows the state events and cancels with Escape only while busy", async () => {
        const { control, controls } = setup(async () => true);
        await control.apply("Ctrl+Shift+V");
        control.setRegistered(false);
        expect(control.keyDown(ctrlShiftV)).toBe(true);
        const escape = { ...ctrlShiftV, key: "Escape", code: "Escape", ctrlKey: false, shiftKey: false };
        expect(control.keyDown(escape)).toBe(false);
        control.setPhase("transcribing");
        expect(control.keyDown(escape)).toBe(true);
        expect(controls).toEqual(["press", "cancel"]);
    });

    it("an older configuration's late answer does not overwrite a newer one", async () => {
        let releaseFirst: (value: unknown) => void = () => {};
        const answers = [new Promise((resolve) => (releaseFirst = resolve)), Promise.resolve(false)];
        const { control } = setup(() => answers.shift()!);
        const first = control.apply("Ctrl+Shift+V");
        await control.apply("");
        releaseFirst(true);
        await first;
        expect(control.globalRegistered).toBe(false);
    });
});
