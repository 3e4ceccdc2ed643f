// @vitest-environment jsdom
import { cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../i18n";
import { installBrowserStubs } from "../../../testing/browserStubs";
import { SkillsPageView } from "./SkillsPage";
import type { SkillCommands } from "./skills/commands";
import { readersOf, type SkillCatalog, type SkillInfo } from "./skills/skillsModel";

// A loaded machine renders the dialogs slowly: every wait allows 30 s, every test 120 s.
configure({ asyncUtilTimeout: 30_000 });
const SLOW = { timeout: 120_000 };

beforeAll(() => {
    initI18n();
    installBrowserStubs();
    // The pagination reads the screen's breakpoints.
    window.matchMedia ??= ((query: string) => ({
        matches: false, media: query, onchange: null, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false,
    })) as unknown as typeof window.matchMedia;
});
afterEach(cleanup);

const GOOD = "---\nname: pdf\ndescription: Reads PDFs.\n---\n# PDF\n";

function info(id: string, overrides: Partial<SkillInfo> = {}): SkillInfo {
    const [agent, scope, folderName] = id.split(":") as [SkillInfo["agent"], SkillInfo["scope"], string];
    const filePath = `/home/u/.${agent}/skills/${folderName}/SKILL.md`;
    return {
        id, name: folderName, description: "", enabled: true, scope, agent, effectiveAgents: readersOf(agent, scope), conflictStatus: "none",
        conflictAgents: [], conflictingPaths: [], contentFingerprint: "", folderName, filePath, resolvedFilePath: filePath,
        entryIsLink: false, sourceDir: "", updatedAt: null, ...overrides,
    };
}

function fakeCommands(catalog: SkillCatalog, overrides: Partial<SkillCommands> = {}) {
    let content = GOOD;
    const commands: SkillCommands = {
        listSkills: vi.fn(async () => catalog),
        getSkillDetail: vi.fn(async (address) => ({ skill: catalog.skills.find((s) => s.folderName === address.folderName && s.agent === address.agent)!, content })),
        validateSkillContent: vi.fn(async (text: string) => ({ issues: text.includes("name: pdf\n") ? [] : ["nameMismatch" as const], name: "", description: "" })),
        saveSkillContent: vi.fn(async (request) => {
            content = request.content;
            return { skill: catalog.skills[0]!, content };
        }),
        setSkillEnabled: vi.fn(async (address) => info(`${address.agent}:${address.scope}:${address.folderName}`, { enabled: !address.enabled })),
        installSkill: vi.fn(async () => []),
        pickFolder: vi.fn(async () => null),
        openFolder: vi.fn(async () => null),
        ...overrides,
    };
    return commands;
}

const real = info("claude:user:pdf");
const linked = info("codex:user:pdf", { entryIsLink: true, resolvedFilePath: real.resolvedFilePath });
const catalog: SkillCatalog = { skills: [real, linked, ...Array.from({ length: 11 }, (_, i) => info(`qoder:user:s${String(i).padStart(2, "0")}`))], roots: [] };

async function openEditor(commands: SkillCommands) {
    render(<SkillsPageView commands={commands} projectPath={null} />);
    fireEvent.click(await screen.findByText("pdf", undefined, { timeout: 30_000 }));
    await waitFor(() => expect((document.querySelector("[data-skill-editor]") as HTMLTextAreaElement | null)?.value).toBe(GOOD));
}

describe("SkillsPage", () => {
    it("lists one row per resolved file, ten per page", SLOW, async () => {
        render(<SkillsPageView commands={fakeCommands(catalog)} projectPath={null} />);
        await screen.findByText("pdf", undefined, { timeout: 30_000 });
        expect(document.querySelectorAll("[data-skill-row]")).toHaveLength(10);
        expect(document.querySelectorAll('[data-skill-row="claude:user:pdf"] [data-skill-location]')).toHaveLength(2);
    });

    it("saves with Ctrl+S only once the draft is checked, and keeps the draft when the file changed on disk", SLOW, async () => {
        const commands = fakeCommands(catalog);
        await openEditor(commands);
        const editor = () => document.querySelector("[data-skill-editor]") as HTMLTextAreaElement;
        const save = () => document.querySelector("[data-skill-save]") as HTMLButtonElement;

        fireEvent.change(editor(), { target: { value: GOOD.replace("name: pdf", "name: other") } });
        await waitFor(() => expect(document.querySelector('[data-skill-issue="nameMismatch"]')).not.toBeNull());
        expect(save().disabled).toBe(true);
        fireEvent.keyDown(editor(), { key: "s", ctrlKey: true });
        expect(commands.saveSkillContent).not.toHaveBeenCalled();

        const edited = GOOD + "more\n";
        fireEvent.change(editor(), { target: { value: edited } });
        await waitFor(() => expect(save().disabled).toBe(false));
        fireEvent.keyDown(editor(), { key: "s", ctrlKey: true });
        await waitFor(() => expect(commands.saveSkillContent).toHaveBeenCalledTimes(1));
        expect(vi.mocked(commands.saveSkillContent).mock.calls[0]![0]).toMatchObject({
            content: edited, expectedContent: GOOD, expectedResolvedPath: real.resolvedFilePath, folderName: "pdf", agent: "claude",
        });

        vi.mocked(commands.saveSkillContent).mockRejectedValueOnce("skill_content_changed");
        fireEvent.change(editor(), { target: { value: edited + "again\n" } });
        await waitFor(() => expect(save().disabled).toBe(false));
        fireEvent.click(save());
        await waitFor(() => expect(document.querySelector("[data-skill-changed-on-disk]")).not.toBeNull());
        expect(editor().value).toBe(edited + "again\n");
    });

    it("protects the linked source and lets the link be switched", SLOW, async () => {
        const commands = fakeCommands(catalog);
        await openEditor(commands);
        fireEvent.click(document.querySelector('[data-skill-tab="manage"]')!);
        const source = await waitFor(() => document.querySelector('[data-skill-toggle="claude:user:pdf"]') as HTMLButtonElement);
        const link = document.querySelector('[data-skill-toggle="codex:user:pdf"]') as HTMLButtonElement;
        expect(source.disabled).toBe(true);
        expect(document.querySelector("[data-skill-protected]")).not.toBeNull();
        expect(link.disabled).toBe(false);
        fireEvent.click(link);
        await waitFor(() => expect(commands.setSkillEnabled).toHaveBeenCalledWith({ agent: "codex", scope: "user", folderName: "pdf", enabled: true }, false, null));
    });
});
